/*
 * Reads a byte range with pread at its own offset, so the descriptor's shared file position is
 * neither used nor moved.
 */
#include "remote/file_range_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "remote/client.h"

namespace tarnwell::remote {

base::Result<size_t> FileRangeSource::Read(char* buffer, size_t size) {
  if (left_ == 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
  ssize_t n;
  do {
    n = ::pread(fd_, buffer, want, offset_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Error::FromErrno(errno));
  if (n == 0) {
    return base::Fail(base::Error::WrapText(
        ErrSourceChanged,
        ErrSourceChanged.Text() + " during upload; retry after it becomes stable"));
  }
  // A short read is normal: offset and remainder move by what arrived, and the next call continues
  // there.
  offset_ += n;
  left_ -= n;
  return static_cast<size_t>(n);
}

}  // namespace tarnwell::remote
