/*
 * Fills the span through OpenSSL's RAND_bytes, where any result but 1 ends the process.
 */
#include <openssl/rand.h>

#include <exception>

#include "base/random.h"

namespace tarnwell::base {

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::terminate();
}

}  // namespace tarnwell::base
