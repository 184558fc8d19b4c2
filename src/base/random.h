// Cryptographically strong random bytes from the platform's generator.
#pragma once

#include <cstdint>
#include <span>

namespace tarnwell::base {

// Fills out; a generator that fails ends the process (nothing sensible is left to do).
void RandomBytes(std::span<uint8_t> out);

}  // namespace tarnwell::base
