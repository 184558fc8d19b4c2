#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::base {

// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Either case accepted; nullopt on odd length or a non-hex character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);
// True for exactly 64 hexadecimal digits of lower case.
bool IsLowerHexDigest(std::string_view text);

}  // namespace tarnwell::base
