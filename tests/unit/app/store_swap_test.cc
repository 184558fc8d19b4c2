// The legacy upgrade replaces the open store and rewrites the saved configuration while the
// page keeps polling. Every reader must see the old store or the new one, whole; the
// ThreadSanitizer build of this test reports any access that is not ordered by a lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "localdb/store.h"
#include "scripted_app.h"

namespace tarnwell::testing {
namespace {

constexpr char kPhotos[] = "3c9e1f7a-2b4d-4e6f-8a1b-5c7d9e0f2a4b";
constexpr char kLegacyRoot[] = "/old/whole";

HttpReply photosServer(const HttpRequest& request) {
  if (request.method == "GET" && request.Path() == std::string("/api/v1/nodes/") + kPhotos) {
    return JSONReply(200, {{"data", {{"id", kPhotos}, {"kind", "directory"}, {"name", "照片"}}}});
  }
  return DefaultReply(request);
}

// Outcomes of the page's calls made on another thread.
struct Poller {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  void fail(const std::string& text) {
    std::lock_guard lock(mu);
    failures.push_back(text);
  }
};

TEST(StoreSwapTest, StatusAndPreviewWhileTheLegacyUpgradeRuns) {
  // A due token: every call refreshes the session, which rewrites the saved role too.
  ScriptedApp fixture(/*fresh_token=*/false, photosServer);
  app::App& app = fixture.app();
  {
    auto legacy = localdb::Store::Open(base::Context::Background(), fixture.ProfilePath());
    ASSERT_TRUE(legacy) << legacy.error().Text();
    ASSERT_TRUE((*legacy)->SetSetting(base::Context::Background(), "sync_root", kLegacyRoot));
    ASSERT_TRUE((*legacy)->Close());
  }
  auto before = app.Status();
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_TRUE(before->LegacySyncPending);

  TempDir target;
  Poller poller;
  std::thread status_thread([&] {
    while (!poller.stop) {
      auto status = app.Status();
      if (!status) {
        poller.fail(status.error().Text());
      } else if (status->LegacySyncPending != (status->SyncRoot == kLegacyRoot)) {
        // The generation and the store it names are seen together, never one without the other.
        poller.fail("legacy pending " + std::to_string(status->LegacySyncPending) +
                    " with sync root " + status->SyncRoot);
      }
      ++poller.calls;
    }
  });
  std::thread preview_thread([&] {
    while (!poller.stop) {
      fixture.shell().AnswerFolder(target.path());
      auto preview = app.PrepareSyncScope(kPhotos);
      if (!preview) poller.fail(preview.error().Text());
      ++poller.calls;
    }
  });
  while (poller.calls < 4) std::this_thread::yield();

  auto applied = app.ApplySyncScope(target.path(), kPhotos);
  // A few more rounds on the new store before stopping.
  const int seen = poller.calls;
  while (poller.calls < seen + 4) std::this_thread::yield();
  poller.stop = true;
  status_thread.join();
  preview_thread.join();

  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(applied->LegacySyncPending);
  EXPECT_TRUE(applied->SyncConfigured);
  EXPECT_EQ(applied->SyncRoot, target.path());
  EXPECT_EQ(applied->UserRole, "admin");
  EXPECT_TRUE(poller.failures.empty()) << poller.failures.front();
  const std::string config = ReadFile(fixture.dir() + "/Tarnwell/config.json");
  EXPECT_NE(config.find("\"scope_version\":2"), std::string::npos) << config;
  EXPECT_NE(config.find("\"user_role\":\"admin\""), std::string::npos) << config;
}

}  // namespace
}  // namespace tarnwell::testing
