// libcurl underneath the client: pooled handles and one transfer driven by its reader.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/client.h"
#include "remote/http_types.h"
#include "remote/stop_wake.h"

namespace tarnwell::remote {

// An easy handle with the multi handle that drives it. The multi handle keeps the connections
// of finished transfers alive, so a pair taken again from the pool reuses them.
struct HandlePair {
  HandlePair();
  ~HandlePair();
  HandlePair(const HandlePair&) = delete;
  HandlePair& operator=(const HandlePair&) = delete;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Everything a client shares across its calls and threads: DNS and TLS sessions (a locked
// share object) and a small pool of idle handle pairs with their open connections.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(const ClientOptions& options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  std::unique_ptr<HandlePair> Acquire();
  void Release(std::unique_ptr<HandlePair> pair);
  CURLSH* Share() const { return share_; }
  const ClientOptions& Options() const { return options_; }

 private:
  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlockShare(CURL*, curl_lock_data data, void* self);

  ClientOptions options_;
  CURLSH* share_ = nullptr;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<HandlePair>> idle_;  // guarded by pool_mu_
};

// What a transfer sends.
struct OutgoingRequest {
  std::string method;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value"
  std::unique_ptr<BodySource> body;       // null: no body
  int64_t declared_length = -1;           // with a body: its length, or -1 for chunked
};

// One HTTP exchange. The thread that waits for headers or reads the body drives curl.
class Transfer {
 public:
  Transfer(std::shared_ptr<Transport> transport, const base::Context& ctx);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final response's headers.
  base::Status Start(OutgoingRequest request);
  int Status() const { return status_; }
  const Headers& AllHeaders() const { return headers_; }
  int64_t ContentLength() const;
  base::Result<size_t> Read(char* buffer, size_t size);

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static size_t onRead(char* data, size_t size, size_t count, void* self);

  base::Status configure(const OutgoingRequest& request);
  // Runs curl until `ready` holds or the transfer ends; fails on cancellation or timeouts.
  template <typename Ready>
  base::Status driveUntil(Ready ready);
  base::Status checkHeaderWait();
  base::Error transferError() const;
  size_t buffered() const { return body_.size() - body_pos_; }

  std::shared_ptr<Transport> transport_;
  base::Context ctx_;
  std::unique_ptr<HandlePair> pair_;
  bool attached_ = false;  // the easy handle is in the multi handle
  std::optional<StopWake> wake_on_stop_;

  curl_slist* header_list_ = nullptr;
  std::unique_ptr<BodySource> upload_;
  int64_t upload_length_ = -1;
  int64_t upload_sent_ = 0;
  bool upload_eof_ = false;
  std::optional<base::Error> upload_error_;
  std::optional<std::chrono::steady_clock::time_point> header_deadline_;

  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;
  std::string body_;
  size_t body_pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace tarnwell::remote
