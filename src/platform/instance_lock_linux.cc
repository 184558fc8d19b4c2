// The lock is flock(2) on an open file description: the kernel drops it when the last
// descriptor closes, which a killed process does too. The descriptor is close-on-exec, so the
// window's helper processes never keep it alive after the program itself has gone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/instance_lock.h"

namespace tarnwell::platform {

const base::Error ErrLockHeld =
    base::Error::New("the configuration folder is in use by another running copy");

base::Result<InstanceLock> InstanceLock::TryAcquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("open lock file " + path);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    if (saved == EINTR) continue;
    ::close(fd);
    if (saved == EWOULDBLOCK) return base::Fail(ErrLockHeld);
    return base::Fail(base::Error::Wrap(base::Error::FromErrno(saved), "lock " + path));
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace tarnwell::platform
