#include "remote/event_stream.h"

namespace tarnwell::remote {

void EventStreamParser::Feed(std::string_view bytes) {
  // What was pending holds no line feed; only the new bytes are searched.
  size_t search = pending_.size();
  pending_.append(bytes);
  size_t start = 0;
  for (size_t end; (end = pending_.find('\n', search)) != std::string::npos;
       start = search = end + 1) {
    applyLine(std::string_view(pending_).substr(start, end + 1 - start));
  }
  pending_.erase(0, start);
}

// One line with its line end.
void EventStreamParser::applyLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (!hint_.Event.empty() && callback_) callback_(hint_);
    hint_ = StreamHint{};
  } else if (line.front() == ':') {
    // comment
  } else if (line.starts_with("event: ")) {
    hint_.Event = line.substr(7);
  } else if (line.starts_with("id: ")) {
    hint_.ID = line.substr(4);
  } else if (line.starts_with("data: ")) {
    hint_.Data = line.substr(6);  // the last data line wins
  }
}

}  // namespace tarnwell::remote
