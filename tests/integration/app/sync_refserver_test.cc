// Choosing, applying and stopping the sync scope, sync on request and in the background, and
// the upgrade of a legacy profile, against the reference server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "localdb/store.h"
#include "refserver_fixture.h"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives the sync scope through its whole life: preview, apply, cycles on request or in the
// background, pause, stop, and the move from a legacy profile. Tests seed the cloud side with
// SeedScope and the local side with writeText, then compare file contents and the app's status
// after each step. SyncNow runs a cycle within the call, so its effects can be checked right after
// it, while the background test has to poll.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent folders are created first, and an existing file is overwritten.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class AppSyncTest : public AppRefServerTest {
 protected:
  // A cloud directory "photos" holding a/one.txt, a/b/two.txt and three.txt.
  std::string SeedScope() {
    // Only files are named; the server creates the folders on the way. Below "photos" that makes
    // three files and two directories, a and a/b, the numbers the preview test expects.
    auto ids = Seed(root_id_, {{"photos/a/one.txt", "one"},
                               {"photos/a/b/two.txt", "two"},
                               {"photos/three.txt", "three"}});
    auto root = app_->ListNodes(root_id_, "");
    EXPECT_TRUE(root.has_value());
    for (const auto& node : root->Data) {
      if (node.Name == "photos") return node.ID;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty identifier returned.
    ADD_FAILURE() << "photos not created";
    return "";
  }

  std::string Folder(const std::string& name) {
    std::string path = local_.path() + "/" + name;
    fs::create_directories(path);
    return path;
  }

  // Kept apart from config_, so the app's own files never lie inside a synced folder.
  TempDir local_;
};

TEST_F(AppSyncTest, PreviewChecksTheChosenFolderAndCounts) {
  const std::string photos = SeedScope();
  const std::string folder = Folder("sync");
  writeText(folder + "/mine.txt", "12345");
  fs::create_directories(folder + "/docs");
  // Neither this recovery folder nor the link below may show up in the counts; following the link
  // would add the contents of /etc.
  writeText(folder + "/.tarnwell-recovery-x/old.txt", "skipped");
  fs::create_symlink("/etc", folder + "/link");
  writeText(local_.path() + "/plain-file", "x");
  fs::create_symlink(folder, local_.path() + "/link-to-sync");

  // Cancelled dialog: an all-empty preview and no error.
  shell_.AnswerFolder("");
  auto cancelled = app_->PrepareSyncScope(photos);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Text();
  // Comparing the JSON forms checks every field they carry at once against a default preview.
  EXPECT_EQ(app::ToJSON(*cancelled), app::ToJSON(app::SyncScopePreview{}));

  // A plain file, a link and a missing path are all refused alike. The link is refused although it
  // leads to a real directory.
  for (const std::string& bad : {local_.path() + "/plain-file", local_.path() + "/link-to-sync",
                                 local_.path() + "/missing"}) {
    shell_.AnswerFolder(bad);
    auto refused = app_->PrepareSyncScope(photos);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().Text(), "本地同步位置必须是真实目录");
    // Applying repeats the folder check itself and does not rely on an earlier preview.
    auto applied = app_->ApplySyncScope(bad, photos);
    ASSERT_FALSE(applied.has_value()) << bad;
    EXPECT_EQ(applied.error().Text(), "本地同步位置必须是真实目录");
  }

  auto ids = Seed(root_id_, {{"file.txt", "x"}});
  auto not_directory = app_->PrepareSyncScope(ids.at("file.txt"));
  ASSERT_FALSE(not_directory.has_value());
  EXPECT_EQ(not_directory.error().Text(), "云端同步位置必须是目录");

  shell_.AnswerFolder(folder);
  auto preview = app_->PrepareSyncScope(photos);
  ASSERT_TRUE(preview.has_value()) << preview.error().Text();
  EXPECT_EQ(preview->LocalRoot, folder);
  EXPECT_EQ(preview->RemoteRootID, photos);
  EXPECT_EQ(preview->RemoteRootName, "photos");
  // Only mine.txt counts as a file, with its 5 bytes, and docs as the one directory.
  EXPECT_EQ(preview->LocalFiles, 1);
  EXPECT_EQ(preview->LocalDirs, 1);
  EXPECT_EQ(preview->LocalBytes, 5);
  EXPECT_EQ(preview->RemoteFiles, 3);
  // The chosen directory itself is not counted, only a and a/b below it.
  EXPECT_EQ(preview->RemoteDirs, 2);
  EXPECT_FALSE(preview->Replacing);
  auto dialogs = shell_.Dialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.back().kind, "folder");
  EXPECT_EQ(dialogs.back().title, "选择本地同步目录");
}

