/*
 * Defines the Windows strings; the header's extern gives them external linkage.
 */
#include "platform/client_platform.h"

namespace tarnwell::platform {

constexpr std::string_view kClientPlatform = "windows";
constexpr std::string_view kDefaultDeviceName = "Windows Desktop";

}  // namespace tarnwell::platform
