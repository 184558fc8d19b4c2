// Moves this process's system clock ahead of the real one (see clock_ahead.cc).
#pragma once

#include <cstdint>

namespace tarnwell::sim {

void SetClockAhead(int64_t nanoseconds);

}  // namespace tarnwell::sim
