// Content digests and file identity of local entries, on every system.
#include "syncengine/fingerprint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/sha256.h"
#include "platform/file_identity.h"
#include "support/temp_folder.h"

namespace tarnwell::syncengine {
namespace {

namespace fs = std::filesystem;
using tarnwell::testing::MakeSymlink;
using tarnwell::testing::TempFolder;

// Folders, links and files over the size limit must all give exactly this text.
constexpr char kUnsupported[] = "local sync source is not a supported regular file";
// SHA-256 of the three bytes "abc", in lowercase hex.
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class FingerprintTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) {
    // Binary mode keeps the bytes as given on systems that translate line ends. The temporary
    // stream closes at the end of the statement, so the content is on file before the path is
    // returned.
    std::ofstream(dir_.fs() / tarnwell::testing::Utf8Path(name), std::ios::binary) << content;
    return Path(name);
  }
  // Turns a result into one comparable string, with "ok" for success, so a digest that wrongly
  // succeeds shows up as a plain mismatch.
  std::string Error(const base::Result<FileDigest>& result) {
    return result ? "ok" : result.error().Text();
  }

  TempFolder dir_{"fingerprint"};
};

TEST_F(FingerprintTest, DigestFileHashesTheWholeFile) {
  auto file = platform::File::OpenForReading(Write("abc", "abc"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*digestFile(*file), kAbcDigest);
  EXPECT_EQ(*digestFile(*file), kAbcDigest);  // from the start again, whatever was read before

  auto directory = platform::File::OpenForReading(dir_.path());
  ASSERT_TRUE(directory.has_value());
  auto failed = digestFile(*directory);
  ASSERT_FALSE(failed.has_value());
  // Only the prefix is compared, because the rest of the text comes from the system and differs
  // between platforms.
  EXPECT_TRUE(failed.error().Text().starts_with("hash local file: ")) << failed.error().Text();
}

TEST_F(FingerprintTest, StableDigestOfARegularFile) {
  // Larger than one read buffer, so the streaming loop runs several times.
  std::string content(1 << 20, 'q');
  auto digest = stableDigest(Write("big", content));
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(digest->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(digest->sha256, base::Sha256Hex(content));
  // An empty file is a regular file and gets the digest of zero bytes; it is not refused.
  EXPECT_EQ(stableDigest(Write("empty", ""))->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A name outside ASCII reaches the system as itself.
  auto named = stableDigest(Write("\u00e9t\u00e9 \u6587.txt", "abc"));
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_EQ(named->sha256, kAbcDigest);
}

TEST_F(FingerprintTest, StableDigestRefusesFoldersHugeAndMissingFiles) {
  fs::create_directory(dir_.fs() / "sub");
  const std::string huge = Write("huge", "");
  // One byte over the limit, the smallest size that must be refused. Resizing sets the length
  // without writing that much data.
  fs::resize_file(dir_.fs() / "huge", static_cast<uintmax_t>(kMaxSyncFileBytes) + 1);

  EXPECT_EQ(Error(stableDigest(Path("sub"))), kUnsupported);
  EXPECT_EQ(Error(stableDigest(huge)), kUnsupported);
  auto missing = stableDigest(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("stat local file before hash: "));
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(FingerprintTest, StableDigestRefusesALink) {
  Write("target", "abc");
  if (!MakeSymlink(dir_.fs() / "target", dir_.fs() / "link", false)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  // The target alone would digest without trouble, so the refusal shows that the link itself is
  // examined and not what it points to.
  EXPECT_EQ(Error(stableDigest(Path("link"))), kUnsupported);
}

TEST_F(FingerprintTest, StableDigestNoticesAFileThatChangedWhileRead) {
  std::string path = Write("moving", "first");
  // The hook changes the file inside the call. Appending takes it from 5 to 10 bytes, so the size
  // alone gives the change away.
  auto appended = internal::stableDigestWithHook(
      path, [&] { std::ofstream(dir_.fs() / "moving", std::ios::app) << " more"; });
  EXPECT_EQ(Error(appended), "local file changed during scan");

  // Same size, new modification time.
  auto touched = internal::stableDigestWithHook(path, [&] {
    // Moves the time back by 30 hours, so a check that looked only for a newer time would miss it.
    fs::last_write_time(dir_.fs() / "moving",
                        fs::last_write_time(dir_.fs() / "moving") - std::chrono::hours(30));
  });
  EXPECT_EQ(Error(touched), "local file changed during scan");

  // The control case: with a hook that does nothing the same file digests normally, so the two
  // failures above come from the changes and not from the hook.
  auto untouched = internal::stableDigestWithHook(path, [] {});
  EXPECT_EQ(Error(untouched), "ok");
}

TEST_F(FingerprintTest, FileIdentityIsTheEntrysOwnAndSurvivesRenames) {
  std::string file = Write("f", "x");
  auto info = platform::ExamineEntry(file);
  // Two layers to check: the examination can fail, and it can succeed without finding an entry.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(info && info->has_value());
  std::string identity = *fileIdentity(file);
  EXPECT_EQ(identity, platform::FormatFileIdentity((*info)->device, (*info)->index));

  fs::rename(dir_.fs() / "f", dir_.fs() / "renamed");
  EXPECT_EQ(*fileIdentity(Path("renamed")), identity);
  // Same content as the first file, yet another identity. Both files exist at this moment, so the
  // system cannot have given the second one a reused index.
  EXPECT_NE(*fileIdentity(Write("other", "x")), identity);
  EXPECT_TRUE(fileIdentity(dir_.path()).has_value());
  auto missing = fileIdentity(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open file identity: "));
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

TEST_F(FingerprintTest, FileIdentityOfALinkIsItsOwn) {
  Write("target", "x");
  if (!MakeSymlink(dir_.fs() / "target", dir_.fs() / "link", false)) {
    GTEST_SKIP() << "this system cannot make links";
  }
  // Supplies the link's own device and index as the expected value; the last check then makes sure
  // they are not simply the target's.
  auto link_info = platform::ExamineEntry(Path("link"));
  ASSERT_TRUE(link_info && link_info->has_value());
  EXPECT_EQ(*fileIdentity(Path("link")),
            platform::FormatFileIdentity((*link_info)->device, (*link_info)->index));
  EXPECT_NE(*fileIdentity(Path("link")), *fileIdentity(Path("target")));
}

TEST(FormatFileIdentityTest, SplitsTheInodeIntoHighAndLowHalves) {
  // The upper 32 bits of the index are 5 and the lower 32 bits are 7, printed in decimal after the
  // device.
  EXPECT_EQ(platform::FormatFileIdentity(2049, (uint64_t{5} << 32) + 7), "2049:5:7");
  // All bits set gives 4294967295 for each half, which shows that the numbers are printed unsigned
  // and that neither half spills into the other.
  EXPECT_EQ(platform::FormatFileIdentity(UINT64_MAX, UINT64_MAX),
            "18446744073709551615:4294967295:4294967295");
  EXPECT_EQ(platform::FormatFileIdentity(0, 0), "0:0:0");
}

}  // namespace
}  // namespace tarnwell::syncengine
