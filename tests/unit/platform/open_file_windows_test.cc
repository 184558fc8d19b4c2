// Open files, entry information, hard links and removal on Windows, as the remote layer's
// uploads and downloads use them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <system_error>

#include "platform/files.h"
#include "unit/platform/read_all.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::MakeWindowsDirectory;
using testing::WidePathOf;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

// These cases work on text alone and touch no file. Either slash separates, the last one wins
// whatever its kind, and the original slashes are kept, so "a/b\c" gives "a/b". A root keeps its
// separator: "C:\b.txt" must give "C:\", because "C:" by itself means the current folder of that
// drive, which is the right answer only for "C:b.txt".
TEST(OpenFileWindowsTest, DirectoryOfEachPathForm) {
  struct Case {
    std::string path, directory;
  } cases[] = {
      {"C:\\a\\b.txt", "C:\\a"},
      {"C:/a/b.txt", "C:/a"},
      {"C:\\b.txt", "C:\\"},
      {"\\b.txt", "\\"},
      {"b.txt", "."},
      {"C:b.txt", "C:"},
      {"a/b\\c", "a/b"},
      {"\\\\srv\\share\\f", "\\\\srv\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
}

TEST(OpenFileWindowsTest, ReadsAtOffsetsWhileOthersStillWriteRenameAndDelete) {
  // Declared before the open file, so it is destroyed after it and the folder is removed last.
  WindowsTempDir dir;
  const std::string path = dir / "\u00e9t\u00e9.bin";
  ASSERT_TRUE(WriteWindowsFile(path, "abcdefgh"));
  auto file = File::OpenForReading(path);
  ASSERT_TRUE(file) << file.error().Text();
  char buffer[8];
  auto middle = file->ReadAt(2, buffer, 3);
  ASSERT_TRUE(middle);
  EXPECT_EQ(std::string(buffer, *middle), "cde");
  // Asks for 8 bytes where only 2 are left: a short count is a success, not an error.
  auto tail = file->ReadAt(6, buffer, sizeof buffer);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(buffer, *tail), "gh");
  // Reading exactly at the end succeeds with a count of 0. ReadAll relies on this to stop.
  auto end = file->ReadAt(8, buffer, sizeof buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  auto before = file->Info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->kind, FileInfo::Kind::kRegular);
  EXPECT_EQ(before->size, 8);
  EXPECT_GT(before->modified_ns, 0);

  // Another writer is not refused by our handle, and what it changes shows through it.
  ASSERT_TRUE(WriteWindowsFile(path, "xyz"));
  FILETIME later{};
  ULARGE_INTEGER ticks{};
  // A FILETIME counts steps of 100 ns since 1601 and is split into two 32-bit halves, which the
  // union does here.
  ticks.QuadPart = 133000000000000000ULL;  // 2022
  later.dwLowDateTime = ticks.LowPart;
  later.dwHighDateTime = ticks.HighPart;
  // The right to write attributes is enough for SetFileTime, and sharing everything lets this
  // handle exist beside the reading one.
  HANDLE writer = CreateFileW(WidePathOf(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(writer, nullptr, nullptr, &later));
  CloseHandle(writer);
  // Asked again through the same handle, so a size or time remembered from the opening would fail
  // here: the size went from 8 to 3.
  auto after = file->Info();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size, 3);
  // The subtracted number is the distance from 1601 to 1970 in 100 ns steps. What remains,
  // 16555264000000000, times 100 is 1655526400000000000 ns since 1970, which still fits in 64
  // signed bits.
  EXPECT_EQ(after->modified_ns, (133000000000000000LL - 116444736000000000LL) * 100);
  EXPECT_EQ(ReadAll(*file), "xyz");
  // Windows allows renaming an open file only if its open handles share deletion, so this fails if
  // OpenForReading stops passing that share mode. The removal below depends on the same mode.
  EXPECT_TRUE(MoveFileW(WidePathOf(path).c_str(), WidePathOf(dir / "moved.bin").c_str()));
  EXPECT_TRUE(RemoveFile(dir / "moved.bin"));
}

TEST(OpenFileWindowsTest, EntryKindsAndMissingEntries) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "f", "12345"));
  ASSERT_TRUE(MakeWindowsDirectory(dir / "d"));
  auto file = LinkInfo(dir / "f");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->kind, FileInfo::Kind::kRegular);
  EXPECT_EQ(file->size, 5);
  auto folder = LinkInfo(dir / "d");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, FileInfo::Kind::kDirectory);
  // A folder opens too, so that an upload can say it is not a file.
  auto opened_folder = File::OpenForReading(dir / "d");
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS; without it this would be an
  // access error instead of a handle.
  ASSERT_TRUE(opened_folder) << opened_folder.error().Text();
  EXPECT_EQ(opened_folder->Info()->kind, FileInfo::Kind::kDirectory);

  // Windows has separate error codes for a missing last name and a missing folder on the way. Both
  // must come out as the same portable condition from all three calls.
  for (const std::string& missing : {dir / "none", dir / "none\\below"}) {
    SCOPED_TRACE(missing);
    auto info = LinkInfo(missing);
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().Is(std::errc::no_such_file_or_directory)) << info.error().Text();
    auto opened = File::OpenForReading(missing);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(RemoveFile(missing).error().Is(std::errc::no_such_file_or_directory));
  }
}

