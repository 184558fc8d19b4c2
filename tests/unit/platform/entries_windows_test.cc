// Entries by path and by open folder on Windows, as the sync engine walks, renames and removes
// them: identity and times from the listing itself, renames that never replace, reparse points
// never gone through, long and non-ASCII paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "support/special_files.h"
#include "unit/platform/temp_dir_windows.h"

namespace tarnwell::platform {
namespace {

using testing::ExactPath;
using testing::MakeWindowsDirectory;
using testing::WidePathOf;
using testing::WindowsTempDir;
using testing::WriteWindowsFile;

// Sorted because a listing promises no order, so the tests can compare whole vectors of names.
std::vector<std::string> NamesOf(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// ExamineEntry reports a missing entry as a success that holds no value, so both layers are
// checked. A failed examination also gives false here.
bool Exists(const std::string& path) {
  auto info = ExamineEntry(path);
  return info && info->has_value();
}

// The same entry is seen in three ways, from the listing, through the open folder by name and by
// its full path, and all three have to agree. The sync engine can then rely on a listing without
// asking again for each entry.
TEST(EntriesWindowsTest, ListingCarriesWhatExaminingTells) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file", "abc"));
  ASSERT_TRUE(WriteWindowsFile(dir / "\u00e9t\u00e9 \u6587\u4ef6.txt", "12345"));
  ASSERT_TRUE(MakeWindowsDirectory(dir / "folder"));
  auto folder = Directory::Open(dir.path());
  ASSERT_TRUE(folder) << folder.error().Text();
  auto entries = folder->List();
  ASSERT_TRUE(entries) << entries.error().Text();
  // std::string compares bytes as unsigned values, so the name starting with a non-ASCII character
  // (first byte 0xC3) sorts after both ASCII names.
  EXPECT_EQ(NamesOf(*entries),
            (std::vector<std::string>{"file", "folder", "\u00e9t\u00e9 \u6587\u4ef6.txt"}));
  for (const DirectoryEntry& entry : *entries) {
    // Both fields are optional and are dereferenced below, so a listing that left one out has to
    // stop the test here.
    ASSERT_TRUE(entry.info && entry.kind) << entry.name;
    const std::string path = dir / entry.name;
    auto examined = folder->Examine(entry.name);
    ASSERT_TRUE(examined) << entry.name << ": " << examined.error().Text();
    auto by_path = ExamineEntry(path);
    ASSERT_TRUE(by_path && by_path->has_value()) << entry.name;
    // `**by_path` unwraps the result first and then the optional inside it. The pointers stay
    // valid because all three sources live until the end of this round of the loop.
    const FileInfo* seen[] = {&*entry.info, &*examined, &**by_path};
    for (const FileInfo* info : seen) {
      EXPECT_EQ(info->kind, *entry.kind) << entry.name;
      // The identity built from the listing's device and index has to equal the one FileIdentity
      // gets by opening the path, or a stored identity could not be matched against a later
      // listing.
      EXPECT_EQ(FormatFileIdentity(info->device, info->index), *FileIdentity(path)) << entry.name;
      EXPECT_EQ(info->modified_ns, entry.info->modified_ns) << entry.name;
      ASSERT_TRUE(info->birth_ns) << entry.name;
      EXPECT_EQ(*info->birth_ns, *entry.info->birth_ns) << entry.name;
      EXPECT_EQ(info->size, entry.info->size) << entry.name;
    }
  }
  EXPECT_EQ((*ExamineEntry(dir / "file"))->size, 3);
  auto listed = ListDirectory(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(NamesOf(*listed), NamesOf(*entries));
}

// Absence is an ordinary answer when examining an entry, but an error when opening a folder.
TEST(EntriesWindowsTest, MissingEntriesAndWhatIsNoFolder) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  auto missing = ExamineEntry(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A missing parent folder gives the same empty answer as a missing last part. Windows has
  // separate error codes for the two cases.
  auto below_missing = ExamineEntry(dir / "missing\\inside");
  ASSERT_TRUE(below_missing);
  EXPECT_FALSE(below_missing->has_value());
  EXPECT_TRUE(Directory::Open(dir / "missing").error().Is(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(Directory::Open(dir / "file").error().Is(std::errc::not_a_directory));
  EXPECT_TRUE(ListDirectory(dir / "file").error().Is(std::errc::not_a_directory));
}

// The rename has to refuse both kinds of target, with one error code that callers can test for.
TEST(EntriesWindowsTest, RenameNeverReplacesAFileOrAFolder) {
  WindowsTempDir dir;
  ASSERT_TRUE(WriteWindowsFile(dir / "from", "new"));
  ASSERT_TRUE(WriteWindowsFile(dir / "file", "kept"));
  ASSERT_TRUE(MakeWindowsDirectory(dir / "folder"));
  for (const std::string& to : {dir / "file", dir / "folder"}) {
    auto renamed = RenameNoReplace(dir / "from", to);
    ASSERT_FALSE(renamed) << to;
    EXPECT_TRUE(renamed.error().Is(std::errc::file_exists)) << renamed.error().Text();
  }
  // Four bytes is still "kept"; had "new" taken its place, the size would be 3.
  EXPECT_EQ((*ExamineEntry(dir / "file"))->size, 4);
  ASSERT_TRUE(RenameNoReplace(dir / "from", dir / "moved"));
  EXPECT_FALSE(Exists(dir / "from"));
  // Three bytes shows that "new" arrived, and that the two refused renames left the source whole.
  EXPECT_EQ((*ExamineEntry(dir / "moved"))->size, 3);
  // The source went away with the rename above, so this reports a missing file rather than a
  // conflict.
  EXPECT_TRUE(RenameNoReplace(dir / "from", dir / "again")
                  .error()
                  .Is(std::errc::no_such_file_or_directory));
  // A folder moves with what it holds.
  ASSERT_TRUE(WriteWindowsFile(dir / "folder\\inner"));
  ASSERT_TRUE(RenameNoReplace(dir / "folder", dir / "renamed"));
  EXPECT_TRUE(Exists(dir / "renamed\\inner"));
}

// An existing folder is not taken as success, so a caller that gets success knows that it made the
// folder itself.
TEST(EntriesWindowsTest, MakeDirectoryRefusesAnExistingEntry) {
  WindowsTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir / "folder"));
  EXPECT_EQ((*ExamineEntry(dir / "folder"))->kind, FileInfo::Kind::kDirectory);
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  for (const std::string& path : {dir / "folder", dir / "file"}) {
    auto again = MakeDirectory(path);
    ASSERT_FALSE(again) << path;
    EXPECT_TRUE(again.error().Is(std::errc::file_exists)) << again.error().Text();
  }
}

// RemoveTree has to work at every depth and also when the path names a single file or nothing at
// all.
TEST(EntriesWindowsTest, RemoveTreeRemovesFoldersFilesAndReadOnlyFiles) {
  WindowsTempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_TRUE(MakeWindowsDirectory(tree));
  ASSERT_TRUE(MakeWindowsDirectory(tree + "\\a"));
  ASSERT_TRUE(WriteWindowsFile(tree + "\\a\\f"));
  ASSERT_TRUE(WriteWindowsFile(tree + "\\read-only"));
  auto wide = windows::WidePath(tree + "\\read-only");
  // Windows refuses an ordinary delete of a file with this attribute, so the tree can only go if
  // RemoveTree deals with it.
  ASSERT_TRUE(SetFileAttributesW(wide->c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(RemoveTree(tree)) << RemoveTree(tree).error().Text();
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(RemoveTree(tree));  // nothing there
  ASSERT_TRUE(WriteWindowsFile(dir / "single"));
  ASSERT_TRUE(RemoveTree(dir / "single"));
  EXPECT_FALSE(Exists(dir / "single"));
}

// A link is reported as a link wherever it is met. Opening through it is refused, and removing it
// leaves its target alone.
TEST(EntriesWindowsTest, LinksAndJunctionsAreEntriesNeverGoneThrough) {
  WindowsTempDir dir;
  ASSERT_TRUE(MakeWindowsDirectory(dir / "target"));
  ASSERT_TRUE(WriteWindowsFile(dir / "target\\keep"));
  ASSERT_TRUE(WriteWindowsFile(dir / "file"));
  // Windows may refuse to make links without the right privilege, and that says nothing about the
  // code under test, so the test is skipped. The last argument is true where the target is a
  // folder.
  if (!testing::MakeLink(dir / "link", dir / "target", true) ||
      !testing::MakeLink(dir / "file-link", dir / "file", false)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  auto folder = Directory::Open(dir.path());
  ASSERT_TRUE(folder);
  auto entries = folder->List();
  ASSERT_TRUE(entries);
  for (const DirectoryEntry& entry : *entries) {
    // Matches "link" and "file-link", but neither "target" nor "file", which keep their own kinds.
    if (entry.name.find("link") != std::string::npos) {
      EXPECT_EQ(*entry.kind, FileInfo::Kind::kLink) << entry.name;
    }
  }
  // The target is a folder, so kDirectory here would mean that the link had been followed.
  EXPECT_EQ((*ExamineEntry(dir / "link"))->kind, FileInfo::Kind::kLink);
  // A folder link opened as a child, a folder link listed by path and a file link opened without
  // following all give the same error, so callers need one check for them.
  EXPECT_TRUE(folder->OpenChild("link").error().Is(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(ListDirectory(dir / "link").error().Is(std::errc::too_many_symbolic_link_levels));
  EXPECT_TRUE(
      File::OpenNoFollow(dir / "file-link").error().Is(std::errc::too_many_symbolic_link_levels));
  // Removing a tree that holds a junction removes the junction, never what it points at.
  ASSERT_TRUE(MakeWindowsDirectory(dir / "tree"));
  // Placed inside the tree, so the removal comes upon the link during its walk; "link" below is
  // given to RemoveTree directly.
  ASSERT_TRUE(testing::MakeLink(dir / "tree\\inner-link", dir / "target", true));
  ASSERT_TRUE(RemoveTree(dir / "tree"));
  ASSERT_TRUE(RemoveTree(dir / "link"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_FALSE(Exists(dir / "link"));
  // The file behind both links is the real check: a walk that went through either of them would
  // have deleted it.
  EXPECT_TRUE(Exists(dir / "target\\keep"));
}

TEST(EntriesWindowsTest, PathsBeyondTheClassicLimit) {
  WindowsTempDir dir;
  std::string path = dir.path();
  // Each round adds 41 characters, a separator and 40 letters, so the path ends between 300 and
  // 340 characters, past the classic limit of 260. Only one level is missing each time, which is
  // all that a MakeDirectory call has to make.
  while (path.size() < 300) {
    path += "\\" + std::string(40, 'd');
    ASSERT_TRUE(MakeDirectory(path)) << path.size();
  }
  ASSERT_TRUE(WriteWindowsFile(path + "\\file", "abc"));
  auto listed = ListDirectory(path);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(NamesOf(*listed), std::vector<std::string>{"file"});
  EXPECT_EQ((*ExamineEntry(path + "\\file"))->size, 3);
  // Both the old and the new name are beyond the limit, so each of them needs the long form.
  ASSERT_TRUE(RenameNoReplace(path + "\\file", path + "\\moved"));
  {
    auto file = File::OpenNoFollow(path + "\\moved");
    ASSERT_TRUE(file) << file.error().Text();
  }
  // Closed first: a file deleted while open keeps its name, and its folder, until it closes.
  auto removed = RemoveTree(dir.path() + "\\" + std::string(40, 'd'));
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(Exists(path));
}

// Names the system's path rules would alter: a device name (with an extension too), a trailing
// period or space. Made by their exact paths, as another program can make them (or another
// system, through a share), they are examined, read, renamed and removed by plain paths, as
// named, also through a path with "/" and "." parts.
TEST(EntriesWindowsTest, NamesThePathRulesWouldAlterAreReachedAsNamed) {
  WindowsTempDir dir;
  const std::string tree = dir / "tree";
  ASSERT_TRUE(MakeDirectory(tree));
  struct Case {
    std::string name;
    bool folder;
  } cases[] = {{"CON.txt", false}, {"nul", false},    {"com1.tar.gz", false},
               {"notes.", false},  {"trail ", false}, {"AUX", true}};
  // Every round puts its entry back under its first name, so the tree holds all six when
  // RemoveTree meets them at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree + "\\" + c.name;
    // A file's content is its own name, so the read further down can tell that it opened the right
    // one.
    ASSERT_TRUE(c.folder ? MakeWindowsDirectory(ExactPath(path))
                         : WriteWindowsFile(ExactPath(path), c.name));
    // Opened afresh in each round, after the entry was made, so that the listing includes it.
    auto folder = Directory::Open(tree);
    ASSERT_TRUE(folder) << folder.error().Text();
    auto entries = folder->List();
    ASSERT_TRUE(entries) << entries.error().Text();
    // The comparison is exact, so a listing that dropped the trailing period of "notes." would not
    // be found.
    auto listed = std::find_if(entries->begin(), entries->end(),
                               [&](const DirectoryEntry& entry) { return entry.name == c.name; });
    ASSERT_NE(listed, entries->end());
    const FileInfo::Kind kind = c.folder ? FileInfo::Kind::kDirectory : FileInfo::Kind::kRegular;
    // The second spelling mixes "/" and a "." part into the path. Cleaning these away must not
    // touch the last name.
    for (const std::string& way : {path, dir.path() + "/tree/./" + c.name}) {
      auto info = LinkInfo(way);
      ASSERT_TRUE(info) << way << ": " << info.error().Text();
      EXPECT_EQ(info->kind, kind) << way;
      // The same index proves that both spellings reach this very entry, not a device or a
      // neighbour with an altered name.
      EXPECT_EQ(info->index, listed->info->index) << way;
    }
    auto examined = folder->Examine(c.name);
    ASSERT_TRUE(examined) << examined.error().Text();
    EXPECT_EQ(examined->index, listed->info->index);
    auto identity = FileIdentity(path);
    ASSERT_TRUE(identity) << identity.error().Text();
    EXPECT_EQ(*identity, FormatFileIdentity(listed->info->device, listed->info->index));
    if (c.folder) {
      auto inside = ListDirectory(path);
      ASSERT_TRUE(inside) << inside.error().Text();
      EXPECT_TRUE(inside->empty());
    } else {
      auto file = File::OpenNoFollow(path);
      ASSERT_TRUE(file) << file.error().Text();
      // Longer than any of the names, so one read takes the whole content. ReadAt gives the number
      // of bytes read, and only that much is compared.
      std::string content(64, '\0');
      auto read = file->ReadAt(0, content.data(), content.size());
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(content.substr(0, *read), c.name);
    }
    // To another name the rules would alter, and back.
    const std::string renamed = path + ".";
    // "notes." becomes "notes.." and "trail " becomes "trail .", so the new name needs the same
    // exact treatment as the old one.
    auto moved = RenameNoReplace(path, renamed);
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(renamed));
    ASSERT_TRUE(RenameNoReplace(renamed, path));
  }
  auto removed = RemoveTree(tree);
  ASSERT_TRUE(removed) << removed.error().Text();
  // Asks the system directly with the exact path, so the answer does not depend on the code under
  // test.
  EXPECT_EQ(GetFileAttributesW(WidePathOf(ExactPath(tree)).c_str()), INVALID_FILE_ATTRIBUTES);
}

// Names are compared without case: any spelling finds the entry, and the spelling on disk is
// the folder's, in a folder and file name, a long path and a non-ASCII name alike.
TEST(EntriesWindowsTest, SpellingOnDiskIsTheFoldersSpelling) {
  WindowsTempDir dir;
  // 250 letters stay within the 255 that one name may have, yet with "\Report.TXT" added the path
  // is past 260 characters.
  const std::string deep = dir / std::string(250, 'D');
  ASSERT_TRUE(MakeDirectory(deep));
  ASSERT_TRUE(WriteWindowsFile(deep + "\\Report.TXT"));
  // Only the first letter is a capital on disk. Asking with both accented letters as capitals
  // needs a comparison without case beyond ASCII.
  ASSERT_TRUE(WriteWindowsFile(dir / "\u00c9t\u00e9.txt"));
  struct Case {
    std::string asked, spelled;
  } cases[] = {{deep + "\\report.txt", "Report.TXT"},
               {deep + "\\Report.TXT", "Report.TXT"},
               {dir / std::string(250, 'd'), std::string(250, 'D')},
               {dir / "\u00c9T\u00c9.TXT", "\u00c9t\u00e9.txt"}};
  for (const Case& c : cases) {
    // Checked first because SpellingOnDisk falls back to the name asked for when nothing is there,
    // which would hide a failed lookup.
    ASSERT_TRUE(Exists(c.asked)) << c.asked;
    EXPECT_EQ(SpellingOnDisk(c.asked), c.spelled) << c.asked;
  }
  // Nothing there: the name asked for.
  EXPECT_EQ(SpellingOnDisk(dir / "Missing.txt"), "Missing.txt");
}

// Both separators count, also mixed in one path: in "a/b\c" the last one is the backslash, which
// leaves "c". A path without any is the name itself.
TEST(EntriesWindowsTest, NameOfEachPathForm) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"C:\\a\\b.txt", "b.txt"}, {"C:/a/b.txt", "b.txt"}, {"a/b\\c", "c"}, {"b.txt", "b.txt"}};
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace tarnwell::platform
