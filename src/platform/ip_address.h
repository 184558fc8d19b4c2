// Whether text is a numeric IP address, as the system's address parser reads it.
#pragma once

#include <string>

namespace tarnwell::platform {

// Dotted-quad IPv4 ("127.0.0.1").
bool IsIPv4Literal(const std::string& text);
// IPv6 without brackets or zone ("::1").
bool IsIPv6Literal(const std::string& text);

}  // namespace tarnwell::platform
