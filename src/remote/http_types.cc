/*
 * Normalises header names, serves in-memory request bodies and reads response bodies within
 * limits. Response forwards its calls to the Transfer it owns, and the two body helpers pull from
 * Response::Read until the end or the limit. Header sets are built and searched through the same
 * canonical form, so lookups ignore the case of the name asked for.
 */
#include "remote/http_types.h"

#include <algorithm>
#include <cstring>

#include "remote/transport.h"

namespace tarnwell::remote {

namespace {

bool isTokenChar(char c) {
  // The cast matters: passing a negative char to isalnum is undefined.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  // A letter is raised at the start and after a hyphen and lowered elsewhere, so "X-Trace-ID"
  // becomes "X-Trace-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Headers Header(std::string_view name, std::string value) {
  Headers headers;
  headers[CanonicalHeaderKey(name)].push_back(std::move(value));
  return headers;
}

base::Result<size_t> StringBodySource::Read(char* buffer, size_t size) {
  // Once offset_ reaches the end, n is 0, which callers take as the end of the body.
  size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Defined here because destroying the unique_ptr needs the complete Transfer type, which the
// header only declares.
Response::~Response() = default;

int Response::Status() const { return transfer_->Status(); }

const Headers& Response::AllHeaders() const { return transfer_->AllHeaders(); }

std::string Response::HeaderValue(std::string_view name) const {
  const Headers& headers = transfer_->AllHeaders();
  auto it = headers.find(CanonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

int64_t Response::ContentLength() const { return transfer_->ContentLength(); }

base::Result<size_t> Response::Read(char* buffer, size_t size) {
  return transfer_->Read(buffer, size);
}

base::Status DrainBody(Response& response, int64_t limit) {
  char buffer[64 * 1024];
  while (limit > 0) {
    // The limit caps each read too, so no byte beyond it is taken from the body.
    auto n = response.Read(buffer, static_cast<size_t>(std::min<int64_t>(limit, sizeof buffer)));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    limit -= static_cast<int64_t>(*n);
  }
  return base::Ok();
}

// Reaching the limit is not an error: a longer body comes back cut off, with nothing to tell the
// caller so. A read failure discards what was gathered.
base::Result<std::string> ReadBodyLimited(Response& response, int64_t limit) {
  std::string out;
  char buffer[16 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(limit - static_cast<int64_t>(out.size()), sizeof buffer));
    auto n = response.Read(buffer, want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

}  // namespace tarnwell::remote
