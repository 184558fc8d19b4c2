// Keeps a second copy of the program away from a configuration folder it does not own: two
// copies on one folder would run two sync loops over one database and one sync root.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// The error of TryAcquire while another process holds the lock.
extern const base::Error ErrLockHeld;

// An exclusive lock on a file, held until the object goes or the process ends in any way (a
// killed process leaves no lock behind). Programs the holder starts do not inherit it.
class InstanceLock {
 public:
  // Takes the lock on the file at `path` without waiting, creating the file owner-only when it
  // is missing. Fails with ErrLockHeld while another holder has it.
  static base::Result<InstanceLock> TryAcquire(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  // A descriptor on Linux, a HANDLE on Windows; -1 is none on both.
  explicit InstanceLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace tarnwell::platform
