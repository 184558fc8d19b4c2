/*
 * Wraps a few POSIX calls so that failures come back as errors built from errno, with a missing
 * entry treated as an ordinary answer when examining a path.
 */
#include "syncengine/local_disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell::syncengine {

base::Result<std::optional<struct stat>> examineEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  int saved = errno;
  // A dangling link still counts as present, while a parent that is not a directory gives ENOTDIR
  // and is an error.
  if (saved == ENOENT) return std::optional<struct stat>();
  return base::Fail(base::Error::FromErrno(saved));
}

int64_t modifiedNS(const struct stat& st) {
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

base::Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  int saved = errno;
  // Only these two codes can mean that the flag or the call is unsupported; others, EEXIST
  // included, are final.
  if (saved != EINVAL && saved != ENOSYS) return base::Fail(base::Error::FromErrno(saved));
  // The file system cannot refuse a replacement by itself: check first, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return base::Fail(base::Error::FromErrno(EEXIST));
  if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno));
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno));
  return base::Ok();
}

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the cut would leave an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileDescriptor::~FileDescriptor() {
  // A negative value means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnwell::syncengine