TEST_F(AppSyncTest, ApplySyncPauseResumeAndStop) {
  // Nothing chosen yet: a request ends at once, successfully.
  ASSERT_TRUE(app_->SyncNow().has_value());
  auto idle = app_->Status();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->SyncMessage, "同步完成");
  EXPECT_FALSE(idle->SyncRunning);
  EXPECT_FALSE(idle->SyncConfigured);

  const std::string photos = SeedScope();
  const std::string folder = Folder("sync");
  writeText(folder + "/local.txt", "from this device");
  auto applied = app_->ApplySyncScope(folder, photos);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  EXPECT_TRUE(applied->SyncConfigured);
  EXPECT_EQ(applied->SyncRoot, folder);
  EXPECT_EQ(applied->RemoteSyncRootName, "photos");
  // Applying only records the scope; nothing is transferred until the first cycle runs.
  EXPECT_EQ(applied->Sync.Status, "uninitialized");

  // Before the first cycle there is no change cursor: resuming keeps it uninitialized.
  ASSERT_TRUE(app_->ResumeSync().has_value());
  EXPECT_EQ(app_->Status()->Sync.Status, "uninitialized");

  ASSERT_TRUE(app_->SyncNow().has_value());
  EXPECT_EQ(readText(folder + "/a/one.txt"), "one");
  EXPECT_EQ(readText(folder + "/a/b/two.txt"), "two");
  EXPECT_EQ(readText(folder + "/three.txt"), "three");
  ASSERT_TRUE(app_->SyncNow().has_value());  // the local file goes up on the next cycle
  auto listed = app_->ListNodes(photos, "");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& node : listed->Data) names.push_back(node.Name);
  // The listing covers one level, so a/one.txt appears only as "a", and the order does not matter.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a", "three.txt", "local.txt"));
  auto synced = app_->Status();
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->Sync.Status, "online");
  EXPECT_EQ(synced->SyncMessage, "同步完成");
  EXPECT_EQ(synced->PendingOperations, 0);
  EXPECT_EQ(synced->PendingTransfers, 0);

  // Pairs a control method with the status it must lead to. The rows depend on their order, as
  // each one starts from the state the previous one left.
  struct Change {
    base::Status (app::App::*method)();
    std::string status;
  };
  for (const Change& change : std::vector<Change>{{&app::App::PauseSync, "paused"},
                                                  {&app::App::ResumeSync, "online"},
                                                  {&app::App::RebuildSyncIndex, "rebuild_required"},
                                                  {&app::App::ResumeSync, "online"}}) {
    // unique_ptr has no ->* operator, so the app is dereferenced first, and the inner parentheses
    // are needed because the call binds tighter than .*.
    ASSERT_TRUE(((*app_).*change.method)().has_value()) << change.status;
    EXPECT_EQ(app_->Status()->Sync.Status, change.status);
  }

  // A paused profile runs no cycle: a new server file stays away until resumed.
  ASSERT_TRUE(app_->PauseSync().has_value());
  Seed(photos, {{"later.txt", "later"}});
  // A request while paused still reports success; it just does no work.
  ASSERT_TRUE(app_->SyncNow().has_value());
  EXPECT_FALSE(fs::exists(folder + "/later.txt"));
  ASSERT_TRUE(app_->ResumeSync().has_value());
  ASSERT_TRUE(app_->SyncNow().has_value());
  EXPECT_EQ(readText(folder + "/later.txt"), "later");

  // A second preview says a scope would be replaced.
  shell_.AnswerFolder(Folder("other"));
  auto replacing = app_->PrepareSyncScope(photos);
  ASSERT_TRUE(replacing.has_value()) << replacing.error().Text();
  EXPECT_TRUE(replacing->Replacing);

  ASSERT_TRUE(app_->StopSync().has_value());
  auto stopped = app_->Status();
  ASSERT_TRUE(stopped.has_value());
  // Stopping clears the folder from the status and leaves the state at "paused", not at
  // "uninitialized" as before the first cycle.
  EXPECT_FALSE(stopped->SyncConfigured);
  EXPECT_EQ(stopped->SyncRoot, "");
  EXPECT_EQ(stopped->Sync.Status, "paused");
  // The folder and its files stay where they are.
  EXPECT_EQ(readText(folder + "/a/one.txt"), "one");
  EXPECT_EQ(readText(folder + "/local.txt"), "from this device");
}

