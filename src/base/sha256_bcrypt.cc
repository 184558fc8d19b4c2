// Windows: SHA-256 from Cryptography API: Next Generation, the system's own implementation.
#include "base/sha256.h"

// bcrypt.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <exception>

namespace tarnwell::base {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // A provider that cannot hash SHA-256 leaves nothing sensible to do, as on other platforms.
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    std::terminate();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  // BCryptHashData takes at most 4 GiB at a time.
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, chunk, 0))) std::terminate();
    bytes += chunk;
    size -= chunk;
  }
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out{};
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
    std::terminate();
  }
  return out;
}

}  // namespace tarnwell::base
