/*
 * Splits the inode into 32-bit halves: device 5, inode 4294967298 gives "5:1:2".
 */
#include "platform/file_identity.h"

#include <fmt/format.h>

namespace tarnwell::platform {

std::string FormatFileIdentity(uint64_t device, uint64_t inode) {
  return fmt::format("{}:{}:{}", device, inode >> 32, inode & 0xffffffffu);
}

}  // namespace tarnwell::platform