TEST(OpenFileWindowsTest, NewContentIsPlacedWithoutEverReplacing) {
  WindowsTempDir dir;
  const std::string temp = dir / ".tarnwell-1.part";
  // Unnamed files are reported as unsupported rather than failing in some general way, so a caller
  // can tell this case apart and use a named temporary file, as the steps below do.
  auto unnamed = File::CreateUnnamed(dir.path());
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Is(std::errc::operation_not_supported));

  auto file = File::CreateExclusive(temp);
  ASSERT_TRUE(file) << file.error().Text();
  // The first handle is still open, and the answer must still be that the name exists, not that
  // the file is in use.
  auto again = File::CreateExclusive(temp);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists)) << again.error().Text();
  ASSERT_TRUE(file->WriteAll("hello", 5));
  ASSERT_TRUE(file->Flush());
  // The creating handle can also read, and ReadAt takes its own offset, so the writes before it do
  // not matter.
  EXPECT_EQ(ReadAll(*file), "hello");
  ASSERT_TRUE(file->Close());
  EXPECT_FALSE(file->IsOpen());

  ASSERT_TRUE(WriteWindowsFile(dir / "taken", "mine"));
  // Linking fails when the name is taken, which is what makes placing a file this way unable to
  // overwrite one.
  auto over = HardLink(temp, dir / "taken");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(std::errc::file_exists)) << over.error().Text();
  auto kept = File::OpenForReading(dir / "taken");
  ASSERT_TRUE(kept);
  EXPECT_EQ(ReadAll(*kept), "mine");

  const std::string placed = dir / "\u6587\u4ef6.txt";
  // The link is a second name for the same content, so removing the temporary name afterwards
  // leaves the content under the final one.
  auto linked = HardLink(temp, placed);
  ASSERT_TRUE(linked) << linked.error().Text();
  ASSERT_TRUE(RemoveFile(temp));
  auto result = File::OpenForReading(placed);
  ASSERT_TRUE(result);
  EXPECT_EQ(ReadAll(*result), "hello");
  EXPECT_FALSE(LinkInfo(temp));
}

// A failed open gives its error text in angle brackets, so a missing file can never pass for an
// empty one and the reason shows in the failed comparison.
std::string ContentOf(const std::string& path) {
  auto file = File::OpenForReading(path);
  return file ? ReadAll(*file) : "<" + file.error().Text() + ">";
}

TEST(OpenFileWindowsTest, AnAppendStreamWritesAtTheEndAndLeavesNewlinesAlone) {
  WindowsTempDir dir;
  const std::string path = dir / "\u65e5\u5fd7.log";
  // The stream is opened anew for each line, so the second opening must keep the first 6 bytes and
  // write after them.
  for (const char* line : {"first\n", "second\n"}) {
    auto stream = OpenAppendStream(path);
    ASSERT_TRUE(stream) << stream.error().Text();
    ASSERT_EQ(std::fputs(line, *stream), 0);
    ASSERT_EQ(std::fclose(*stream), 0);
  }
  EXPECT_EQ(ContentOf(path), "first\nsecond\n");  // binary: no "\r\n"

  // Even after a seek, what it writes goes to the end.
  auto stream = OpenAppendStream(path);
  ASSERT_TRUE(stream) << stream.error().Text();
  // Without append mode the 6 bytes of "third\n" would overwrite "first\n" and leave
  // "third\nsecond\n".
  std::fseek(*stream, 0, SEEK_SET);
  std::fputs("third\n", *stream);
  // The stream stays open, so its buffer must be flushed before another handle can see the line.
  std::fflush(*stream);
  EXPECT_EQ(ContentOf(path), "first\nsecond\nthird\n");

  // While it is open, the log can be renamed away (rotation) and the next one opened.
  auto rotated = RenameReplacing(path, path + ".1");
  ASSERT_TRUE(rotated) << rotated.error().Text();
  auto next = OpenAppendStream(path);
  ASSERT_TRUE(next) << next.error().Text();
  std::fclose(*next);
  std::fclose(*stream);
  EXPECT_EQ(ContentOf(path + ".1"), "first\nsecond\nthird\n");
  // Empty, not an error text: the second opening created a new file under the old name.
  EXPECT_EQ(ContentOf(path), "");
}

// Opening creates the file but not the folders above it.
TEST(OpenFileWindowsTest, AnAppendStreamNeedsItsFolder) {
  WindowsTempDir dir;
  auto stream = OpenAppendStream(dir / "missing\\x.log");
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().Is(std::errc::no_such_file_or_directory)) << stream.error().Text();
}

TEST(OpenFileWindowsTest, RenameReplacingReplacesAFileInOneStep) {
  WindowsTempDir dir;
  const std::string target = dir / "config.json";
  const std::string temp = dir / "config-\u00e9.tmp";
  ASSERT_TRUE(WriteWindowsFile(target, "old"));
  ASSERT_TRUE(WriteWindowsFile(temp, "new"));
  auto replaced = RenameReplacing(temp, target);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(ContentOf(target), "new");
  EXPECT_EQ(GetFileAttributesW(WidePathOf(temp).c_str()), INVALID_FILE_ATTRIBUTES);

  // To a free name it is a plain rename; a missing source is an error that says so.
  ASSERT_TRUE(RenameReplacing(target, dir / "moved.json"));
  EXPECT_EQ(ContentOf(dir / "moved.json"), "new");
  // The temporary name was used up by the first rename, so the source is missing here.
  auto missing = RenameReplacing(temp, target);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory)) << missing.error().Text();
}

}  // namespace
}  // namespace tarnwell::platform
