#include "platform/writer_fence.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwell::platform {

const base::Error ErrFileInUse =
    base::Error::New("local file is open for writing by another program");

base::Result<WriterFence> WriterFence::Hold(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::FailErrno("open local file");
  // A break of the lease is signalled to the holder: SIGURG is ignored unless handled, where
  // the default SIGIO would end the process. The owner is then cleared, so nothing is sent.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    int saved = errno;
    if (saved == EAGAIN || saved == EBUSY) {
      ::close(fd);
      return base::Fail(ErrFileInUse);
    }
    // No lease here (file system, owner or system setting): nothing is held.
    return WriterFence(fd, false);
  }
  (void)::fcntl(fd, F_SETOWN, 0);
  return WriterFence(fd, true);
}

WriterFence::WriterFence(WriterFence&& other) noexcept
    : handle_(other.handle_), held_(other.held_) {
  other.handle_ = -1;
  other.held_ = false;
}

WriterFence::~WriterFence() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  if (held_) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
}

bool WriterFence::WriterWaiting() const {
  // While a break is pending the lease reads as the type it is being broken to.
  return held_ && ::fcntl(static_cast<int>(handle_), F_GETLEASE) != F_RDLCK;
}

}  // namespace tarnwell::platform
