// Entries by path and by open folder on Linux, as the sync engine walks, renames and removes them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "unit/app/temp_dir.h"

namespace tarnwell::platform {
namespace {

using tarnwell::testing::ReadFile;
using tarnwell::testing::TempDir;
using tarnwell::testing::WriteFile;
namespace fs = std::filesystem;

// Builds small trees of files, folders, links and pipes and checks how the entry functions treat
// each of them. The same entries are looked at by path and through an open Directory, and the
// answers must agree in kind and identity. Links run through nearly all of it: they are reported,
// listed and removed as themselves and not followed to their targets. Names are sorted here
// because a folder is listed in no fixed order.
std::vector<std::string> NamesOf(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EntriesLinuxTest, ExamineTellsKindsIdentityAndBirthAndNothingForAMissingEntry) {
  TempDir dir;
  const std::string file = dir.path() + "/file";
  WriteFile(file, "abc");
  fs::create_directory(dir.path() + "/folder");
  fs::create_symlink(file, dir.path() + "/link");
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    FileInfo::Kind kind;
  } cases[] = {{"file", FileInfo::Kind::kRegular},
               {"folder", FileInfo::Kind::kDirectory},
               {"link", FileInfo::Kind::kLink},
               {"pipe", FileInfo::Kind::kOther}};
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    auto info = ExamineEntry(path);
    // Two layers are checked: the outer one tells whether the lookup worked, the inner one whether
    // there is an entry. A missing entry is a success with nothing inside.
    ASSERT_TRUE(info && info->has_value()) << c.name;
    EXPECT_EQ((*info)->kind, c.kind) << c.name;
    // Three ways to learn an entry's identity must agree, ExamineEntry, FileIdentity and LinkInfo;
    // otherwise one entry could be taken for two.
    EXPECT_EQ(FormatFileIdentity((*info)->device, (*info)->index), *FileIdentity(path)) << c.name;
    auto linked = LinkInfo(path);
    ASSERT_TRUE(linked) << c.name;
    EXPECT_EQ(linked->device, (*info)->device) << c.name;
    EXPECT_EQ(linked->index, (*info)->index) << c.name;
    EXPECT_EQ(linked->modified_ns, (*info)->modified_ns) << c.name;
  }
  EXPECT_EQ((*ExamineEntry(file))->size, 3);
  auto missing = ExamineEntry(dir.path() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // Another failure is no missing entry.
  auto below_file = ExamineEntry(file + "/inside");
  ASSERT_FALSE(below_file);
  EXPECT_TRUE(below_file.error().Is(std::errc::not_a_directory));
}

TEST(EntriesLinuxTest, RenameNeverReplacesAFileOrAFolder) {
  TempDir dir;
  const std::string from = dir.path() + "/from", file = dir.path() + "/file";
  WriteFile(from, "new");
  WriteFile(file, "kept");
  fs::create_directory(dir.path() + "/folder");
  // A plain rename would silently replace the existing file. Both kinds of target have to give the
  // same error, so that a caller needs only one check.
  for (const std::string& to : {file, dir.path() + "/folder"}) {
    auto renamed = RenameNoReplace(from, to);
    ASSERT_FALSE(renamed) << to;
    EXPECT_TRUE(renamed.error().Is(std::errc::file_exists)) << to;
  }
  // A refused rename leaves both sides as they were.
  EXPECT_EQ(ReadFile(file), "kept");
  EXPECT_EQ(ReadFile(from), "new");
  ASSERT_TRUE(RenameNoReplace(from, dir.path() + "/moved"));
  EXPECT_EQ(ReadFile(dir.path() + "/moved"), "new");
  // The source has been moved away by now, so this failure is about from and not about the new
  // name.
  EXPECT_TRUE(RenameNoReplace(from, dir.path() + "/again")
                  .error()
                  .Is(std::errc::no_such_file_or_directory));
}

TEST(EntriesLinuxTest, MakeDirectoryIsPrivateAndRefusesAnExistingEntry) {
  TempDir dir;
  const std::string folder = dir.path() + "/folder";
  ASSERT_TRUE(MakeDirectory(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the bits for the file type and leaves the permissions: everything for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto again = MakeDirectory(folder);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists));
}

TEST(EntriesLinuxTest, RemoveTreeRemovesLinksNeverTheirTargets) {
  TempDir dir;
  const std::string outside = dir.path() + "/outside";
  fs::create_directory(outside);
  WriteFile(outside + "/keep", "k");
  const std::string tree = dir.path() + "/tree";
  fs::create_directories(tree + "/a/b");
  WriteFile(tree + "/a/b/f", "f");
  // A removal that followed this link would delete outside/keep, which is checked below.
  fs::create_directory_symlink(outside, tree + "/a/to-outside");
  ASSERT_TRUE(RemoveTree(tree));
  // symlink_status looks at the entry itself. Plain exists would follow a link and call a dangling
  // one missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(outside + "/keep"), "k");
  // An absent tree counts as removed, so a removal can be repeated.
  EXPECT_TRUE(RemoveTree(tree));  // nothing there
  // A link given itself goes, its target stays.
  fs::create_directory_symlink(outside, dir.path() + "/link");
  ASSERT_TRUE(RemoveTree(dir.path() + "/link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() + "/link")));
  EXPECT_EQ(ReadFile(outside + "/keep"), "k");
}

TEST(EntriesLinuxTest, DirectoryListsExaminesAndOpensChildrenNeverThroughALink) {
  TempDir dir;
  fs::create_directory(dir.path() + "/sub");
  WriteFile(dir.path() + "/sub/inner", "i");
  WriteFile(dir.path() + "/file", "f");
  fs::create_directory_symlink(dir.path() + "/sub", dir.path() + "/link");

  auto listed = ListDirectory(dir.path());
  ASSERT_TRUE(listed);
  // The link appears under its own name, and "." and ".." are left out.
  EXPECT_EQ(NamesOf(*listed), (std::vector<std::string>{"file", "link", "sub"}));

  auto top = Directory::Open(dir.path());
  ASSERT_TRUE(top) << top.error().Text();
  auto entries = top->List();
  ASSERT_TRUE(entries);
  EXPECT_EQ(NamesOf(*entries), (std::vector<std::string>{"file", "link", "sub"}));
  for (const auto& entry : *entries) {
    auto info = top->Examine(entry.name);
    ASSERT_TRUE(info) << entry.name;
    // A listing may come without the kind. Where it is given, it must match what Examine finds.
    if (entry.kind) {
      EXPECT_EQ(*entry.kind, info->kind) << entry.name;
    }
    // Examine takes a name within the open folder, FileIdentity a full path; both must arrive at
    // the same entry.
    EXPECT_EQ(FormatFileIdentity(info->device, info->index),
              *FileIdentity(dir.path() + "/" + entry.name));
  }
  EXPECT_EQ(top->Examine("link")->kind, FileInfo::Kind::kLink);

  auto sub = top->OpenChild("sub");
  ASSERT_TRUE(sub) << sub.error().Text();
  // The child is listed through its own handle, so "inner" comes without the folder in front.
  EXPECT_EQ(NamesOf(*sub->List()), std::vector<std::string>{"inner"});
  EXPECT_EQ(sub->Examine("inner")->size, 1);

  auto through_link = top->OpenChild("link");
  ASSERT_FALSE(through_link);
  // Linux tells a link met with O_DIRECTORY as ENOTDIR.
  EXPECT_TRUE(through_link.error().Is(std::errc::too_many_symbolic_link_levels) ||
              through_link.error().Is(std::errc::not_a_directory))
      << through_link.error().Text();
  // The rule holds for the folder opened first as well as for children, even though this link
  // leads to a real folder.
  EXPECT_FALSE(Directory::Open(dir.path() + "/link"));
  EXPECT_TRUE(top->OpenChild("file").error().Is(std::errc::not_a_directory));
  EXPECT_TRUE(
      Directory::Open(dir.path() + "/missing").error().Is(std::errc::no_such_file_or_directory));
}

TEST(EntriesLinuxTest, OpenNoFollowRefusesALinkAndNeverWaitsOnAPipe) {
  TempDir dir;
  WriteFile(dir.path() + "/file", "abc");
  fs::create_symlink(dir.path() + "/file", dir.path() + "/link");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  auto file = File::OpenNoFollow(dir.path() + "/file");
  ASSERT_TRUE(file);
  char buffer[4];
  // The buffer has room for four bytes and the file holds three: reading past the end gives the
  // shorter count, not an error.
  EXPECT_EQ(*file->ReadAt(0, buffer, sizeof buffer), 3u);
  auto link = File::OpenNoFollow(dir.path() + "/link");
  ASSERT_FALSE(link);
  // This link leads to a readable file, so only the link itself can be the reason for the refusal.
  EXPECT_TRUE(link.error().Is(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(File::OpenNoFollow(dir.path() + "/pipe"));  // opened at once, no writer needed
}

TEST(EntriesLinuxTest, NameOfEachPathForm) {
  // The name is what follows the last "/", or the whole path if there is none. A path ending in
  // "/" therefore has an empty name, so "a/b/" gives "" and not "b".
  struct Case {
    std::string path, name;
  } cases[] = {{"/a/b.txt", "b.txt"}, {"b.txt", "b.txt"}, {"a/b/", ""}, {"/", ""}};
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace tarnwell::platform
