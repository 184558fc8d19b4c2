// Windows: the system-preferred generator of Cryptography API: Next Generation.
#include "base/random.h"

// bcrypt.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <exception>

namespace tarnwell::base {

void RandomBytes(std::span<uint8_t> out) {
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::terminate();
  }
}

}  // namespace tarnwell::base
