/*
 * Builds the request on the asking side and turns it into an answer on the listening side. Both
 * sides test the identifier the same way, and a malformed one is dropped while the request itself
 * still goes through.
 */
#include "platform/activation_channel.h"

#include "platform/activation_protocol.h"

namespace tarnwell::platform {

bool ValidStartupID(const std::string& startup_id) {
  if (startup_id.empty() || startup_id.size() > 256) return false;
  for (unsigned char c : startup_id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

namespace activation {

std::string RequestLine(const std::string& startup_id) {
  std::string request = kRequest;
  if (ValidStartupID(startup_id)) request += " " + startup_id;
  return request;
}

std::string Answer(const std::string& line, const ActivationHandler& handler) {
  std::string startup_id;
  if (line.starts_with(std::string(kRequest) + " ")) {
    // sizeof counts the terminating zero, 8 + 1 = 9, which here skips the blank as well.
    startup_id = line.substr(sizeof kRequest);
    if (!ValidStartupID(startup_id)) startup_id.clear();
  } else if (line != kRequest) {
    return "unknown request\n";
  }
  return handler(startup_id) ? "ok\n" : "window not shown\n";
}

}  // namespace activation
}  // namespace tarnwell::platform
