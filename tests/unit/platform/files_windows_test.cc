// Folders made for this user only, and absolute paths, on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/support_windows.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::WidePathOf;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

// INVALID_FILE_ATTRIBUTES has every bit set, so the folder bit alone would make a missing path
// look like a folder. It has to be ruled out first.
bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(WidePathOf(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The cases run in order in one folder: the second finds "a\b" already made by the first and only
// has to add "d".
TEST(FilesWindowsTest, MakesEveryMissingFolderAndLeavesExistingOnes) {
  WindowsTempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::string made;
  } cases[] = {
      {"nested", dir / "a\\b\\c", dir / "a\\b\\c"},
      {"existing and below it", dir / "a\\b\\d", dir / "a\\b\\d"},
      {"forward slashes, doubled and trailing", dir.path() + "/e//f/", dir / "e\\f"},
      {"names outside ASCII", dir / "\u00c4rger\\\u6587\u4ef6", dir / "\u00c4rger\\\u6587\u4ef6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = MakePrivateDirectories(c.path);
    ASSERT_TRUE(made) << made.error().Text();
    // `made` is the plain form of the path, so "/e//f/" is looked for as "e\f", the folder it
    // should have led to.
    EXPECT_TRUE(IsFolder(c.made));
  }
  // With nothing left to make, the call still succeeds.
  EXPECT_TRUE(MakePrivateDirectories(dir.path()));
}

TEST(FilesWindowsTest, AFileInTheWayIsNotAFolder) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  // The file stands where a parent folder is needed, so the failure comes before "below" is
  // reached.
  auto made = MakePrivateDirectories(dir / "file\\below");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(std::errc::not_a_directory)) << made.error().Text();
  // The message names the part that was in the way, "file", and not the whole path asked for.
  EXPECT_TRUE(made.error().Text().starts_with("mkdir " + dir / "file: ")) << made.error().Text();
}

TEST(FilesWindowsTest, AbsolutePathsAreNormal) {
  WindowsTempDir dir;
  // Relative paths are resolved against the working folder, which belongs to the whole process, so
  // it is set to a known place first.
  ASSERT_TRUE(SetCurrentDirectoryW(WidePathOf(dir.path()).c_str()));
  const std::string drive = dir.path().substr(0, 2);  // "C:", whose working folder is `dir`
  struct Case {
    std::string path;
    std::string absolute;
  } cases[] = {
      {"state.db", dir / "state.db"},
      {"a/./b/../c.db", dir / "a\\c.db"},
      {dir / "x\\", dir / "x"},
      {"C:\\", "C:\\"},
      {"\\", drive + "\\"},
      {drive, dir.path()},
      // Names the system's rules would alter stay as they are.
      {"notes.", dir / "notes."},
      {"CON.txt", dir / "CON.txt"},
      {"a\\trail \\..\\b. ", dir / "a\\b. "},
      {dir / "sub\\.\\nul", dir / "sub\\nul"},
  };
  // In "a/./b/../c.db" the "." is dropped and ".." takes "b" away, which leaves "a\c.db". In the
  // same way ".." removes "trail " whole, with its space, while "b. " keeps its ending.
  for (const auto& c : cases) {
    auto absolute = AbsolutePath(c.path);
    ASSERT_TRUE(absolute) << c.path << ": " << absolute.error().Text();
    EXPECT_EQ(*absolute, c.absolute) << c.path;
  }
  // Windows does not remove a folder that is a process's working folder, so the test leaves it
  // before `dir` goes.
  SetCurrentDirectoryW(L"C:\\");
}

// Drive and share paths go to the system cleaned and in their exact form, whatever their
// length; other forms as they are.
TEST(FilesWindowsTest, PathsForACall) {
  // After the "\\?\" prefix the system no longer resolves "/", "." or "..", so these have to be
  // worked out beforehand. A ".." stops at the root: "\\server\share\a\..\..\b" uses up "a" with
  // the first one, and the second cannot climb above the share.
  struct Case {
    std::string path;
    std::wstring wide;
  } cases[] = {
      {"C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {"c:/a//b/", L"\\\\?\\c:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {"C:\\..\\a", L"\\\\?\\C:\\a"},
      {"C:\\", L"\\\\?\\C:\\"},
      {"C:\\a\\..", L"\\\\?\\C:\\"},
      {"C:\\sync\\CON.txt", L"\\\\?\\C:\\sync\\CON.txt"},
      {"C:\\sync\\notes.\\trail ", L"\\\\?\\C:\\sync\\notes.\\trail "},
      {"C:\\sync\\...", L"\\\\?\\C:\\sync\\..."},
      {"\\\\server\\share\\a\\..\\..\\b", L"\\\\?\\UNC\\server\\share\\b"},
      {"//server/share", L"\\\\?\\UNC\\server\\share\\"},
      {"\u00e9t\u00e9/a", L"\u00e9t\u00e9\\a"},
      {"C:relative", L"C:relative"},
      {"\\rooted", L"\\rooted"},
      {"\\\\?\\C:\\a\\..\\b.", L"\\\\?\\C:\\a\\..\\b."},
      {"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
  };
  for (const auto& c : cases) {
    auto wide = windows::WidePath(c.path);
    ASSERT_TRUE(wide) << c.path << ": " << wide.error().Text();
    EXPECT_EQ(*wide, c.wide) << c.path;
  }
  // Starts at 2 characters and grows by 41 a round, so ten rounds give 412. The result is cleaned
  // and prefixed just as the short paths are.
  std::string long_path = "C:";
  while (long_path.size() < 400) long_path += "\\" + std::string(40, 'd');
  EXPECT_EQ(*windows::WidePath(long_path + "\\.\\x"),
            L"\\\\?\\" + *windows::Wide(long_path + "\\x"));
  // The byte 0xFF never occurs in well-formed UTF-8, so the path is refused rather than turned
  // into some other name.
  auto invalid = windows::WidePath("C:\\\xff");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(std::errc::illegal_byte_sequence)) << invalid.error().Text();
}

}  // namespace
}  // namespace tarnwell::platform
