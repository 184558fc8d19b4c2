/*
 * Hashes a regular file and hands out the digest only if the file looked the same before and after
 * reading. The path is examined first, then opened, and the descriptor is matched to that first
 * look by device and inode before any content is read. Size and modification time are compared
 * once more at the end, and a mismatch discards the finished digest.
 */
#include "syncengine/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/sha256.h"
#include "platform/file_identity.h"

namespace tarnwell::syncengine {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr size_t kHashBufferBytes = 256 * 1024;
constexpr char kUnsupported[] = "local sync source is not a supported regular file";
constexpr char kChanged[] = "local file changed during scan";

// Owns a descriptor that must already be open, since the destructor closes it unconditionally. A
// copy would close the same number twice.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

Error errnoError(int saved, std::string_view context) {
  return Error::Wrap(Error::FromErrno(saved), context);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<std::string> digestFile(int fd) {
  std::vector<char> buffer(kHashBufferBytes);
  base::Sha256 hash;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so repeating the call skips nothing.
      if (errno == EINTR) continue;
      return Fail(errnoError(errno, "hash local file"));
    }
    // Only zero means end of file; a short read just feeds fewer bytes to the hash.
    if (n == 0) return hash.FinishHex();
    hash.Update(buffer.data(), static_cast<size_t>(n));
  }
}

Result<FileDigest> stableDigest(const std::string& path) {
  return internal::stableDigestWithHook(path, nullptr);
}

Result<std::string> fileIdentity(const std::string& path) { return platform::FileIdentity(path); }

namespace internal {

Result<FileDigest> stableDigestWithHook(const std::string& path,
                                        const std::function<void()>& after_read) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    return Fail(errnoError(errno, "stat local file before hash"));
  }
  // A file of exactly kMaxSyncFileBytes still passes.
  if (!S_ISREG(before.st_mode) || before.st_size > kMaxSyncFileBytes) return Fail(kUnsupported);

  // No link is followed and a pipe swapped in meanwhile cannot block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // A link swapped in fails here with ELOOP, so it surfaces as an open error and not as kChanged.
  if (fd < 0) return Fail(errnoError(errno, "open local file for hash"));
  FileCloser closer(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(errnoError(errno, "stat local file before hash"));
  // Another entry took the name between the first look and the open.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) return Fail(kChanged);

  auto digest = digestFile(fd);
  if (!digest) return Fail(digest.error());
  if (after_read) after_read();

  struct stat after {};
  if (::fstat(fd, &after) != 0) return Fail(errnoError(errno, "stat local file after hash"));
  // Comparing with the first look also catches a write made before the open: 100 bytes grown to
  // 110 gives kChanged.
  if (after.st_size != before.st_size || !sameTime(after.st_mtim, before.st_mtim)) {
    return Fail(kChanged);
  }
  return FileDigest{static_cast<int64_t>(before.st_size), std::move(*digest)};
}

}  // namespace internal
}  // namespace tarnwell::syncengine
