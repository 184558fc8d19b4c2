/*
 * Keeps secrets in a map under one mutex, which each method holds for its whole body, so Get
 * returns a copy that later changes do not touch.
 */
#include "platform/credential_store.h"

namespace tarnwell::platform {

// The Secret Service store reports the same error, so callers can treat both alike.
const base::Error ErrCredentialNotFound = base::Error::New("credential not found");

base::Result<std::string> MemoryCredentialStore::Get(const std::string& service,
                                                     const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return base::Fail(ErrCredentialNotFound);
  return it->second;
}

base::Status MemoryCredentialStore::Set(const std::string& service, const std::string& account,
                                        const std::string& secret) {
  std::lock_guard lock(mu_);
  // Inserts the entry or overwrites the secret it already has.
  entries_[{service, account}] = secret;
  return base::Ok();
}

base::Status MemoryCredentialStore::Delete(const std::string& service,
                                           const std::string& account) {
  std::lock_guard lock(mu_);
  if (entries_.erase({service, account}) == 0) return base::Fail(ErrCredentialNotFound);
  return base::Ok();
}

}  // namespace tarnwell::platform
