// unicode.h where ICU is not available (Windows): the tables generated from the Unicode
// Character Database give the same answers (a Linux test compares the two for every code point).
#include "base/ucd.h"
#include "base/unicode.h"

namespace tarnwell::base {

bool ValidUTF8(std::string_view text) { return ucd::ValidUTF8(text); }
std::optional<bool> IsNFC(std::string_view text) { return ucd::IsNFC(text); }
std::optional<std::string> ToNFC(std::string_view text) { return ucd::ToNFC(text); }
std::optional<std::string> FoldCase(std::string_view text) { return ucd::FoldCase(text); }
std::optional<std::string> SimpleUpper(std::string_view text) { return ucd::SimpleUpper(text); }
std::optional<size_t> UTF16Length(std::string_view text) { return ucd::UTF16Length(text); }
std::optional<size_t> CodePointCount(std::string_view text) { return ucd::CodePointCount(text); }
std::string TrimSpace(std::string_view text) { return ucd::TrimSpace(text); }
bool HasControlCharacter(std::string_view text) { return ucd::HasControlCharacter(text); }

}  // namespace tarnwell::base
