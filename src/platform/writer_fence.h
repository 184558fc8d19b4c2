// Keeps other programs from writing to a file for a short while, as Windows does when a file it
// is about to rename or delete is open elsewhere: on Linux a program that opened the file before
// it was renamed aside could otherwise write into it after it was found unchanged and deleted.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// The error of Hold when another program has the file open for writing.
extern const base::Error ErrFileInUse;

// A read lease on a regular file: granted only while no descriptor has the file open for
// writing; an open for writing (or a truncation) made later waits until the fence is dropped,
// and the holder sees it waiting. Where the file system or the file's owner allows no lease,
// the fence holds nothing and says so. On Windows it is an open handle that lets others read,
// rename and delete but not write: an open for writing made later fails instead of waiting.
class WriterFence {
 public:
  // Takes the fence on the file at `path` (a symbolic link is never followed). Fails with
  // ErrFileInUse when a writer has it open.
  static base::Result<WriterFence> Hold(const std::string& path);

  WriterFence(WriterFence&& other) noexcept;
  WriterFence& operator=(WriterFence&&) = delete;
  WriterFence(const WriterFence&) = delete;
  WriterFence& operator=(const WriterFence&) = delete;
  ~WriterFence();

  // Whether a lease is held (false where none could be taken).
  bool Held() const { return held_; }
  // Whether a program has asked to write since the fence was taken (it is waiting now). Always
  // false when nothing is held, and on Windows, where such a program is refused.
  bool WriterWaiting() const;

 private:
  // A descriptor on Linux, a HANDLE on Windows; -1 is none on both.
  WriterFence(intptr_t handle, bool held) : handle_(handle), held_(held) {}
  intptr_t handle_ = -1;
  bool held_ = false;
};

}  // namespace tarnwell::platform
