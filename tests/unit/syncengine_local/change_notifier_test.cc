// The inotify notifier on real temporary folders.
#include "platform/change_notifier.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "local_fixture.h"

namespace tarnwell::platform {
namespace {

using syncengine::testing::TempDir;
using syncengine::testing::WriteFile;
using Kind = ChangeNotice::Kind;

// Drives a notifier against a fresh temporary folder, making real file system changes and checking
// the notices that come back. A test registers a directory with Add, changes something, then reads
// notices through Next, mostly by way of Drain, which also empties the queue so that the following
// step starts from nothing. Entries that should go unreported are created before Add.
class ChangeNotifierTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto notifier = NewChangeNotifier();
    ASSERT_TRUE(notifier) << notifier.error().Text();
    notifier_ = std::move(*notifier);
  }

  // Every notice until the notifier stays quiet for a moment; flags merged per path.
  std::map<std::string, uint32_t> Drain() {
    // The deadline is computed anew for each call, so draining ends after 100 ms without a notice,
    // not 100 ms in total. An error or cancellation also ends it, but fails the test.
    std::map<std::string, uint32_t> ops;
    for (;;) {
      ChangeNotice notice =
          notifier_->Next(ctx_, base::Clock::now() + std::chrono::milliseconds(100));
      if (notice.kind != Kind::kEvent) {
        EXPECT_EQ(notice.kind, Kind::kDeadline);
        return ops;
      }
      ops[notice.event.path] |= notice.event.ops;
    }
  }

  // Members are destroyed in reverse order, so the notifier goes before the folder it watches is
  // removed.
  base::Context ctx_;
  TempDir dir_;
  std::unique_ptr<ChangeNotifier> notifier_;
};

TEST_F(ChangeNotifierTest, ReportsEachKindOfChangeInAWatchedDirectoryOnly) {
  const std::string& d = dir_.path();
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(notifier_->Add(d));

  WriteFile(d + "/a.txt", "a");
  auto ops = Drain();
  EXPECT_TRUE(ops[d + "/a.txt"] & kChangeCreated);
  EXPECT_TRUE(ops[d + "/a.txt"] & kChangeWritten);

  ASSERT_EQ(::chmod((d + "/a.txt").c_str(), 0600), 0);
  // Exact equality works only because the previous Drain consumed the creation and write notices;
  // a leftover flag would be merged in here.
  EXPECT_EQ(Drain()[d + "/a.txt"], kChangeAttributes);

  ASSERT_EQ(::rename((d + "/a.txt").c_str(), (d + "/b.txt").c_str()), 0);
  ops = Drain();
  // One rename yields notices under two paths: the old name as renamed, the new one as created.
  EXPECT_TRUE(ops[d + "/a.txt"] & kChangeRenamed);
  EXPECT_TRUE(ops[d + "/b.txt"] & kChangeCreated);

  ASSERT_EQ(::unlink((d + "/b.txt").c_str()), 0);
  EXPECT_TRUE(Drain()[d + "/b.txt"] & kChangeRemoved);

  WriteFile(d + "/sub/inner.txt", "not watched");
  ops = Drain();
  EXPECT_FALSE(ops.contains(d + "/sub/inner.txt"));
}

TEST_F(ChangeNotifierTest, AddRefusesLinksAndMissingDirectories) {
  const std::string& d = dir_.path();
  ASSERT_EQ(::mkdir((d + "/real").c_str(), 0700), 0);
  // The link's target is a real directory, so the refusal can only come from the link itself.
  ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/link").c_str()), 0);
  auto link = notifier_->Add(d + "/link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(std::errc::not_a_directory));
  auto missing = notifier_->Add(d + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(ChangeNotifierTest, ReAddingAMovedDirectoryReportsItsNewPath) {
  const std::string& d = dir_.path();
  ASSERT_EQ(::mkdir((d + "/old").c_str(), 0700), 0);
  ASSERT_TRUE(notifier_->Add(d + "/old"));
  ASSERT_EQ(::rename((d + "/old").c_str(), (d + "/new").c_str()), 0);
  // inotify ties a watch to the inode, not the name, so this second Add meets the watch made under
  // the old path and has to replace the path it reports.
  ASSERT_TRUE(notifier_->Add(d + "/new"));
  Drain();
  WriteFile(d + "/new/x", "x");
  auto ops = Drain();
  EXPECT_TRUE(ops.contains(d + "/new/x"));
  EXPECT_FALSE(ops.contains(d + "/old/x"));
}

TEST_F(ChangeNotifierTest, QueueOverflowIsItsOwnError) {
  int limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
  const std::string& d = dir_.path();
  WriteFile(d + "/a", "a");
  WriteFile(d + "/b", "b");
  ASSERT_TRUE(notifier_->Add(d));
  // Alternate between two files so that the kernel cannot merge the events.
  for (int i = 0; i <= limit; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (d + (i % 2 ? "/a" : "/b")).c_str(), nullptr, 0), 0);
  }
  bool overflowed = false;
  // The kernel queues at most `limit` events plus one overflow marker. With a limit of 4, five
  // changes are made and up to six notices read, which leaves one to spare.
  for (int read = 0; read <= limit + 1 && !overflowed; ++read) {
    ChangeNotice notice = notifier_->Next(ctx_, base::Clock::now() + std::chrono::seconds(1));
    ASSERT_NE(notice.kind, Kind::kDeadline);
    if (notice.kind == Kind::kError) {
      EXPECT_TRUE(notice.error->Is(ErrNotifierOverflow));
      overflowed = true;
    }
  }
  EXPECT_TRUE(overflowed);
}

TEST_F(ChangeNotifierTest, WaitEndsAtTheDeadlineOrWhenCancelled) {
  ASSERT_TRUE(notifier_->Add(dir_.path()));
  auto start = base::Clock::now();
  EXPECT_EQ(notifier_->Next(ctx_, start + std::chrono::milliseconds(50)).kind, Kind::kDeadline);
  EXPECT_GE(base::Clock::now() - start, std::chrono::milliseconds(50));

  std::stop_source stop;
  base::Context cancellable(stop.get_token());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // Without a deadline and with the folder untouched, only the stop request can end this wait.
  EXPECT_EQ(notifier_->Next(cancellable, std::nullopt).kind, Kind::kCancelled);
}

}  // namespace
}  // namespace tarnwell::platform
