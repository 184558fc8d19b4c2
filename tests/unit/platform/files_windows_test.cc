// Folders made for this user only, and absolute paths, on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::WidePathOf;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

bool IsFolder(const std::string& path) {
  DWORD attributes = GetFileAttributesW(WidePathOf(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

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
    EXPECT_TRUE(IsFolder(c.made));
  }
  EXPECT_TRUE(MakePrivateDirectories(dir.path()));
}

TEST(FilesWindowsTest, AFileInTheWayIsNotAFolder) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  auto made = MakePrivateDirectories(dir / "file\\below");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(std::errc::not_a_directory)) << made.error().Text();
  EXPECT_TRUE(made.error().Text().starts_with("mkdir " + dir / "file: ")) << made.error().Text();
}

TEST(FilesWindowsTest, AbsolutePathsAreNormal) {
  WindowsTempDir dir;
  ASSERT_TRUE(SetCurrentDirectoryW(WidePathOf(dir.path()).c_str()));
  struct Case {
    std::string path;
    std::string absolute;
  } cases[] = {
      {"state.db", dir / "state.db"},
      {"a/./b/../c.db", dir / "a\\c.db"},
      {dir / "x\\", dir / "x"},
      {"C:\\", "C:\\"},
  };
  for (const auto& c : cases) {
    auto absolute = AbsolutePath(c.path);
    ASSERT_TRUE(absolute) << c.path << ": " << absolute.error().Text();
    EXPECT_EQ(*absolute, c.absolute) << c.path;
  }
  SetCurrentDirectoryW(L"C:\\");
}

}  // namespace
}  // namespace tarnwell::platform
