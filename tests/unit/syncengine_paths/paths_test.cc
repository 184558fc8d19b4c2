// Relative sync paths, absolute paths and the ancestor check.
#include "syncengine/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "support/temp_folder.h"

namespace tarnwell::syncengine {
namespace {

namespace fs = std::filesystem;

// A row for the table-driven tests of Absolute, parentPath and cleanPath. One output field serves
// success and failure, so a table can mix both and still compare exact text.
struct PathCase {
  std::string input;
  std::string output;  // result, or the error text
};

TEST(JoinTest, BuildsPathsWithinTheLengthLimit) {
  // An empty parent stands for the sync root, so no leading slash may appear.
  EXPECT_EQ(*Join("", "a"), "a");
  EXPECT_EQ(*Join("a/b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "b.").error().Text(),
            "file name exceeds Windows component limit or has a trailing space or period");

  const std::string parent(200, 'p');
  // The separator counts too: 200 + 1 + 39 = 240 is accepted, and one more character is refused.
  EXPECT_TRUE(Join(parent, std::string(39, 'n')).has_value());  // 240 units
  EXPECT_EQ(Join(parent, std::string(40, 'n')).error().Text(),
            "sync path exceeds the conservative Windows path limit");
  // A character outside the BMP counts twice: 200 + 1 + 2 * 20 = 241.
  std::string wide;
  // Each character is four UTF-8 bytes but two UTF-16 units, so the 20 of them add 40 units, not
  // 80.
  for (int i = 0; i < 20; ++i) wide += "\xf0\x9f\x98\x80";
  EXPECT_FALSE(Join(parent, wide).has_value());
  // With a parent of 199 the sum is 199 + 1 + 40 = 240 and passes. Counting bytes would give 280
  // and fail, so this line pins the unit of the limit.
  EXPECT_TRUE(Join(parent.substr(1), wide).has_value());
}

TEST(AbsoluteTest, AcceptsOnlyCleanRelativePaths) {
  // Unclean or climbing paths get the general error, while a bare "." or ".." is reported as a bad
  // component. A backslash is refused as a reserved character, so it cannot act as a separator on
  // Windows.
  const std::vector<PathCase> cases = {
      {"", "/sync/root"},
      {"a", "/sync/root/a"},
      {"docs/2024/report.xlsx", "/sync/root/docs/2024/report.xlsx"},
      {"a//b", "invalid relative sync path"},
      {"a/./b", "invalid relative sync path"},
      {"./a", "invalid relative sync path"},
      {"a/", "invalid relative sync path"},
      {"/a", "invalid relative sync path"},
      {"../a", "invalid relative sync path"},
      {"a/../b", "invalid relative sync path"},
      {"a/..", "invalid relative sync path"},
      {"..", "invalid sync path component: file name is empty, relative, or not NFC-normalized"},
      {".", "invalid sync path component: file name is empty, relative, or not NFC-normalized"},
      {"a/CON", "invalid sync path component: file name is reserved by Windows"},
      {"a:b/c", "invalid sync path component: file name contains a Windows-reserved character"},
      {"a\\..\\b", "invalid sync path component: file name contains a Windows-reserved character"},
  };
  for (const PathCase& c : cases) {
    // The root is unclean on purpose: it is cleaned to /sync/root, whereas an unclean relative
    // path is refused.
    auto result = Absolute("/sync/./root/", c.input);
    EXPECT_EQ(result ? *result : result.error().Text(), c.output) << c.input;
  }
  // Longer than the relative path limit: still placed.
  std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b');
  // The relative part is 200 + 1 + 200 = 401 units, well over the 240 that Join accepts.
  EXPECT_EQ(*Absolute("/r", deep), "/r/" + deep);
  EXPECT_EQ(*Absolute("/", "a"), "/a");
}

TEST(PathTextTest, ParentPathAndCleaning) {
  for (const PathCase& c :
       std::vector<PathCase>{{"a", ""}, {"a/b", "a"}, {"a/b/c.txt", "a/b"}, {"", ""}}) {
    EXPECT_EQ(parentPath(c.input), c.output) << c.input;
  }
  // Cleaning works on the text alone. In "a/../.." the first ".." cancels "a" and the second
  // remains, but in "/../a" it is dropped because nothing lies above "/".
  for (const PathCase& c : std::vector<PathCase>{{"", "."},
                                                 {"/", "/"},
                                                 {"a//b/./c/", "a/b/c"},
                                                 {"a/../..", ".."},
                                                 {"/../a", "/a"},
                                                 {"a/b/../../..", ".."},
                                                 {"./", "."},
                                                 {"/x/y/..", "/x"}}) {
    EXPECT_EQ(cleanPath(c.input), c.output) << c.input;
  }
}

// Runs SafeParents against a real folder tree. "outside" is a sibling of the root, so a link to it
// leads to a real directory beyond the sync scope.
class SafeParentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_.fs() / "root";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(base_.fs() / "outside");
    std::ofstream(root_ / "file") << "x";
  }
  // The links of the cases that need them; false where the system cannot make links.
  bool MakeLinks() {
    return tarnwell::testing::MakeSymlink(base_.fs() / "outside", root_ / "link", true) &&
           tarnwell::testing::MakeSymlink(root_, base_.fs() / "root-link", true);
  }
  std::string Check(const fs::path& root, std::string_view relative) {
    auto result = SafeParents(tarnwell::testing::Utf8Of(root), relative);
    return result ? "ok" : result.error().Text();
  }
  // The failure's context, and whether it is the system's "no such file".
  std::string CheckMissing(const fs::path& root, std::string_view relative) {
    // The system's wording after the first colon varies by platform, so only the context before it
    // is kept and the cause is compared as an error code.
    auto result = SafeParents(tarnwell::testing::Utf8Of(root), relative);
    if (result) return "ok";
    const std::string text = result.error().Text();
    const bool missing = result.error().Is(std::errc::no_such_file_or_directory);
    return text.substr(0, text.find(':')) + (missing ? ": missing" : ": other");
  }

