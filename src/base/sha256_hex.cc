/*
 * Turns SHA-256 digests into hex text, for an incremental hash or a whole string at once.
 */
#include "base/hex.h"
#include "base/sha256.h"

namespace tarnwell::base {

std::string Sha256::FinishHex() {
  auto digest = Finish();
  return HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.FinishHex();
}

}  // namespace tarnwell::base
