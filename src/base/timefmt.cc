/*
 * Converts between nanosecond instants and RFC 3339 text. The formatters share formatWith and
 * differ in the offset and the fraction flag they pass. Parsing checks the fixed-width fields
 * first, then moves a cursor over the optional fraction and the offset, and that cursor must stop
 * exactly at the end of the text.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

#include "base/local_offset.h"

namespace tarnwell::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string formatWith(Time t, int offset_seconds, bool fraction) {
  // Shifting the instant lets the UTC calendar arithmetic below produce local wall-clock fields.
  Time shifted = t + seconds(offset_seconds);
  // floor rounds towards the earlier day, so times before 1970 keep a non-negative time of day: -1
  // s is 23:59:59 on 1969-12-31.
  auto day = std::chrono::floor<days>(shifted);
  std::chrono::year_month_day ymd{day};
  auto since_midnight = shifted - day;
  auto hms = std::chrono::hh_mm_ss<nanoseconds>(since_midnight);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  long long nanos = hms.subseconds().count();
  if (fraction && nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns gives 005000000, trimmed to .005.
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    // Hours and minutes come from the magnitude: -12600 prints as -03:30.
    int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', abs / 3600,
                       (abs % 3600) / 60);
  }
  return out;
}

// Writes value only on success.
bool digitsAt(std::string_view s, size_t pos, size_t count, int* value) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *value = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(Time t) { return formatWith(t, 0, true); }

std::string FormatRFC3339(Time t) { return formatWith(t, 0, false); }

std::string FormatRFC3339NanoLocal(Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  return formatWith(t, LocalUTCOffset(secs), true);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Fail(fmt::format("parse time \"{}\": not RFC 3339", s)); };
  int year, month, day, hour, minute, second;
  // The size test guards the fixed indexes after it: 19 characters of date and time plus at least
  // one of offset.
  if (!digitsAt(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, &month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, &hour) || s[13] != ':' || !digitsAt(s, 14, 2, &minute) ||
      s[16] != ':' || !digitsAt(s, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped.
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t count = pos - start;
    if (count == 0) return bad();
    // Scales a short fraction to nanoseconds: .5 has one digit, so 5 becomes 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // +08:00 gives 28800, which is subtracted below to reach UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  // Second 60 is let through for leap seconds and rolls into the next minute in the sum below.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  Time t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           seconds(second) + nanoseconds(nanos) - seconds(offset);
  return t;
}

}  // namespace tarnwell::base
