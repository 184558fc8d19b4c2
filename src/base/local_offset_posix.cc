/*
 * Reads the offset from tm_gmtoff, which localtime_r fills in: 7200 for UTC+2.
 */
#include "base/local_offset.h"

namespace tarnwell::base {

int LocalUTCOffset(std::time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace tarnwell::base
