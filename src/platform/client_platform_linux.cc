/*
 * Defines the Linux strings; the header's extern gives them external linkage.
 */
#include "platform/client_platform.h"

namespace tarnwell::platform {

constexpr std::string_view kClientPlatform = "linux";
constexpr std::string_view kDefaultDeviceName = "Linux Desktop";

}  // namespace tarnwell::platform
