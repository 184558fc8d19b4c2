// The writer fence on Windows: while it is held nobody may open the file for writing, though it
// may still be read, renamed and deleted; a file already open for writing cannot be fenced.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/writer_fence.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::WidePathOf;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

HANDLE OpenFor(const std::string& path, DWORD access) {
  return CreateFileW(WidePathOf(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WriterFenceWindowsTest, KeepsWritersOutButLetsTheFileBeReadAndMoved) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file", "content"));
  {
    auto fence = WriterFence::Hold(dir / "file");
    ASSERT_TRUE(fence) << fence.error().Text();
    EXPECT_TRUE(fence->Held());
    EXPECT_FALSE(fence->WriterWaiting());

    HANDLE writer = OpenFor(dir / "file", GENERIC_WRITE);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    HANDLE reader = OpenFor(dir / "file", GENERIC_READ);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    // Set aside under another name, as the engine does while it holds the fence.
    EXPECT_TRUE(MoveFileExW(WidePathOf(dir / "file").c_str(), WidePathOf(dir / "aside").c_str(), 0))
        << GetLastError();
  }
  HANDLE writer = OpenFor(dir / "aside", GENERIC_WRITE);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
}

TEST(WriterFenceWindowsTest, FileOpenForWritingIsInUse) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  HANDLE writer = OpenFor(dir / "file", GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  auto fence = WriterFence::Hold(dir / "file");
  CloseHandle(writer);
  ASSERT_FALSE(fence);
  EXPECT_TRUE(fence.error().Is(ErrFileInUse)) << fence.error().Text();

  auto missing = WriterFence::Hold(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory)) << missing.error().Text();
  EXPECT_TRUE(missing.error().Text().starts_with("open local file: ")) << missing.error().Text();
}

}  // namespace
}  // namespace tarnwell::platform
