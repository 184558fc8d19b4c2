// Credential Manager as the store of refresh tokens: a round trip, replacement, deletion, entries
// kept apart by service and account, and the entry as Credential Manager itself shows it.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include "base/uuid.h"
#include "platform/credential_store.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

// Runs the credential store against the user's real Credential Manager, where entries outlast the
// process. Each test therefore uses accounts ending in a fresh UUID and deletes what it stored.
// Most checks go through Set, Get and Delete; one reads the entry back with CredReadW, to pin down
// the name and form in which it is kept.
constexpr char kService[] = "tarnwell-desktop";

TEST(CredentialStoreWindowsTest, RoundTripReplaceAndDelete) {
  auto store = NewSystemCredentialStore();
  const std::string account = "https://cloud.example:8443|" + base::NewUUID();
  // Differs from account only in its UUID, so it shows that replacing or deleting one entry leaves
  // its neighbour alone.
  const std::string other_account = "https://cloud.example:8443|" + base::NewUUID();

  auto missing = store->Get(kService, account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrCredentialNotFound)) << missing.error().Text();

  ASSERT_TRUE(store->Set(kService, account, "first-token"));
  ASSERT_TRUE(store->Set(kService, other_account, "other-token"));
  EXPECT_EQ(store->Get(kService, account).value_or("<none>"), "first-token");
  // Any bytes of a token, not only ASCII, come back as they were.
  const std::string rotated = "r\u00e9fresh\x01" + std::string(2000, 'z');
  auto replaced = store->Set(kService, account, rotated);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(store->Get(kService, account).value_or("<none>"), rotated);
  EXPECT_EQ(store->Get(kService, other_account).value_or("<none>"), "other-token");
  // The same account under another service is a different entry.
  EXPECT_FALSE(store->Get("another-service", account));

  ASSERT_TRUE(store->Delete(kService, account));
  auto gone = store->Get(kService, account);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrCredentialNotFound)) << gone.error().Text();
  // Deleting what is not there is reported as not found, not as success.
  auto again = store->Delete(kService, account);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrCredentialNotFound)) << again.error().Text();
  EXPECT_EQ(store->Get(kService, other_account).value_or("<none>"), "other-token");
  ASSERT_TRUE(store->Delete(kService, other_account));
}

TEST(CredentialStoreWindowsTest, EntryIsAGenericCredentialNamedByServiceAndAccount) {
  auto store = NewSystemCredentialStore();
  const std::string account = "https://b\u00fcro.example|" + base::NewUUID();
  ASSERT_TRUE(store->Set(kService, account, "token"));
  // The entry's name is the service, a colon and the account. Changing this form would leave
  // tokens already stored out of reach.
  auto target = windows::Wide(std::string(kService) + ":" + account);
  ASSERT_TRUE(target);
  CREDENTIALW* found = nullptr;
  ASSERT_TRUE(CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &found)) << GetLastError();
  // The blob has no terminating zero, so its length must come from CredentialBlobSize.
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize),
      "token");
  EXPECT_EQ(windows::Utf8(found->UserName != nullptr ? found->UserName : L""), account);
  EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // CredReadW allocated the entry, so this comes after the last use of found.
  CredFree(found);
  ASSERT_TRUE(store->Delete(kService, account));
}

TEST(CredentialStoreWindowsTest, UnusableRequestsAreRefusedClearly) {
  auto store = NewSystemCredentialStore();
  const std::string account = "https://cloud.example|" + base::NewUUID();
  // The colon divides service from account in the entry's name. If services could hold one, "a:b"
  // with "c" and "a" with "b:c" would both become "a:b:c".
  auto colon = store->Set("tarnwell:desktop", account, "token");
  ASSERT_FALSE(colon);
  EXPECT_NE(colon.error().Text().find("without ':'"), std::string::npos) << colon.error().Text();
  // Windows takes blobs of up to 2560 bytes.
  ASSERT_TRUE(store->Set(kService, account, std::string(2560, 't')));
  ASSERT_TRUE(store->Delete(kService, account));
  // One byte over the limit. The entry was deleted just before, so the last check proves that a
  // refused token leaves nothing stored.
  auto huge = store->Set(kService, account, std::string(2561, 't'));
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Text().find("longer than"), std::string::npos) << huge.error().Text();
  EXPECT_TRUE(store->Get(kService, account).error().Is(ErrCredentialNotFound));
}

}  // namespace
}  // namespace tarnwell::platform
