// The change notifier on ReadDirectoryChangesW: what happens in an added folder is reported with
// its path and kind, what happens in a folder never added is not, a lost buffer is the overflow
// error, and a wait ends at its deadline or with its context.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/change_notifier.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using namespace std::chrono_literals;
using testing::MakeWindowsDirectory;
using testing::WidePathOf;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

// Makes real changes in a temporary folder and checks which notices come back from the notifier. A
// test adds folders, makes its changes, and then lets ReadUntil collect events and overflows into
// a Seen until a condition holds or five seconds pass. Has and HasPathUnder then search that
// record, so the order of events doesn't matter. To show that something is not reported, a test
// writes a marker file last and looks at what came before it.
struct Seen {
  std::vector<ChangeEvent> events;
  int overflows = 0;

  // ops is a set of bits and one shared bit is enough, so passing ~0u accepts an event of any kind
  // for the path.
  bool Has(const std::string& path, uint32_t op) const {
    for (const auto& event : events) {
      if (event.path == path && (event.ops & op) != 0) return true;
    }
    return false;
  }
  // The added backslash keeps the folder's own events out, and those of a neighbour whose name
  // merely starts the same: "kept" does not match "kept2".
  bool HasPathUnder(const std::string& folder) const {
    for (const auto& event : events) {
      if (event.path.starts_with(folder + "\\")) return true;
    }
    return false;
  }
};

// Reads notices for up to five seconds, until `done` holds for what was seen.
template <typename Done>
Seen ReadUntil(ChangeNotifier& notifier, Done done) {
  Seen seen;
  base::Context ctx;
  // One end for the whole loop, passed to each wait as well. A steady flow of notices can't push
  // it back, and a quiet notifier can't hold the test longer.
  const auto give_up = base::Clock::now() + 5s;
  while (!done(seen) && base::Clock::now() < give_up) {
    ChangeNotice notice = notifier.Next(ctx, give_up);
    if (notice.kind == ChangeNotice::Kind::kEvent) {
      seen.events.push_back(notice.event);
    } else if (notice.kind == ChangeNotice::Kind::kError) {
      // An overflow is counted because one test wants it. Another error fails the test, but
      // reading goes on, so the record still shows what else came.
      if (notice.error->Is(ErrNotifierOverflow)) {
        ++seen.overflows;
      } else {
        ADD_FAILURE() << notice.error->Text();
      }
    }
  }
  return seen;
}

// One rename is expected as two events, renamed for the old name and created for the new one.
TEST(ChangeNotifierWindowsTest, ReportsCreateWriteRenameAndDeleteInAnAddedSubfolder) {
  WindowsTempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_TRUE(MakeWindowsDirectory(sub));
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier) << notifier.error().Text();
  ASSERT_TRUE((*notifier)->Add(dir.path()));
  // Given with "/" as the layers above may.
  std::string slashed = sub;
  // Only the folder given to Add changes its separators. The expected paths keep the backslashes,
  // so events must come in that form whichever was given.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  ASSERT_TRUE((*notifier)->Add(slashed));

  ASSERT_TRUE(WriteWindowsFile(sub + "\\new.txt", "content"));
  ASSERT_TRUE(
      MoveFileW(WidePathOf(sub + "\\new.txt").c_str(), WidePathOf(sub + "\\renamed.txt").c_str()));
  ASSERT_TRUE(DeleteFileW(WidePathOf(sub + "\\renamed.txt").c_str()));
  ASSERT_TRUE(MakeWindowsDirectory(sub + "\\folder"));
  struct Expected {
    std::string path;
    uint32_t op;
  } expected[] = {
      {sub + "\\new.txt", kChangeCreated},     {sub + "\\new.txt", kChangeRenamed},
      {sub + "\\renamed.txt", kChangeCreated}, {sub + "\\renamed.txt", kChangeRemoved},
      {sub + "\\folder", kChangeCreated},
  };
  // Stops as soon as all five pairs were seen, so only a failing run takes the full five seconds.
  Seen seen = ReadUntil(**notifier, [&](const Seen& s) {
    for (const auto& e : expected) {
      if (!s.Has(e.path, e.op)) return false;
    }
    return true;
  });
  // Checked again one by one, so that after a timeout each missing pair is named.
  for (const auto& e : expected) EXPECT_TRUE(seen.Has(e.path, e.op)) << e.path << " " << e.op;
}