TEST_F(AppSyncTest, BackgroundSyncFollowsTheServersNotifications) {
  const std::string photos = SeedScope();
  const std::string folder = Folder("sync");
  ASSERT_TRUE(app_->ApplySyncScope(folder, photos).has_value());
  // The background loops run under this scope's context, so it has to live until after shutdown at
  // the end of the test.
  base::CancelScope loops(base::Context::Background());
  app_->startup(loops.Get());
  // Polls up to 200 times at 100 ms, about 20 seconds. The condition is evaluated once more at the
  // end, so a change during the last sleep still counts, and it must be harmless to repeat.
  auto waitFor = [](const std::function<bool()>& done) {
    // Far below the 60-second timer, so only a notification or the watcher can be the cause.
    for (int i = 0; i < 200 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  // There is no SyncNow in this test: the first download has to come from the loops that startup
  // began.
  ASSERT_TRUE(waitFor([&] { return fs::exists(folder + "/three.txt"); }));

  // Another device adds a file: the server's "sync" notification wakes the loop.
  Seed(photos, {{"from-elsewhere.txt", "hello"}});
  // Waits for the content, not just the file's presence; readText gives an empty string while the
  // file is missing.
  EXPECT_TRUE(waitFor([&] { return readText(folder + "/from-elsewhere.txt") == "hello"; }));

  // A local file is seen by the watcher and uploaded.
  writeText(folder + "/from-here.txt", "local");
  EXPECT_TRUE(waitFor([&] {
    auto listed = app_->ListNodes(photos, "");
    // A failed listing counts as "not yet", so one failed request does not end the wait.
    if (!listed) return false;
    for (const auto& node : listed->Data) {
      if (node.Name == "from-here.txt") return true;
    }
    return false;
  }));
  // The loops are ended before the fixture removes the folder they watch.
  app_->shutdown();
}

TEST_F(AppSyncTest, StopRefusesPendingWorkAndApplyRefusesAttention) {
  const std::string photos = SeedScope();
  const std::string folder = Folder("sync");
  ASSERT_TRUE(app_->ApplySyncScope(folder, photos).has_value());
  ASSERT_TRUE(app_->SyncNow().has_value());
  // A stale batch leaves one item needing attention: stopping is allowed, replacing is not.
  auto listed = app_->ListNodes(photos, "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_FALSE(listed->Data.empty());
  const auto& node = listed->Data[0];
  // Seven above the current version cannot match, yet the batch call itself succeeds; the refusal
  // shows up only in the attention count.
  ASSERT_TRUE(app_->BatchTrash({{node.ID, node.LockVersion + 7}}).has_value());
  ASSERT_EQ(app_->Status()->AttentionCount, 1);
  auto replaced = app_->ApplySyncScope(Folder("other"), photos);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().Text(), "仍有 1 项冲突或失败传输，请先处理后再更换同步范围");
  // The refused replacement must leave the old scope in force.
  EXPECT_EQ(app_->Status()->SyncRoot, folder);

  // A new local folder whose creation the server asks to retry stays pending: stopping is
  // refused until it went through; items needing attention alone do not block.
  server_->Control("POST", "/_test/settings", {{"retryable_operations", 5}});
  fs::create_directories(folder + "/new-dir");
  // The new folder's creation is put off by the server, so the cycle reports failure but keeps the
  // operation, which is what blocks StopSync below.
  auto failed = app_->SyncNow();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(app_->Status()->SyncMessage, "同步失败，任务会自动重试");
  EXPECT_EQ(app_->Status()->PendingOperations, 1);
  auto refused = app_->StopSync();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "仍有 1 项待处理工作，请先完成或暂停同步");
  // The setting lives in the server the whole suite shares, so it goes back to 0 here, which also
  // lets the kept operation through.
  server_->Control("POST", "/_test/settings", {{"retryable_operations", 0}});
  ASSERT_TRUE(app_->SyncNow().has_value());
  EXPECT_EQ(app_->Status()->PendingOperations, 0);
  // The attention item from the stale batch was never resolved, and stopping succeeds all the
  // same.
  ASSERT_TRUE(app_->StopSync().has_value());
}

TEST_F(AppSyncTest, LegacyProfileUpgradesIntoANewEmptyFolder) {
  const std::string photos = SeedScope();
  const std::string server = server_->URL();
  // The profile file with version 0 was created by the fixture's sign-in; the test turns it into a
  // legacy profile by writing to it directly.
  const std::string legacy_db =
      config_.path() + "/Tarnwell/profiles/" + app::ProfileFileName(server, user_id_, 0);
  ASSERT_TRUE(fs::exists(legacy_db));
  // The previous program synced the whole cloud into this folder.
  const std::string legacy_folder = Folder("legacy");
  writeText(legacy_folder + "/kept.txt", "untouched");
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  // The app goes first, so that its hold on the database has ended before the test opens the same
  // file.
  app_.reset();
  {
    auto store = localdb::Store::Open(base::Context::Background(), legacy_db);
    ASSERT_TRUE(store) << store.error().Text();
    // A sync_root without a chosen cloud directory is what makes the next sign-in report a pending
    // legacy upgrade.
    ASSERT_TRUE((*store)->SetSetting(base::Context::Background(), "sync_root", legacy_folder));
    ASSERT_TRUE((*store)->Close());
  }
  app::AppOptions options;
  options.user_config_dir = config_.path();
  options.shell = &shell_;
  options.credentials = credentials;
  app_ = app::App::NewApp(std::move(options));
  // The same server and user lead back to the same profile file. The new credential store is
  // empty, so a full sign-in is needed.
  ASSERT_TRUE(app_->Login(server, email_, kPassword, "Integration Desktop").has_value());
  auto before = app_->Status();
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->LegacySyncPending);
  EXPECT_FALSE(before->SyncConfigured);
  // A legacy profile runs no cycle.
  ASSERT_TRUE(app_->SyncNow().has_value());

  const std::string not_empty = Folder("not-empty");
  // An empty subfolder is enough to make the choice "not empty", even with no file in it.
  fs::create_directories(not_empty + "/sub");
  const std::string only_skipped = Folder("only-skipped");
  // Recovery folders are ignored here as they are in the preview's counts, so this folder passes
  // as empty.
  writeText(only_skipped + "/.tarnwell-recovery-1/x.txt", "x");
  shell_.AnswerFolder(not_empty);
  auto refused = app_->PrepareSyncScope(photos);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "旧版全云盘同步升级必须选择新的空本地目录，原目录会完整保留");
  auto refused_apply = app_->ApplySyncScope(not_empty, photos);
  ASSERT_FALSE(refused_apply.has_value());
  EXPECT_EQ(refused_apply.error().Text(),
            "旧版全云盘同步升级必须选择新的空本地目录，原目录会完整保留");

  shell_.AnswerFolder(only_skipped);
  ASSERT_TRUE(app_->PrepareSyncScope(photos).has_value());
  auto applied = app_->ApplySyncScope(only_skipped, photos);
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  EXPECT_TRUE(applied->SyncConfigured);
  EXPECT_FALSE(applied->LegacySyncPending);
  // The upgrade is recorded in the configuration as scope version 2, and a second profile file
  // with that version appears beside the old one.
  EXPECT_THAT(readText(config_.path() + "/Tarnwell/config.json"), HasSubstr("\"scope_version\":2"));
  EXPECT_TRUE(fs::exists(config_.path() + "/Tarnwell/profiles/" +
                         app::ProfileFileName(server, user_id_, 2)));
  ASSERT_TRUE(app_->SyncNow().has_value());
  EXPECT_EQ(readText(only_skipped + "/three.txt"), "three");
  // Ends the app before the legacy database is opened directly once more.
  app_.reset();

  auto legacy = localdb::Store::Open(base::Context::Background(), legacy_db);
  ASSERT_TRUE(legacy);
  // The old profile is not deleted by the upgrade; it stays readable and paused.
  EXPECT_EQ((*legacy)->State(base::Context::Background())->Status, "paused");
  EXPECT_EQ(readText(legacy_folder + "/kept.txt"), "untouched");
  // Exactly one entry, kept.txt, shows that the new scope's sync put nothing into the old folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(legacy_folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnwell::testing
