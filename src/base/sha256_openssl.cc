/*
 * Computes SHA-256 through an OpenSSL digest context that State owns and frees. Construction
 * starts the digest, Update feeds it and Finish ends it, so another message needs a new object.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "base/sha256.h"

namespace tarnwell::base {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a digest context leaves nothing sensible to do.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::terminate();
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  // Empty input leaves the digest unchanged, so data may be null when size is 0.
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

}  // namespace tarnwell::base
