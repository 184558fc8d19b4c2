/*
 * Serves a byte range through positioned reads, moving offset_ and left_ together until left_ is
 * zero.
 */
#include "remote/file_range_source.h"

#include <algorithm>

#include "remote/client.h"

namespace tarnwell::remote {

base::Result<size_t> FileRangeSource::Read(char* buffer, size_t size) {
  if (left_ == 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
  auto read = file_.ReadAt(offset_, buffer, want);
  if (!read) return base::Fail(read.error());
  const int64_t n = static_cast<int64_t>(*read);
  // Passing this 0 on would read as the body's end and cut the part short.
  if (n == 0) {
    return base::Fail(base::Error::WrapText(
        ErrSourceChanged,
        ErrSourceChanged.Text() + " during upload; retry after it becomes stable"));
  }
  // A short read of 3 bytes out of 10 moves both by 3, so the next call resumes there.
  offset_ += n;
  left_ -= n;
  return static_cast<size_t>(n);
}

}  // namespace tarnwell::remote