TEST(ChangeNotifierWindowsTest, FolderThatWasNotAddedIsNotReported) {
  WindowsTempDir dir;
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier) << notifier.error().Text();
  ASSERT_TRUE((*notifier)->Add(dir.path()));
  // As the watcher leaves out folders it ignores and what is below them.
  const std::string skipped = dir / "~$skipped";
  ASSERT_TRUE(MakeWindowsDirectory(skipped));
  ASSERT_TRUE(MakeWindowsDirectory(skipped + "\\inner"));
  ASSERT_TRUE(WriteWindowsFile(skipped + "\\inner\\file.txt"));
  ASSERT_TRUE(WriteWindowsFile(skipped + "\\file.txt"));
  // Written last: once it is seen, everything before it has been read.
  ASSERT_TRUE(WriteWindowsFile(dir / "marker"));
  Seen seen = ReadUntil(**notifier, [&](const Seen& s) { return s.Has(dir / "marker", ~0u); });
  EXPECT_TRUE(seen.Has(dir / "marker", kChangeCreated));
  // The skipped folder is itself an entry of the added one, so its creation is reported, while
  // nothing inside it is.
  EXPECT_TRUE(seen.Has(skipped, kChangeCreated));
  EXPECT_FALSE(seen.HasPathUnder(skipped));

  // A folder that was added and then renamed away is no longer reported under its old name.
  const std::string kept = dir / "kept";
  ASSERT_TRUE(MakeWindowsDirectory(kept));
  ASSERT_TRUE((*notifier)->Add(kept));
  // The old name is then given to a new folder that was never added. The watch on the first folder
  // must not report this one's content.
  ASSERT_TRUE(MoveFileW(WidePathOf(kept).c_str(), WidePathOf(dir / "~$moved").c_str()));
  ASSERT_TRUE(MakeWindowsDirectory(kept));
  ASSERT_TRUE(WriteWindowsFile(kept + "\\after.txt"));
  ASSERT_TRUE(WriteWindowsFile(dir / "marker2"));
  // Replaces the earlier record, so the checks below see only what was read after the first
  // marker.
  seen = ReadUntil(**notifier, [&](const Seen& s) { return s.Has(dir / "marker2", ~0u); });
  EXPECT_TRUE(seen.Has(kept, kChangeRenamed));
  EXPECT_FALSE(seen.HasPathUnder(kept));
  EXPECT_FALSE(seen.HasPathUnder(dir / "~$moved"));
}

TEST(ChangeNotifierWindowsTest, AFullBufferIsTheOverflowError) {
  WindowsTempDir dir;
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier) << notifier.error().Text();
  ASSERT_TRUE((*notifier)->Add(dir.path()));
  // Far more than one read's buffer holds, made while nobody reads.
  const std::string long_name(200, 'n');
  // Names have 201 to 203 characters. At two bytes each, the 250 names alone take more than
  // 100,000 bytes.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(WriteWindowsFile(dir / (long_name + std::to_string(i))));
  }
  Seen seen = ReadUntil(**notifier, [](const Seen& s) { return s.overflows > 0; });
  EXPECT_GT(seen.overflows, 0) << seen.events.size() << " events";
}

TEST(ChangeNotifierWindowsTest, WaitEndsAtItsDeadlineOrWithItsContext) {
  WindowsTempDir dir;
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier) << notifier.error().Text();
  ASSERT_TRUE((*notifier)->Add(dir.path()));
  base::Context ctx;
  // Nothing was changed in the folder, so only the deadline can end this wait.
  EXPECT_EQ((*notifier)->Next(ctx, base::Clock::now() + 50ms).kind, ChangeNotice::Kind::kDeadline);

  base::CancelScope scope(ctx);
  // The pause lets Next begin waiting first. Being declared after scope, the thread is joined
  // before scope is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    scope.Cancel();
  });
  // Without a deadline, only the cancellation can end the wait.
  EXPECT_EQ((*notifier)->Next(scope.Get(), std::nullopt).kind, ChangeNotice::Kind::kCancelled);
}

TEST(ChangeNotifierWindowsTest, OnlyRealFoldersCanBeAdded) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier) << notifier.error().Text();
  // The two failures must stay apart, so that a caller can tell a folder that is gone from a path
  // that names something else.
  struct Case {
    const char* name;
    std::string path;
    std::errc code;
  } cases[] = {
      {"missing", dir / "missing", std::errc::no_such_file_or_directory},
      {"file", dir / "file", std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = (*notifier)->Add(c.path);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().Is(c.code)) << added.error().Text();
  }
}

TEST(ChangeNotifierWindowsTest, ALinkToAFolderIsNotAdded) {
  WindowsTempDir dir;
  ASSERT_TRUE(MakeWindowsDirectory(dir / "target"));
  if (!testing::MakeLink(dir / "link", dir / "target", true)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  auto notifier = NewChangeNotifier();
  ASSERT_TRUE(notifier) << notifier.error().Text();
  auto added = (*notifier)->Add(dir / "link");
  ASSERT_FALSE(added);
  // The target is a real folder, so the refusal is about the link itself, with the same error as
  // for a file.
  EXPECT_TRUE(added.error().Is(std::errc::not_a_directory)) << added.error().Text();
}

}  // namespace
}  // namespace tarnwell::platform
