// The server-sent-events notification stream.
#include <fmt/format.h>

#include "remote/client.h"
#include "remote/event_stream.h"

namespace tarnwell::remote {

namespace {

constexpr size_t kStreamBuffer = 4096;

// A text in double quotes with escapes, as error messages quote received values.
std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Comparing as unsigned keeps bytes from 0x80 up, such as UTF-8 text, out of the control range
    // where char is signed.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          // Byte 0x01 is written as \x01 and 0x7f as \x7f.
          out += fmt::format("\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Blocks until the stream ends or fails, and runs the callback on the calling thread from inside
// Feed.
base::Status Client::WatchNotifications(const base::Context& ctx, const std::string& last_event_id,
                                        const StreamHintFunc& callback) {
  Headers headers = Header("Accept", "text/event-stream");
  // Names the last event received so that the server can resume after it; without one the header
  // is omitted.
  if (!last_event_id.empty()) headers[CanonicalHeaderKey("Last-Event-ID")].push_back(last_event_id);
  auto response = request(ctx, "GET", "/api/v1/notifications/stream", nullptr, "", headers, true);
  if (!response) return base::Fail(response.error());
  Response& r = **response;
  // Stricter than the JSON calls: another 2xx answer is no stream and is treated as an error.
  if (r.Status() != 200) return base::Fail(decodeError(r));
  const std::string content_type = r.HeaderValue("Content-Type");
  // A prefix test, so parameters such as "; charset=utf-8" are accepted.
  if (!content_type.starts_with("text/event-stream")) {
    return base::Fail(
        fmt::format("notification stream returned content type {}", quoteText(content_type)));
  }
  EventStreamParser parser(callback);
  char buffer[kStreamBuffer];
  for (;;) {
    auto n = r.Read(buffer, sizeof buffer);
    if (!n) return base::Fail(base::Error::Wrap(n.error(), "read notification stream"));
    if (*n == 0) return base::Ok();  // an unterminated line or event is dropped
    // A chunk may end in the middle of a line; the parser keeps the rest for the next call.
    parser.Feed(std::string_view(buffer, *n));
  }
}

}  // namespace tarnwell::remote
