// Content digests and file identity of local entries.
#include "syncengine/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "platform/file_identity.h"

namespace tarnwell::syncengine {
namespace {

namespace fs = std::filesystem;

constexpr char kUnsupported[] = "local sync source is not a supported regular file";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "fingerprint-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  std::string Error(const base::Result<FileDigest>& result) {
    return result ? "ok" : result.error().Text();
  }

  fs::path dir_;
};

TEST_F(FingerprintTest, DigestFileHashesTheWholeFile) {
  auto file = platform::File::OpenForReading(Write("abc", "abc"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*digestFile(*file), kAbcDigest);
  EXPECT_EQ(*digestFile(*file), kAbcDigest);  // from the start again, whatever was read before

  auto directory = platform::File::OpenForReading(dir_.string());
  ASSERT_TRUE(directory.has_value());
  auto failed = digestFile(*directory);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "hash local file: Is a directory");
  EXPECT_TRUE(failed.error().Is(std::errc::is_a_directory));
}

TEST_F(FingerprintTest, StableDigestOfARegularFile) {
  // Larger than one read buffer, so the streaming loop runs several times.
  std::string content(1 << 20, 'q');
  content += "tail";
  auto digest = stableDigest(Write("big", content));
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(digest->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(digest->sha256, base::Sha256Hex(content));
  EXPECT_EQ(stableDigest(Write("empty", ""))->sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(FingerprintTest, StableDigestRefusesEverythingButPlainFiles) {
  std::string target = Write("target", "abc");
  fs::create_symlink(target, dir_ / "link");
  fs::create_directory(dir_ / "sub");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::string sparse = (dir_ / "huge").string();
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_EQ(::ftruncate(fd, kMaxSyncFileBytes + 1), 0);
  ::close(fd);

  EXPECT_EQ(Error(stableDigest((dir_ / "link").string())), kUnsupported);
  EXPECT_EQ(Error(stableDigest((dir_ / "sub").string())), kUnsupported);
  EXPECT_EQ(Error(stableDigest((dir_ / "pipe").string())), kUnsupported);
  EXPECT_EQ(Error(stableDigest(sparse)), kUnsupported);
  EXPECT_EQ(Error(stableDigest("/dev/null")), kUnsupported);
  EXPECT_EQ(Error(stableDigest((dir_ / "missing").string())),
            "stat local file before hash: No such file or directory");
}

TEST_F(FingerprintTest, StableDigestNoticesAFileThatChangedWhileRead) {
  std::string path = Write("moving", "first");
  auto appended =
      internal::stableDigestWithHook(path, [&] { std::ofstream(path, std::ios::app) << " more"; });
  EXPECT_EQ(Error(appended), "local file changed during scan");

  // Same size, new modification time.
  auto touched = internal::stableDigestWithHook(path, [&] {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  });
  EXPECT_EQ(Error(touched), "local file changed during scan");

  auto untouched = internal::stableDigestWithHook(path, [] {});
  EXPECT_EQ(Error(untouched), "ok");
}

TEST_F(FingerprintTest, FileIdentityIsTheEntrysOwnAndSurvivesRenames) {
  std::string file = Write("f", "x");
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  std::string identity = *fileIdentity(file);
  EXPECT_EQ(identity, platform::FormatFileIdentity(info.st_dev, info.st_ino));

  fs::rename(file, dir_ / "renamed");
  EXPECT_EQ(*fileIdentity((dir_ / "renamed").string()), identity);

  fs::create_symlink(dir_ / "renamed", dir_ / "link");
  struct stat link_info {};
  ASSERT_EQ(::lstat((dir_ / "link").c_str(), &link_info), 0);
  EXPECT_EQ(*fileIdentity((dir_ / "link").string()),
            platform::FormatFileIdentity(link_info.st_dev, link_info.st_ino));
  EXPECT_NE(*fileIdentity((dir_ / "link").string()), identity);

  EXPECT_TRUE(fileIdentity(dir_.string()).has_value());
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_TRUE(fileIdentity((dir_ / "pipe").string()).has_value());  // never blocks
  EXPECT_EQ(fileIdentity((dir_ / "missing").string()).error().Text(),
            "open file identity: No such file or directory");
}

TEST(FormatFileIdentityTest, SplitsTheInodeIntoHighAndLowHalves) {
  EXPECT_EQ(platform::FormatFileIdentity(2049, (uint64_t{5} << 32) + 7), "2049:5:7");
  EXPECT_EQ(platform::FormatFileIdentity(UINT64_MAX, UINT64_MAX),
            "18446744073709551615:4294967295:4294967295");
  EXPECT_EQ(platform::FormatFileIdentity(0, 0), "0:0:0");
}

}  // namespace
}  // namespace tarnwell::syncengine
