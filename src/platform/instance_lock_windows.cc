// The lock is an open handle that shares nothing: a second open fails with a sharing violation
// until the handle closes, which the system does for a process that ends in any way. The handle
// is not inheritable, so programs the holder starts never keep it.
#include "platform/instance_lock.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {

const base::Error ErrLockHeld =
    base::Error::New("the configuration folder is in use by another running copy");

base::Result<InstanceLock> InstanceLock::TryAcquire(const std::string& path) {
  const std::string context = "open lock file " + path;
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(base::Error::Wrap(wide.error(), context));
  auto security = windows::OwnerOnlySecurity::Make();
  if (!security) return base::Fail(base::Error::Wrap(security.error(), context));
  windows::Handle file(CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, security->Get(),
                                   OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.Valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return base::Fail(ErrLockHeld);
    return windows::FailSystem(context, code);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info)) {
    return windows::FailSystem(context, GetLastError());
  }
  // A link at the name is refused as on Linux, not followed to a file elsewhere.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return windows::FailSystem(context, ERROR_CANT_RESOLVE_FILENAME);
  }
  return InstanceLock(reinterpret_cast<intptr_t>(file.Release()));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace tarnwell::platform
