/*
 * The text goes to inet_pton for one address family; the parsed bytes are dropped and only success
 * counts.
 */
#include <arpa/inet.h>

#include "platform/ip_address.h"

namespace tarnwell::platform {

bool IsIPv4Literal(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIPv6Literal(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace tarnwell::platform
