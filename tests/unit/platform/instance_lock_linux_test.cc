// The lock that keeps a second copy away from a configuration folder: refused while held,
// gone with a killed holder, never kept alive by programs the holder started.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "unit/app/temp_dir.h"

// POSIX leaves it to the program to declare this; posix_spawnp below passes it on to the helper.
extern char** environ;

namespace tarnwell::platform {
namespace {

using tarnwell::testing::TempDir;

// Asks by trying to take the lock. If that works, the new lock ends with `again` on return, so the
// question itself leaves nothing held. A refusal for another reason fails the test.
bool Held(const std::string& path) {
  auto again = InstanceLock::TryAcquire(path);
  if (again) return false;
  EXPECT_TRUE(again.error().Is(ErrLockHeld)) << again.error().Text();
  return true;
}

TEST(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.lock";
  std::optional<InstanceLock> first;
  {
    auto taken = InstanceLock::TryAcquire(path);
    ASSERT_TRUE(taken) << taken.error().Text();
    // Moved into the optional so that the lock outlives this block and can be let go at a chosen
    // point.
    first.emplace(std::move(*taken));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Held(path));
  // A moved lock is still the one lock.
  InstanceLock moved = std::move(*first);
  // Destroys the object that was moved from, which must not release the lock that `moved` now
  // owns.
  first.reset();
  EXPECT_TRUE(Held(path));
  { InstanceLock gone = std::move(moved); }
  EXPECT_FALSE(Held(path));
}

TEST(InstanceLockTest, KilledHolderLeavesNoLock) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.lock";
  // The child writes one byte once it has tried for the lock, so the parent does not look too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto taken = InstanceLock::TryAcquire(path);
    char byte = taken ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's copy of the write end is closed by now, so a child that dies early gives 0 bytes
  // here instead of a wait without end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, '1');
  EXPECT_TRUE(Held(path));

  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its open files are closed, so the next attempt does not race with its
  // end.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(Held(path));
}

TEST(InstanceLockTest, ProgramsTheHolderStartedDoNotKeepIt) {
  TempDir dir;
  const std::string path = dir.path() + "/desktop.lock";
  pid_t helper = 0;
  {
    auto taken = InstanceLock::TryAcquire(path);
    ASSERT_TRUE(taken) << taken.error().Text();
    // Like the window's web processes: started while the lock is held, alive after it.
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    // Descriptors not marked close-on-exec pass to the new program, and one for the lock file
    // could outlive the holder.
    ASSERT_EQ(::posix_spawnp(&helper, "sleep", nullptr, nullptr, argv, environ), 0);
  }
  // Asked while the helper still runs; it is ended before the answer is judged.
  bool held = Held(path);
  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  EXPECT_FALSE(held);
}

TEST(InstanceLockTest, UnusableLockFileIsAnErrorOfItsOwn) {
  TempDir dir;
  // The link's target does not exist, so following the link while creating the lock file would
  // make "elsewhere". The last check shows that it was not made.
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/link").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing folder", dir.path() + "/missing/desktop.lock"},
      {"symbolic link", dir.path() + "/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = InstanceLock::TryAcquire(c.path);
    ASSERT_FALSE(taken);
    EXPECT_FALSE(taken.error().Is(ErrLockHeld));
    EXPECT_NE(taken.error().Text().find(c.path), std::string::npos) << taken.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/elsewhere"));
}

}  // namespace
}  // namespace tarnwell::platform
