/*
 * Answers questions about UTF-8 text with ICU. Whole-string operations convert to UTF-16 through
 * decode, which refuses ill-formed input, and text results return through encode. The others walk
 * the bytes with U8_NEXT, which moves its index past an ill-formed sequence and yields a negative
 * code point. The NFC, case and UTF-16 length functions settle pure ASCII first, without ICU.
 */
#include "base/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarnwell::base {
namespace {

std::optional<icu::UnicodeString> decode(std::string_view text) {
  // fromUTF8 puts U+FFFD in place of ill-formed sequences rather than failing, so they must be
  // caught before it runs.
  if (!ValidUTF8(text)) return std::nullopt;
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string encode(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ASCII text is its own NFC form, changes case by A-Z and a-z alone and has one UTF-16 unit a
// byte:
// paths are mostly ASCII, and ICU's round trip through UTF-16 costs far more than these checks.
bool isASCII(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  // The top bit survives in the union if at least one byte had it.
  return any < 0x80;
}

const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the instance; it lives for the whole process.
  return icu::Normalizer2::getNFCInstance(status);
}

}  // namespace

bool ValidUTF8(std::string_view text) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<bool> IsNFC(std::string_view text) {
  if (isASCII(text)) return true;
  auto s = decode(text);
  if (!s) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  bool result = nfc()->isNormalized(*s, status);
  // An ICU failure gives nullopt too, so callers cannot tell it from invalid UTF-8.
  if (U_FAILURE(status)) return std::nullopt;
  return result;
}

std::optional<std::string> ToNFC(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  auto s = decode(text);
  if (!s) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc()->normalize(*s, status);
  if (U_FAILURE(status)) return std::nullopt;
  return encode(out);
}

std::optional<std::string> FoldCase(std::string_view text) {
  if (isASCII(text)) {
    std::string folded(text);
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
  }
  auto s = decode(text);
  if (!s) return std::nullopt;
  // Folds in place and may lengthen the string, as ß becomes ss.
  s->foldCase(U_FOLD_CASE_DEFAULT);
  return encode(*s);
}

std::optional<std::string> SimpleUpper(std::string_view text) {
  if (isASCII(text)) {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }
  // Checking first means c is never negative in the loop below, which passes it on untested;
  // U8_APPEND_UNSAFE makes no checks of its own.
  if (!ValidUTF8(text)) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    UChar32 upper = u_toupper(c);
    // Four bytes hold the longest UTF-8 form of a code point.
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), n, upper);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<size_t> UTF16Length(std::string_view text) {
  if (isASCII(text)) return text.size();
  auto s = decode(text);
  if (!s) return std::nullopt;
  // The ICU string is UTF-16, so its length counts a surrogate pair as two: U+1F600 gives 2.
  return static_cast<size_t>(s->length());
}

std::optional<size_t> CodePointCount(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, length = static_cast<int32_t>(text.size());
  size_t count = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Validity is checked while counting, so no separate pass is needed.
    if (c < 0) return std::nullopt;
    ++count;
  }
  return count;
}

std::string TrimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    // Reads ahead on a copy, so the character that ends the trim is not consumed.
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  // Stopping at start keeps the backward walk out of the part already trimmed; text that is all
  // white space leaves both ends equal and gives an empty string.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // Steps prev back to the beginning of the last character; end follows only if that character
    // is white space.
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

bool HasControlCharacter(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // A negative c would pass the c <= 0x1f test below and be taken for a control character.
    if (c < 0) continue;
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

}  // namespace tarnwell::base
