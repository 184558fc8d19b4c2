// The local time zone's offset from UTC at an instant; the platform's time-zone database answers.
#pragma once

#include <ctime>

namespace tarnwell::base {

// Seconds east of UTC in effect at t (daylight saving included).
int LocalUTCOffset(std::time_t t);

}  // namespace tarnwell::base
