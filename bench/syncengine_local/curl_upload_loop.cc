/*
 * Sends files to the server one after another, with a create request, a part request unless the
 * server reports an instant upload, and a complete request for each. All requests go through one
 * curl easy handle owned by Connection, which lets libcurl keep the network connection open
 * between them. The file's digest is computed once and used for both the create request and the
 * part header, while the id in the create answer forms the later paths. The three steps must keep
 * this order, and failures go to Die.
 */
#include "curl_upload_loop.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/uuid.h"
#include "bench_common.h"
#include "remote/client.h"

namespace tarnwell::bench {
namespace {

// libcurl may deliver one body in several pieces, so each is appended. Returning any other count
// would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Owns the list. libcurl keeps only the pointer to it, so the object must outlive
// curl_easy_perform.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& header) { list = curl_slist_append(list, header.c_str()); }
};

class Connection {
 public:
  Connection(std::string url, std::string token)
      : url_(std::move(url)), token_(std::move(token)), handle_(curl_easy_init()) {
    if (handle_ == nullptr) Die("curl_easy_init");
  }
  ~Connection() { curl_easy_cleanup(handle_); }

  // One request; the answer's body, Die unless the status is 2xx.
  std::string Call(const std::string& method, const std::string& path, const std::string& body,
                   const std::vector<std::string>& extra_headers) {
    HeaderList headers;
    headers.Add("Authorization: Bearer " + token_);
    headers.Add(fmt::format("X-Client-Platform: {}", remote::kClientPlatform));
    headers.Add(fmt::format("X-Client-Version: {}", remote::kClientVersion));
    for (const std::string& header : extra_headers) headers.Add(header);
    std::string answer;
    // Clears the previous request's options but keeps open connections, so nothing carries over
    // from a PUT to the next POST.
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, (url_ + path).c_str());
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl does not copy this buffer; the caller's string stays alive until the call returns.
    // The explicit size below lets content contain zero bytes.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer);
    CURLcode code = curl_easy_perform(handle_);
    // CURLE_OK only means that an answer arrived; an HTTP error status also gets this far and is
    // caught below.
    if (code != CURLE_OK) Die(method + " " + path + ": " + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
      Die(fmt::format("{} {}: HTTP {}: {}", method, path, status, answer));
    }
    return answer;
  }

 private:
  std::string url_;
  std::string token_;
  CURL* handle_;
};

}  // namespace

void CurlUploadLoop(const std::string& url, const std::string& token, const std::string& parent_id,
                    const std::vector<UploadFile>& files) {
  Connection connection(url, token);
  for (const UploadFile& file : files) {
    const std::string sha256 = base::Sha256Hex(file.content);
    nlohmann::json request = {{"size_bytes", file.content.size()},
                              {"sha256", sha256},
                              {"parent_id", parent_id},
                              {"name", file.name}};
    nlohmann::json created = nlohmann::json::parse(
        connection.Call("POST", "/api/v1/uploads", request.dump(),
                        {"Content-Type: application/json", "Idempotency-Key: " + base::NewUUID()}),
        nullptr, false);
    // With exceptions off, a body that is not JSON parses to a discarded value, which must be
    // ruled out before indexing.
    if (created.is_discarded() || !created["data"].contains("id")) Die("create upload: no id");
    const std::string id = created["data"]["id"];
    // A missing flag counts as false, so the bytes are sent.
    if (!created["data"].value("instant_upload", false)) {
      connection.Call("PUT", "/api/v1/uploads/" + id + "/parts/1", file.content,
                      {"Content-Type: application/octet-stream", "X-Content-SHA256: " + sha256});
    }
    std::string completed = connection.Call("POST", "/api/v1/uploads/" + id + "/complete", "",
                                            {"Idempotency-Key: " + base::NewUUID()});
    if (completed.find("\"completed\"") == std::string::npos) Die("complete upload: " + completed);
  }
}

}  // namespace tarnwell::bench
