// Secrets keyed by service and account: the system's store on the desktop (the Secret Service
// on Linux, Credential Manager on Windows), memory in tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace tarnwell::platform {

// No entry for this service and account.
extern const base::Error ErrCredentialNotFound;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // ErrCredentialNotFound when there is no entry.
  virtual base::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  virtual base::Status Set(const std::string& service, const std::string& account,
                           const std::string& secret) = 0;
  // ErrCredentialNotFound when there was no entry.
  virtual base::Status Delete(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service (GNOME Keyring or compatible) through libsecret. Calls block.
// Without a reachable service every call fails with a clear error; nothing falls back to files.
std::unique_ptr<CredentialStore> NewSecretServiceStore();

// The system's store: the Secret Service on Linux; on Windows, Credential Manager's generic
// credentials of this user, named "<service>:<account>" (a service may not contain ':').
// Nothing falls back to files on either.
std::unique_ptr<CredentialStore> NewSystemCredentialStore();

// Kept in process memory only; for tests and the test host.
class MemoryCredentialStore : public CredentialStore {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override;
  base::Status Set(const std::string& service, const std::string& account,
                   const std::string& secret) override;
  base::Status Delete(const std::string& service, const std::string& account) override;

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;  // guarded by mu_
};

}  // namespace tarnwell::platform
