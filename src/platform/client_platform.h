// The running platform as the server sees it, and the device name a sign-in offers first.
#pragma once

#include <string_view>

namespace tarnwell::platform {

// "X-Client-Platform" and the device record's "platform".
extern const std::string_view kClientPlatform;
extern const std::string_view kDefaultDeviceName;

}  // namespace tarnwell::platform
