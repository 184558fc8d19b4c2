// The Secret Service store against a real gnome-keyring on a private session bus, and its
// failure when no bus is reachable. TARNWELL_SECRET_SERVICE says which of the two this run has.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/credential_store.h"

namespace tarnwell::platform {
namespace {

// Checks Set, Get and Delete of the Secret Service store in two tests, of which at most one runs.
// The environment variable selects it: "reachable" for the round trip, "unreachable" for the error
// case, and with another value both skip. The round trip builds on its own earlier steps, so their
// order matters.
std::string expectation() {
  const char* value = std::getenv("TARNWELL_SECRET_SERVICE");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return value == nullptr ? "" : value;
}

TEST(SecretServiceTest, StoresReadsReplacesAndDeletesEntries) {
  if (expectation() != "reachable") GTEST_SKIP() << "needs a keyring on a session bus";
  auto store = NewSecretServiceStore();
  const std::string service = "tarnwell-desktop";
  const std::string account = "https://cloud.example|0b6f4a7e-3c1d-4e2a-9f50-2d8c7b1a6e01";
  // Differs from the first account only after the bar, so the checks on it show that entries are
  // matched on the whole account string.
  const std::string other = "https://cloud.example|5d2e9c40-8a7b-4f13-b6d2-9e0a1c3f7b22";

  // Expects a keyring without this entry, so one left by an earlier run would fail here.
  auto missing = store->Get(service, account);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrCredentialNotFound)) << missing.error().Text();

  // Shows only that non-ASCII text is accepted; the value is replaced before anything reads it.
  ASSERT_TRUE(store->Set(service, account, "refresh-1 ✓")) << "first store";
  ASSERT_TRUE(store->Set(service, other, "other-token"));
  ASSERT_TRUE(store->Set(service, account, "refresh-2"));  // replaces, never duplicates
  auto read = store->Get(service, account);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, "refresh-2");
  EXPECT_EQ(*store->Get(service, other), "other-token");
  auto wrong_service = store->Get("another-program", account);
  ASSERT_FALSE(wrong_service.has_value());
  EXPECT_TRUE(wrong_service.error().Is(ErrCredentialNotFound));

  ASSERT_TRUE(store->Delete(service, account));
  auto gone = store->Get(service, account);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrCredentialNotFound));
  // Deleting an absent entry reports not found instead of succeeding quietly.
  auto again = store->Delete(service, account);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrCredentialNotFound));
  EXPECT_EQ(*store->Get(service, other), "other-token");  // only the named entry went
}

TEST(SecretServiceTest, NoReachableServiceIsAClearErrorNotAFallback) {
  if (expectation() != "unreachable") GTEST_SKIP() << "needs a run without a session bus";
  auto store = NewSecretServiceStore();
  auto stored = store->Set("tarnwell-desktop", "server|user", "secret");
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().Text().starts_with("secret service store: ")) << stored.error().Text();
  auto read = store->Get("tarnwell-desktop", "server|user");
  ASSERT_FALSE(read.has_value());
  // The error must differ from not found, so that a caller can tell an unreachable keyring from an
  // entry that was never stored.
  EXPECT_FALSE(read.error().Is(ErrCredentialNotFound)) << read.error().Text();
  EXPECT_TRUE(read.error().Text().starts_with("secret service lookup: ")) << read.error().Text();
}

}  // namespace
}  // namespace tarnwell::platform
