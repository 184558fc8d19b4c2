// The notification stream's line rules: the same events whatever the split of the byte stream,
// and the same events as a plain reading of the rules line by line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "remote/event_stream.h"

namespace {

using tarnwell::remote::EventStreamParser;
using tarnwell::remote::StreamHint;

std::string render(const StreamHint& hint) {
  return std::to_string(hint.Event.size()) + ":" + hint.Event + "|" +
         std::to_string(hint.ID.size()) + ":" + hint.ID + "|" + hint.Data;
}

// Feeds the stream in pieces of the given lengths (cycled); an empty list is one piece.
std::vector<std::string> parse(std::string_view stream, const std::vector<size_t>& pieces) {
  std::vector<std::string> events;
  EventStreamParser parser([&](const StreamHint& hint) { events.push_back(render(hint)); });
  if (pieces.empty()) {
    parser.Feed(stream);
    return events;
  }
  for (size_t i = 0, at = 0; at < stream.size(); ++i) {
    size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
    parser.Feed(stream.substr(at, n));
    at += n;
  }
  parser.Feed("");
  return events;
}

// The rules read straight: lines end at a line feed, an unterminated last line is dropped.
std::vector<std::string> model(std::string_view stream) {
  std::vector<std::string> events;
  StreamHint hint;
  size_t start = 0;
  for (size_t end; (end = stream.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = stream.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (!hint.Event.empty()) events.push_back(render(hint));
      hint = StreamHint{};
    } else if (line[0] == ':') {
    } else if (line.substr(0, 7) == "event: ") {
      hint.Event = line.substr(7);
    } else if (line.substr(0, 4) == "id: ") {
      hint.ID = line.substr(4);
    } else if (line.substr(0, 6) == "data: ") {
      hint.Data = line.substr(6);
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose piece lengths; the rest is the stream.
  if (size < 2) return 0;
  const std::vector<size_t> pieces = {size_t{data[0]} % 17 + 1, size_t{data[1]} % 5 + 1,
                                      static_cast<size_t>(data[0] ^ data[1]) * 16 % 4097 + 1};
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::vector<std::string> whole = parse(stream, {});
  if (whole != model(stream)) std::abort();
  if (parse(stream, {1}) != whole) std::abort();
  if (parse(stream, pieces) != whole) std::abort();
  return 0;
}
