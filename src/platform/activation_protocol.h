// What both ends of the activation channel say, whatever carries it: one request a connection,
// "activate[ <startup id>]\n", answered by "ok\n" once the window is shown, or by a reason.
#pragma once

#include <cstddef>
#include <string>

#include "platform/activation_channel.h"

namespace tarnwell::platform::activation {

inline constexpr size_t kMaxLine = 512;
inline constexpr char kRequest[] = "activate";
// The owner may wait this long for its window to answer; the asking side waits longer.
inline constexpr int kServeTimeoutSeconds = 2;
inline constexpr int kAskTimeoutSeconds = 6;

// The request line (without its line end) for this startup identifier; one that may not travel
// is left out.
std::string RequestLine(const std::string& startup_id);
// The answer line (with its line end) to a request line, asking the window when it is one.
std::string Answer(const std::string& line, const ActivationHandler& handler);

}  // namespace tarnwell::platform::activation
