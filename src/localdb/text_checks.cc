/*
 * Decides whether a text is blank and whether bytes are JSON. IsBlank has the whole text checked
 * as UTF-8, then decodes it character by character until one is not white space; ValidJSON uses
 * the parser's accept call, which reports bad input without throwing.
 */
#include "localdb/text_checks.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/unicode.h"

namespace tarnwell::localdb {
namespace {

// The Unicode White_Space property.
bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one sequence of text already known to be valid UTF-8; returns its length.
size_t decodeUTF8(std::string_view text, size_t i, uint32_t& out) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xe  ? 3
                  : (lead >> 3) == 0x1e ? 4
                                        : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The mask strips the length bits of the lead byte: for E3 80 80 it is 0x0f, leaving 3, and the
  // two following bytes make that 0x3000.
  uint32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  out = c;
  return length;
}

}  // namespace

bool IsBlank(std::string_view text) {
  // Text that is not valid UTF-8 counts as not blank.
  if (!base::ValidUTF8(text)) return false;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c = 0;
    size_t length = decodeUTF8(text, i, c);
    if (length == 0 || !isWhiteSpace(c)) return false;
    i += length;
  }
  return true;
}

bool ValidJSON(std::string_view bytes) { return nlohmann::json::accept(bytes); }

}  // namespace tarnwell::localdb
