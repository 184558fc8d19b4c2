// A whole-text regular expression match that is the same on every system: GoogleTest's
// MatchesRegex is POSIX's on Linux and its own small language (no brackets, no braces) on
// Windows.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace tarnwell::testing {

MATCHER_P(MatchesStdRegex, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

}  // namespace tarnwell::testing
