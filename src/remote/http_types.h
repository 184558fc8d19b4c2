// Header sets, request body sources and the streamed HTTP response of the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::remote {

// Header name (canonical form) -> values, in the order they were added.
using Headers = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type"; names holding characters outside the token set stay as given.
std::string CanonicalHeaderKey(std::string_view name);

// A header set with the one entry name -> [value].
Headers Header(std::string_view name, std::string value);

// A request body read piece by piece while it is sent.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to `size` bytes; 0 means the end of the body.
  virtual base::Result<size_t> Read(char* buffer, size_t size) = 0;
  // The body's length when known up front, or -1.
  virtual int64_t Length() const { return -1; }
  // Starts the body again from its beginning, so that the request can be sent once more; false
  // when it cannot.
  virtual bool Rewind() { return false; }
};

// A body held in memory (JSON requests).
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buffer, size_t size) override;
  int64_t Length() const override { return static_cast<int64_t>(data_.size()); }
  bool Rewind() override {
    offset_ = 0;
    return true;
  }

 private:
  std::string data_;
  size_t offset_ = 0;
};

class Transfer;

// An HTTP response whose body is read as it arrives. Destroying it closes the body; a body
// that was not read to its end costs the connection.
class Response {
 public:
  explicit Response(std::unique_ptr<Transfer> transfer);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const;
  // All headers of the final response, keyed by canonical name.
  const Headers& AllHeaders() const;
  // The first value of the header, or empty.
  std::string HeaderValue(std::string_view name) const;
  // The declared body length, or -1 when the server did not declare one.
  int64_t ContentLength() const;
  // Reads up to `size` bytes of the body; 0 means the end. Fails on transport errors and when
  // the request's context is cancelled or its deadline passes.
  base::Result<size_t> Read(char* buffer, size_t size);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Reads and drops at most `limit` bytes of the body.
base::Status DrainBody(Response& response, int64_t limit);
// Reads at most `limit` bytes of the body into a string.
base::Result<std::string> ReadBodyLimited(Response& response, int64_t limit);

}  // namespace tarnwell::remote
