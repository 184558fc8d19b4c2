// RFC 3339 instants: formatting in UTC or local time, parsing with offsets and fractions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(
    std::chrono::system_clock::now()); }

// "2006-01-02T15:04:05.123Z": fraction to nanoseconds with trailing zeros dropped.
std::string FormatRFC3339Nano(Time t);
// The same in the machine's local zone with its offset ("+08:00", or "Z" when zero).
std::string FormatRFC3339NanoLocal(Time t);
// To the second, UTC: "2006-01-02T15:04:05Z".
std::string FormatRFC3339(Time t);
// Accepts "Z" or "±hh:mm" offsets and an optional fraction of 1-9 digits; "t"/"z" in either case.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace tarnwell::base
