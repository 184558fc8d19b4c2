#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/ip_address.h"

namespace tarnwell::platform {

// Winsock's inet_pton parses only; it needs no WSAStartup.
bool IsIPv4Literal(const std::string& text) {
  IN_ADDR address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIPv6Literal(const std::string& text) {
  IN6_ADDR address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace tarnwell::platform
