// The devices' clock: runs ahead of the real one in a device process, so that every file the
// scenario wrote counts as settled at once and the scan reads it in the same cycle. File times
// stay real, so a file's modification time is never before its creation, as on a user's disk.
// The engine reads the time through std::chrono::system_clock::now, routed here by the linker.
#include "clock_ahead.h"

#include <cstdint>

namespace {
int64_t ahead_ns = 0;
}

extern "C" {
// system_clock::now() returns a time_point, a single 64-bit count, in the integer register.
int64_t __real__ZNSt6chrono3_V212system_clock3nowEv();
int64_t __wrap__ZNSt6chrono3_V212system_clock3nowEv() {
  return __real__ZNSt6chrono3_V212system_clock3nowEv() + ahead_ns;
}
}

namespace tarnwell::sim {

void SetClockAhead(int64_t nanoseconds) { ahead_ns = nanoseconds; }

}  // namespace tarnwell::sim