  tarnwell::testing::TempFolder base_{"paths"};
  fs::path root_;
};

TEST_F(SafeParentsTest, EveryAncestorMustBeARealDirectory) {
  // Only the ancestors "a" and "a/b" must exist; new.txt itself need not.
  EXPECT_EQ(Check(root_, "a/b/new.txt"), "ok");
  EXPECT_EQ(Check(root_, "a/b"), "ok");
  EXPECT_EQ(Check(root_, "target-missing"), "ok");
  EXPECT_EQ(Check(root_, ""), "ok");
  // An ancestor that exists as a file gets a different error from one that is absent, as the next
  // check shows.
  EXPECT_EQ(Check(root_, "file/x"), "sync parent is not a real directory");
  EXPECT_EQ(CheckMissing(root_, "a/missing/x"), "stat sync parent: missing");
}

TEST_F(SafeParentsTest, ALinkIsNoDirectory) {
  if (!MakeLinks()) GTEST_SKIP() << "this system cannot make links";
  EXPECT_EQ(Check(root_, "link"), "ok");  // the target itself is not examined
  EXPECT_EQ(Check(root_, "link/escape.txt"), "sync parent is not a real directory");
  // Going through ".." does not hide the link, which is still the parent of x.
  EXPECT_EQ(Check(root_, "a/../link/x"), "sync parent is not a real directory");
}

TEST_F(SafeParentsTest, TheRootItselfMustBeARealDirectory) {
  EXPECT_EQ(Check(root_ / "file", "x"), "sync root is no longer a real directory");
  EXPECT_EQ(CheckMissing(base_.fs() / "gone", "x"), "stat sync root: missing");
}

TEST_F(SafeParentsTest, ARootThatIsALinkIsRefused) {
  if (!MakeLinks()) GTEST_SKIP() << "this system cannot make links";
  EXPECT_EQ(Check(base_.fs() / "root-link", "a/x"), "sync root is no longer a real directory");
  // On POSIX systems a trailing slash makes even lstat follow the link, so the root must be
  // refused in this spelling too.
  EXPECT_EQ(
      Check(tarnwell::testing::Utf8Path(tarnwell::testing::Utf8Of(base_.fs() / "root-link") + "/"),
            "a/x"),
      "sync root is no longer a real directory");
}

}  // namespace
}  // namespace tarnwell::syncengine
