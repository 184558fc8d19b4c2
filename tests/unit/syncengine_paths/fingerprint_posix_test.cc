// What only POSIX systems have: pipes and devices refused and never waited on, and the errno
// texts of the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/file_identity.h"
#include "support/temp_folder.h"
#include "syncengine/fingerprint.h"

namespace tarnwell::syncengine {
namespace {

// Compared with the whole error text, so any change of wording in the digest code has to be made
// here too.
constexpr char kUnsupported[] = "local sync source is not a supported regular file";

TEST(FingerprintPosixTest, PipesAndDevicesAreRefusedWithoutWaiting) {
  tarnwell::testing::TempFolder dir("fingerprint");
  const std::string pipe = dir.path() + "/pipe";
  // Nobody opens the pipe for writing. A plain blocking open for reading would wait for a writer
  // for good, so a digest that opened before checking the type would hang this test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {pipe, std::string("/dev/null")}) {
    auto digest = stableDigest(path);
    ASSERT_FALSE(digest) << path;
    EXPECT_EQ(digest.error().Text(), kUnsupported) << path;
  }
  EXPECT_TRUE(fileIdentity(pipe).has_value());  // never blocks
}

TEST(FingerprintPosixTest, FailuresKeepTheirErrnoText) {
  tarnwell::testing::TempFolder dir("fingerprint");
  EXPECT_EQ(stableDigest(dir.path() + "/missing").error().Text(),
            "stat local file before hash: No such file or directory");
  EXPECT_EQ(fileIdentity(dir.path() + "/missing").error().Text(),
            "open file identity: No such file or directory");
  // POSIX lets a directory be opened read-only and fails only the read, with EISDIR, so the error
  // comes from digestFile and not from the open.
  auto directory = platform::File::OpenForReading(dir.path());
  ASSERT_TRUE(directory);
  auto failed = digestFile(*directory);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "hash local file: Is a directory");
  EXPECT_TRUE(failed.error().Is(std::errc::is_a_directory));
}

TEST(FingerprintPosixTest, IdentityIsDeviceAndInodeOfTheEntryItself) {
  tarnwell::testing::TempFolder dir("fingerprint");
  const std::string file = dir.path() + "/f";
  std::ofstream(file) << "x";
  std::filesystem::create_symlink(file, dir.path() + "/link");
  for (const std::string& path : {file, dir.path() + "/link"}) {
    struct stat info {};
    // lstat does not follow links, so for the link the expected inode is the link's own. An
    // identity taken through the link would give the file's inode and fail the second round.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(*fileIdentity(path), platform::FormatFileIdentity(info.st_dev, info.st_ino));
  }
}

}  // namespace
}  // namespace tarnwell::syncengine
