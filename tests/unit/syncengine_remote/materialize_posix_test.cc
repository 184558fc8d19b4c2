// What only Linux shows of materializing: folders of mode 0700, and the writer fence's lease,
// which sees a writer waiting (on Windows the fence refuses a writer instead).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/writer_fence.h"
#include "sync_fixture.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine::testing {
namespace {

class MaterializePosixTest : public SyncTest {};

TEST_F(MaterializePosixTest, CreatesDirectoryOwnerOnly) {
  localdb::Node directory = DirectoryMapping("d", "Reports");
  ASSERT_TRUE(materialize(engine, ctx, directory, nullptr).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(Abs("Reports").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Readers do not matter; a program that opens the file for writing while the fence stands waits
// for it, and the holder sees that.
TEST_F(MaterializePosixTest, AWriterArrivingUnderTheFenceWaitsAndIsSeen) {
  Write("doc.txt", "content");
  auto fence = platform::WriterFence::Hold(Abs("doc.txt"));
  ASSERT_TRUE(fence.has_value());
  ASSERT_TRUE(fence->Held());
  int reader = ::open(Abs("doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::close(reader);
  EXPECT_FALSE(fence->WriterWaiting());

  std::atomic<bool> opened{false};
  std::thread writer([&] {
    int fd = ::open(Abs("doc.txt").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    opened = fd >= 0;
  });
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = fence->WriterWaiting();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(opened);
  { platform::WriterFence dropped = std::move(*fence); }
  writer.join();
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
