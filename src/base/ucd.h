// The Unicode functions of unicode.h on tables generated from the Unicode Character Database,
// for builds without ICU. Same contracts as unicode.h; UTF-8 errors are found as ICU finds them
// (an ill-formed sequence is skipped as its maximal subpart).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::base::ucd {

// The Unicode version of the tables, e.g. "15.0.0".
std::string_view Version();

bool ValidUTF8(std::string_view text);
std::optional<bool> IsNFC(std::string_view text);
std::optional<std::string> ToNFC(std::string_view text);
std::optional<std::string> FoldCase(std::string_view text);
std::optional<std::string> SimpleUpper(std::string_view text);
std::optional<size_t> UTF16Length(std::string_view text);
std::optional<size_t> CodePointCount(std::string_view text);
std::string TrimSpace(std::string_view text);
bool HasControlCharacter(std::string_view text);

}  // namespace tarnwell::base::ucd
