/*
 * Creates and parses UUIDs. Both paths end with sixteen bytes that canonical lays out as
 * 8-4-4-4-12 hex digits, so every accepted spelling comes out in one form.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>

#include "base/hex.h"
#include "base/random.h"

namespace tarnwell::base {
namespace {

std::string canonical(const std::array<uint8_t, 16>& b) {
  std::string hex = HexEncode(std::span<const uint8_t>(b.data(), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Lowers only s, so prefix has to be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string NewUUID() {
  std::array<uint8_t, 16> b{};
  RandomBytes(b);
  // Sets the version to 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return canonical(b);
}

std::optional<std::string> ParseUUID(std::string_view text) {
  std::string_view s = text;
  // 45 is the 9-character prefix plus 36; 38 below is 36 plus two braces.
  if (s.size() == 45 && startsWithNoCase(s, "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing dash and one in the wrong place.
      if (dash_position != (s[i] == '-')) return std::nullopt;
      if (!dash_position) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  auto bytes = HexDecode(hex);
  // The size test guards the copy into the fixed array.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::copy(bytes->begin(), bytes->end(), b.begin());
  return canonical(b);
}

}  // namespace tarnwell::base
