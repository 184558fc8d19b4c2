// Open files, entry information, hard links and removal on Linux, as the remote layer's uploads
// and downloads use them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "unit/app/temp_dir.h"
#include "unit/platform/read_all.h"

namespace tarnwell::platform {
namespace {

using tarnwell::testing::ReadFile;
using tarnwell::testing::TempDir;
using tarnwell::testing::WriteFile;

// A file in the root gives "/" and not an empty string, and a bare name gives ".", so the result
// can always be opened as a folder.
TEST(OpenFileLinuxTest, DirectoryOfEachPathForm) {
  struct Case {
    std::string path, directory;
  } cases[] = {{"/a/b.txt", "/a"}, {"/b.txt", "/"}, {"b.txt", "."}, {"a/b/c", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
}

TEST(OpenFileLinuxTest, EntryKindsTimesAndMissingEntries) {
  TempDir dir;
  const std::string file = dir.path() + "/f";
  WriteFile(file, "12345");
  // The access time is left alone and only the modification time is set. 1600000000 seconds and
  // 123456789 nanoseconds make the single number 1600000000123456789 expected below, which would
  // show any rounding.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/l").c_str()), 0);
  auto info = LinkInfo(file);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->kind, FileInfo::Kind::kRegular);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->modified_ns, 1600000000123456789);
  // Describes the link itself, although its target is a regular file.
  EXPECT_EQ(LinkInfo(dir.path() + "/l")->kind, FileInfo::Kind::kLink);
  EXPECT_EQ(LinkInfo(dir.path())->kind, FileInfo::Kind::kDirectory);
  // Opening follows the link; the open file is what it points to.
  auto opened = File::OpenForReading(dir.path() + "/l");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Info()->kind, FileInfo::Kind::kRegular);
  EXPECT_EQ(ReadAll(*opened), "12345");
  char buffer[8];
  // From offset 3 of five bytes only two are left, so a short count is a success. At offset 5, the
  // end, the count is 0 and still no error.
  EXPECT_EQ(opened->ReadAt(3, buffer, sizeof buffer).value(), 2u);
  EXPECT_EQ(opened->ReadAt(5, buffer, sizeof buffer).value(), 0u);

  const std::string missing = dir.path() + "/none";
  EXPECT_TRUE(LinkInfo(missing).error().Is(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(File::OpenForReading(missing).error().Is(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(RemoveFile(missing).error().Is(std::errc::no_such_file_or_directory));
}

// Content is written first and given its final name by a hard link, which fails if the name is
// taken. That is how a download appears whole and never overwrites a file.
TEST(OpenFileLinuxTest, NewContentIsPlacedWithoutEverReplacing) {
  TempDir dir;
  const std::string taken = dir.path() + "/taken";
  WriteFile(taken, "mine");

  // Named: exclusive, this user's only, linked and then unnamed.
  const std::string temp = dir.path() + "/.tarnwell-1.part";
  auto named = File::CreateExclusive(temp);
  ASSERT_TRUE(named) << named.error().Text();
  // A second creation under the same name is refused, so two writers cannot share one temporary
  // file.
  EXPECT_TRUE(File::CreateExclusive(temp).error().Is(std::errc::file_exists));
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(named->WriteAll("hello", 5));
  ASSERT_TRUE(named->Flush());
  ASSERT_TRUE(named->Close());
  EXPECT_TRUE(HardLink(temp, taken).error().Is(std::errc::file_exists));
  ASSERT_TRUE(HardLink(temp, dir.path() + "/named.txt"));
  // Removes just one of the file's two names; the content stays reachable as "named.txt".
  ASSERT_TRUE(RemoveFile(temp));
  EXPECT_EQ(ReadFile(dir.path() + "/named.txt"), "hello");

  // Unnamed, where the file system has them: no name shows until it is linked.
  auto unnamed = File::CreateUnnamed(dir.path());
  // Not every file system supports unnamed files. The checks of the named way have already run by
  // this point.
  if (!unnamed) GTEST_SKIP() << "no unnamed files here: " << unnamed.error().Text();
  ASSERT_TRUE(unnamed->WriteAll("world", 5));
  // The refused link leaves the open file usable, so the next line can still place it under a free
  // name.
  EXPECT_TRUE(unnamed->LinkAs(taken).error().Is(std::errc::file_exists));
  // Has to come before Close: a file without a name is gone once its last descriptor closes.
  ASSERT_TRUE(unnamed->LinkAs(dir.path() + "/unnamed.txt"));
  ASSERT_TRUE(unnamed->Close());
  EXPECT_EQ(ReadFile(dir.path() + "/unnamed.txt"), "world");
  EXPECT_EQ(ReadFile(taken), "mine");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Neither the temporary name nor any trace of the refused links is left in the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"named.txt", "taken", "unnamed.txt"}));
}

TEST(OpenFileLinuxTest, AnAppendStreamIsOwnerOnlyAndWritesAtTheEnd) {
  TempDir dir;
  const std::string fresh = dir.path() + "/new.log";
  const std::string existing = dir.path() + "/old.log";
  WriteFile(existing, "kept\n");
  // Starts out readable by others, so the check for 0600 below shows that opening narrows an
  // existing file too.
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  // With no mask in force, the mode of the new file comes from the code alone. The mask belongs to
  // the whole process and is put back after the loop.
  const mode_t old_mask = ::umask(0);
  for (const std::string& path : {fresh, existing}) {
    SCOPED_TRACE(path);
    auto stream = OpenAppendStream(path);
    ASSERT_TRUE(stream) << stream.error().Text();
    // In append mode each write goes to the end whatever the position, so seeking to the start
    // must not let "line" overwrite "kept".
    std::fseek(*stream, 0, SEEK_SET);
    std::fputs("line\n", *stream);
    // fclose writes out what the stream still buffers, so its result also covers the line just
    // written.
    ASSERT_EQ(std::fclose(*stream), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(old_mask);
  EXPECT_EQ(ReadFile(fresh), "line\n");
  EXPECT_EQ(ReadFile(existing), "kept\nline\n");
}

}  // namespace
}  // namespace tarnwell::platform
