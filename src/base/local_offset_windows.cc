// Windows has no tm_gmtoff: the local broken-down time read back as UTC differs from the instant
// by the offset.
#include "base/local_offset.h"

namespace tarnwell::base {

int LocalUTCOffset(std::time_t t) {
  struct tm local {};
  if (localtime_s(&local, &t) != 0) return 0;
  std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == -1) return 0;
  return static_cast<int>(as_utc - t);
}

}  // namespace tarnwell::base
