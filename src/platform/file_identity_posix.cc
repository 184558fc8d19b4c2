// The identity is the device and inode number of the entry itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_identity.h"

namespace tarnwell::platform {

base::Result<std::string> FileIdentity(const std::string& path) {
  // O_PATH needs no read permission and never blocks on a pipe; O_NOFOLLOW keeps a link a link.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open file identity");
  struct stat info {};
  int rc = ::fstat(fd, &info);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    return base::Fail(
        base::Error::Wrap(base::Error::FromErrno(saved), "read Windows file identity"));
  }
  return FormatFileIdentity(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
}

}  // namespace tarnwell::platform
