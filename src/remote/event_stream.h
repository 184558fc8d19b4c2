// The line rules of the server-sent-events notification stream, fed with the body as it
// arrives; the events it yields do not depend on how the bytes were split.
#pragma once

#include <string>
#include <string_view>

#include "remote/client.h"

namespace tarnwell::remote {

class EventStreamParser {
 public:
  explicit EventStreamParser(StreamHintFunc callback) : callback_(std::move(callback)) {}

  // Consumes the next bytes of the body; every complete, named event goes to the callback.
  void Feed(std::string_view bytes);

 private:
  void applyLine(std::string_view line);

  StreamHintFunc callback_;
  StreamHint hint_;
  std::string pending_;  // an unfinished line, which may grow past any buffer
};

}  // namespace tarnwell::remote
