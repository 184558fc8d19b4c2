// Credential Manager: one generic credential of this user per service and account, its target
// "<service>:<account>", its blob the secret's UTF-8 bytes, kept on this computer only (a
// refresh token is bound to this device and must not roam with the profile).
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include "platform/credential_store.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

// The blob limit of Windows 7 and later (mingw-w64's header still has the older 512).
constexpr size_t kMaxSecretBytes = 5 * 512;

base::Result<std::wstring> targetOf(const std::string& service, const std::string& account) {
  // The first ':' separates the two, so a service may not hold one.
  if (service.empty() || service.find(':') != std::string::npos) {
    return base::Fail("credential service name must be non-empty and without ':': " + service);
  }
  return windows::Wide(service + ":" + account);
}

class CredentialManagerStore : public CredentialStore {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto target = targetOf(service, account);
    if (!target) return base::Fail(base::Error::Wrap(target.error(), "credential manager read"));
    CREDENTIALW* found = nullptr;
    if (!CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return base::Fail(ErrCredentialNotFound);
      return windows::FailSystem("credential manager read", code);
    }
    std::string secret(reinterpret_cast<const char*>(found->CredentialBlob),
                       found->CredentialBlobSize);
    CredFree(found);
    return secret;
  }

  base::Status Set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    auto target = targetOf(service, account);
    if (!target) return base::Fail(base::Error::Wrap(target.error(), "credential manager write"));
    if (secret.size() > kMaxSecretBytes) {
      return base::Fail("credential manager write: the secret is longer than " +
                        std::to_string(kMaxSecretBytes) + " bytes");
    }
    auto user = windows::Wide(account);
    if (!user) return base::Fail(base::Error::Wrap(user.error(), "credential manager write"));
    std::wstring comment = L"Tarnwell Desktop";
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target->data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Shown in Credential Manager; the target alone identifies the entry.
    if (user->size() <= CRED_MAX_USERNAME_LENGTH) credential.UserName = user->data();
    if (!CredWriteW(&credential, 0)) {
      return windows::FailSystem("credential manager write", GetLastError());
    }
    return base::Ok();
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    auto target = targetOf(service, account);
    if (!target) return base::Fail(base::Error::Wrap(target.error(), "credential manager delete"));
    if (!CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return base::Fail(ErrCredentialNotFound);
      return windows::FailSystem("credential manager delete", code);
    }
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<CredentialStore> NewSystemCredentialStore() {
  return std::make_unique<CredentialManagerStore>();
}

}  // namespace tarnwell::platform
