// The identity is the volume serial number and file index of the entry itself: a junction or
// symbolic link is opened as the reparse point it is, and a directory opens like a file.
#include "platform/file_identity.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {

base::Result<std::string> FileIdentity(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(base::Error::Wrap(wide.error(), "open file identity"));
  windows::Handle file(CreateFileW(
      wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.Valid()) return windows::FailSystem("open file identity", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info)) {
    return windows::FailSystem("read Windows file identity", GetLastError());
  }
  return FormatFileIdentity(
      info.dwVolumeSerialNumber,
      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

}  // namespace tarnwell::platform
