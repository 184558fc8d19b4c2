// The JSON exchange and the reading of error responses.
#include <fmt/format.h>

#include <istream>
#include <optional>
#include <streambuf>

#include "remote/client.h"

namespace tarnwell::remote {

namespace {

// A stream over at most `limit` bytes of a response body; a transport failure ends the stream
// and is kept for the report.
class BodyStreambuf : public std::streambuf {
 public:
  // Every byte read is also appended to `capture` when it is given.
  BodyStreambuf(Response& response, int64_t limit, std::string* capture)
      : response_(response), left_(limit), capture_(capture) {}
  // The parser sees a broken transfer as a plain end of input; this tells the two apart
  // afterwards.
  const std::optional<base::Error>& Failure() const { return failure_; }

 protected:
  int_type underflow() override {
    // Bytes still in the buffer are served first; refilling now would overwrite them.
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // Using up the limit looks like the end of the body, so an oversized document fails in the
    // parser as incomplete. After a failure the response is not read again.
    if (left_ <= 0 || failure_) return traits_type::eof();
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, sizeof buffer_));
    auto n = response_.Read(buffer_, want);
    if (!n) {
      failure_ = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    left_ -= static_cast<int64_t>(*n);
    // Whole chunks are captured, so the copy may run past the JSON value that the parser stops at.
    if (capture_ != nullptr) capture_->append(buffer_, *n);
    setg(buffer_, buffer_, buffer_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Response& response_;
  int64_t left_;
  std::string* capture_;
  std::optional<base::Error> failure_;
  char buffer_[64 * 1024];
};

base::Error decodeFailure(const std::string& cause) {
  return base::Error::Wrap(base::Error::New(cause), "decode API response");
}

// Decodes the first JSON value of the body (what follows it is not read).
base::Status decodeBody(Response& response, const ResponseTarget& target, std::string* raw_body) {
  // The object carries a 64 KiB buffer inside it, so it is put on the heap instead of the stack.
  auto buffer = std::make_unique<BodyStreambuf>(response, kMaxSuccessBody, raw_body);
  std::istream stream(buffer.get());
  Json value;
  try {
    stream >> value;
  } catch (const std::exception& e) {
    // A transport failure also makes the parser throw, for a text that ends too early. The kept
    // error is the real cause and is reported in place of the parser's message.
    if (buffer->Failure()) {
      return base::Fail(base::Error::Wrap(*buffer->Failure(), "decode API response"));
    }
    return base::Fail(decodeFailure(e.what()));
  }
  // Targets report a document of the wrong shape by throwing. Catching it here turns that into an
  // error status, so callers handle one kind of failure.
  try {
    target(value);
  } catch (const std::exception& e) {
    return base::Fail(decodeFailure(e.what()));
  }
  return base::Ok();
}

}  // namespace

// Serialises the request value and leaves the rest to exchangeJSON, with its default for `renew`
// and without capturing the raw answer. A null value means a request without a body.
base::Status Client::JSON(const base::Context& ctx, std::string_view method, std::string_view path,
                          const Json* request_value, const ResponseTarget& target,
                          const Headers& extra, bool authenticated) {
  std::optional<std::string> encoded;
  if (request_value != nullptr) {
    try {
      // dump() throws on strings that are not valid UTF-8; the request is then not sent.
      encoded = request_value->dump();
    } catch (const std::exception& e) {
      return base::Fail(base::Error::Wrap(base::Error::New(e.what()), "encode API request"));
    }
  }
  return exchangeJSON(ctx, method, path, std::move(encoded), target, extra, authenticated);
}

// Takes the body already encoded, so callers can send exact bytes. An answer outside 200 to 299
// becomes an error, one with a target is decoded, and the rest is drained.
base::Status Client::exchangeJSON(const base::Context& ctx, std::string_view method,
                                  std::string_view path, std::optional<std::string> encoded,
                                  const ResponseTarget& target, const Headers& extra,
                                  bool authenticated, std::string* raw_body, bool renew) {
  std::unique_ptr<BodySource> body;
  std::string_view content_type;
  if (encoded) {
    body = std::make_unique<StringBodySource>(std::move(*encoded));
    content_type = "application/json";
  }
  auto response =
      sendRequest(ctx, method, path, std::move(body), content_type, extra, authenticated, renew);
  if (!response) return base::Fail(response.error());
  Response& r = **response;
  if (r.Status() < 200 || r.Status() > 299) return base::Fail(decodeError(r));
  // A 204 carries no body to parse, so the target is not called and the caller's result keeps its
  // initial value.
  if (target && r.Status() != 204) return decodeBody(r, target, raw_body);
  // Reading the remainder lets the connection be used again; the cap keeps a long body from
  // holding up the call.
  return DrainBody(r, kMaxDrainBody);
}

// Consumes the body, so it can be called once per response. If reading fails, the error still
// names the HTTP status.
base::Error decodeError(Response& response) {
  const int status = response.Status();
  auto body = ReadBodyLimited(response, kMaxErrorBody);
  if (!body) return base::Error::Wrap(body.error(), fmt::format("read HTTP {} error", status));
  return decodeErrorBody(status, *body, response.HeaderValue("X-Trace-ID"),
                         response.HeaderValue("X-Request-ID"));
}

base::Error decodeErrorBody(int status, std::string_view body, std::string_view trace_header,
                            std::string_view request_header) {
  auto invalid = [status](const std::string& cause) {
    return base::Error::Wrap(
        base::Error::New(cause),
        fmt::format("remote HTTP {} returned an invalid error envelope", status));
  };
  APIError api;
  try {
    Json envelope = Json::parse(body);
    json_fields::RequireObject(envelope, "error envelope");
    auto error = envelope.find("error");
    // A missing or null "error" leaves the code empty and ends in the invalid-envelope error
    // below.
    if (error != envelope.end() && !error->is_null()) {
      json_fields::RequireObject(*error, "error");
      json_fields::Read(*error, "code", api.Code);
      json_fields::Read(*error, "message", api.Message);
      json_fields::Read(*error, "retryable", api.Retryable);
      json_fields::Read(*error, "trace_id", api.TraceID);
      json_fields::Read(*error, "request_id", api.RequestID);
    }
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
  // The code is the one required field; without it the answer cannot be reported as an API error.
  if (api.Code.empty()) {
    return base::Error::New(
        fmt::format("remote HTTP {} returned an invalid error envelope", status));
  }
  api.Status = status;
  // Ids in the body win, and the headers fill in those that it leaves empty.
  if (api.TraceID.empty()) api.TraceID = std::string(trace_header);
  if (api.RequestID.empty()) api.RequestID = std::string(request_header);
  return api.ToError();
}

}  // namespace tarnwell::remote
