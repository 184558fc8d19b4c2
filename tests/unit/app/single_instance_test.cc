// Taking the configuration folder at start-up: a free folder is taken, a running owner is asked
// to show its window, an owner that never answers gives a clear error, and an owner that leaves
// while it is waited for is replaced.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/activation_channel.h"
#include "temp_dir.h"

namespace tarnwell::app {
namespace {

using testing::TempDir;

// Collects bare file names directly inside the folder, without going into subfolders. A set makes
// the comparisons exact yet independent of the order in which the directory is listed.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(testing::Utf8Path(folder))) {
    names.insert(testing::Utf8Of(entry.path().filename()));
  }
  return names;
}

TEST(SingleInstanceTest, FreeFolderIsTakenAndHeld) {
  TempDir dir;
  auto claim = ClaimConfigFolder(dir.path(), "");
  ASSERT_TRUE(claim) << claim.error().Text();
  ASSERT_TRUE(claim->has_value());
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"desktop.lock"});
  // The lock is refused even to the process that already holds it, so two claims in one test
  // behave like two running copies. `claim` has to stay in scope here, because it holds the lock.
  auto again = platform::InstanceLock::TryAcquire(InstanceLockPath(dir.path()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(platform::ErrLockHeld));
}

TEST(SingleInstanceTest, RunningOwnerIsAskedToShowItsWindow) {
  TempDir dir;
  auto owner = ClaimConfigFolder(dir.path(), "");
  ASSERT_TRUE(owner && owner->has_value());
  std::vector<std::string> asked;
  // `asked` is declared before the listener and so is destroyed after it, which keeps the
  // reference held by the callback valid for the listener's whole life.
  auto listener = platform::ActivationListener::Start(ActivationSocketPath(dir.path()),
                                                      [&asked](const std::string& id) {
                                                        asked.push_back(id);
                                                        return true;
                                                      });
  ASSERT_TRUE(listener) << listener.error().Text();
  // Taken once the listener runs, so anything the owner itself puts in the folder belongs to the
  // baseline and only changes made by the second claim would show.
  auto before = Names(dir.path());

  auto second = ClaimConfigFolder(dir.path(), "launcher-7_TIME99");
  ASSERT_TRUE(second) << second.error().Text();
  // Success with an empty optional means the owner was reached and this copy holds nothing. It is
  // a different outcome from an error, so callers have to check both levels.
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"launcher-7_TIME99"});
  EXPECT_EQ(Names(dir.path()), before);
}

TEST(SingleInstanceTest, OwnerThatCannotBeReachedGivesAClearErrorAndNothingChanges) {
  TempDir dir;
  // Takes only the lock and starts no listener, which gives the folder an owner that nobody can
  // connect to.
  auto owner = platform::InstanceLock::TryAcquire(InstanceLockPath(dir.path()));
  ASSERT_TRUE(owner);
  auto second = ClaimConfigFolder(dir.path(), "", std::chrono::milliseconds(300));
  ASSERT_FALSE(second);
  // The cause's own text is the system's ("No such file or directory", "File not found").
  EXPECT_TRUE(second.error().Text().starts_with(
      "another copy of tarnwell-desktop is running on " + dir.path() +
      " and did not show its window: connect to the running copy: "))
      << second.error().Text();
  // The system's error code still matches through the text wrapped around it, so callers can test
  // the cause without parsing the message.
  EXPECT_TRUE(second.error().Is(std::errc::no_such_file_or_directory)) << second.error().Text();
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"desktop.lock"});
}

TEST(SingleInstanceTest, OwnerThatLeavesWhileWaitedForIsReplaced) {
  TempDir dir;
  auto owner = platform::InstanceLock::TryAcquire(InstanceLockPath(dir.path()));
  ASSERT_TRUE(owner);
  // The thread moves the lock into a local, so the lock is released when the lambda returns, after
  // about 300 ms. `leaving` is declared after `owner` and is therefore joined first, which keeps
  // the captured reference valid. The test must not touch `*owner` while the thread runs.
  std::jthread leaving([&owner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::InstanceLock gone = std::move(*owner);
  });
  // The limit is far above the 300 ms the owner stays, so a slow machine does not turn the
  // handover into a timeout.
  auto second = ClaimConfigFolder(dir.path(), "", std::chrono::seconds(20));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->has_value());
}

TEST(SingleInstanceTest, FolderThatCannotHoldALockIsAnError) {
  TempDir dir;
  // The parent folder does not exist, so opening the lock file fails. That has to be reported as
  // an error of its own and not be taken for a running owner.
  auto claim = ClaimConfigFolder(dir.path() + "/missing", "", std::chrono::milliseconds(0));
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().Text().starts_with("lock configuration folder: open lock file "))
      << claim.error().Text();
}

}  // namespace
}  // namespace tarnwell::app
