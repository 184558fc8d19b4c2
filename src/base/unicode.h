// Unicode helpers on ICU. Text is UTF-8 everywhere; invalid UTF-8 is reported, never guessed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::base {

bool ValidUTF8(std::string_view text);
// NFC test and conversion; nullopt for invalid UTF-8.
std::optional<bool> IsNFC(std::string_view text);
std::optional<std::string> ToNFC(std::string_view text);
// Full default case folding (ß -> ss); nullopt for invalid UTF-8.
std::optional<std::string> FoldCase(std::string_view text);
// Simple (one-to-one) upper-case mapping of every code point; nullopt for invalid UTF-8.
std::optional<std::string> SimpleUpper(std::string_view text);
// Number of UTF-16 code units; nullopt for invalid UTF-8.
std::optional<size_t> UTF16Length(std::string_view text);
// Number of code points; nullopt for invalid UTF-8.
std::optional<size_t> CodePointCount(std::string_view text);
// Removes Unicode white space (the White_Space property) at both ends. Invalid bytes are kept.
std::string TrimSpace(std::string_view text);
// True when a code point lies in U+0000-U+001F or U+007F-U+009F.
bool HasControlCharacter(std::string_view text);

}  // namespace tarnwell::base
