// File identity from the volume serial number and file index: shared by hard links, new for a
// file made again under the same name, and a link's own rather than its target's.
#include <gtest/gtest.h>

#include "platform/file_identity.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::MakeWindowsDirectory;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

std::string IdentityOf(const std::string& path) {
  auto identity = FileIdentity(path);
  EXPECT_TRUE(identity) << path << ": " << identity.error().Text();
  return identity.value_or("<none>");
}

TEST(FileIdentityWindowsTest, HardLinksShareItAndARecreatedFileHasItsOwn) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "a"));
  ASSERT_TRUE(CreateHardLinkW(testing::WidePathOf(dir / "b").c_str(),
                              testing::WidePathOf(dir / "a").c_str(), nullptr));
  ASSERT_TRUE(WriteWindowsFile(dir / "other"));
  const std::string first = IdentityOf(dir / "a");
  EXPECT_EQ(IdentityOf(dir / "b"), first);
  EXPECT_NE(IdentityOf(dir / "other"), first);
  // "<volume>:<high index>:<low index>", all decimal.
  EXPECT_EQ(std::count(first.begin(), first.end(), ':'), 2) << first;

  // b keeps the old file alive, so its index cannot be handed out again.
  ASSERT_TRUE(DeleteFileW(testing::WidePathOf(dir / "a").c_str()));
  ASSERT_TRUE(WriteWindowsFile(dir / "a"));
  EXPECT_NE(IdentityOf(dir / "a"), first);
  EXPECT_EQ(IdentityOf(dir / "b"), first);
}

TEST(FileIdentityWindowsTest, DirectoriesAndLongAndNonAsciiPathsHaveOne) {
  WindowsTempDir dir;
  // Deeper than the classic 260-character limit, with names outside ASCII.
  std::string deep = dir.path();
  while (deep.size() < 400) {
    deep += "\\Ordner-\u00e4\u00f6\u00fc-\u6587\u4ef6-0123456789";
    ASSERT_TRUE(MakeWindowsDirectory(deep)) << deep;
  }
  ASSERT_TRUE(WriteWindowsFile(deep + "\\stra\u00dfe.txt"));
  const std::string folder = IdentityOf(deep);
  const std::string file = IdentityOf(deep + "\\stra\u00dfe.txt");
  EXPECT_NE(folder, file);
  // The same entry through "/" separators.
  std::string slashed = deep;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(IdentityOf(slashed), folder);
}

TEST(FileIdentityWindowsTest, ALinkIsIdentifiedAsItself) {
  WindowsTempDir dir;
  ASSERT_TRUE(MakeWindowsDirectory(dir / "target"));
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  if (!testing::MakeLink(dir / "link", dir / "target", true) ||
      !testing::MakeLink(dir / "file-link", dir / "file", false)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  EXPECT_NE(IdentityOf(dir / "link"), IdentityOf(dir / "target"));
  EXPECT_NE(IdentityOf(dir / "file-link"), IdentityOf(dir / "file"));
}

TEST(FileIdentityWindowsTest, FailuresSayWhatFailed) {
  WindowsTempDir dir;
  struct Case {
    const char* name;
    std::string path;
    std::errc code;
  } cases[] = {
      {"missing file", dir / "missing", std::errc::no_such_file_or_directory},
      {"missing folder", dir / "missing\\file", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = FileIdentity(c.path);
    ASSERT_FALSE(identity);
    EXPECT_TRUE(identity.error().Is(c.code)) << identity.error().Text();
    EXPECT_TRUE(identity.error().Text().starts_with("open file identity: "))
        << identity.error().Text();
  }
  auto invalid = FileIdentity(dir.path() + "\\bad\xff");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(std::errc::illegal_byte_sequence)) << invalid.error().Text();
}

}  // namespace
}  // namespace tarnwell::platform
