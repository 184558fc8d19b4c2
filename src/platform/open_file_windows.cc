#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

// WriteFile and ReadFile count in DWORDs.
constexpr size_t kMaxIo = 1 << 30;

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

base::Error unsupported() {
  return base::Error::FromErrno(static_cast<int>(std::errc::operation_not_supported));
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  size_t separator = path.find_last_of("/\\");
  if (separator == std::string::npos) {
    // "C:name" is relative to drive C's working folder.
    return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
  }
  // The root stays itself: "\", "C:\".
  if (separator == 0 || (separator == 2 && path[1] == ':')) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

std::string NameOf(const std::string& path) {
  size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) CloseHandle(handleOf(handle_));
}

base::Result<File> File::OpenForReading(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  // Sharing everything keeps the file usable by others, as an open file is on Linux; a folder
  // opens too (backup semantics), so that its information says what it is.
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Fail(windows::SystemError(GetLastError()));
  return File(reinterpret_cast<intptr_t>(handle));
}

base::Result<File> File::OpenNoFollow(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  // A reparse point opens as itself and is then refused; a pipe or device is no file here.
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Fail(windows::SystemError(GetLastError()));
  File file(reinterpret_cast<intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) {
    return base::Fail(windows::SystemError(GetLastError()));
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::Fail(base::Error::FromErrno(ELOOP));
  }
  return file;
}

base::Result<File> File::CreateExclusive(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  auto security = windows::OwnerOnlySecurity::Make();
  if (!security) return base::Fail(security.error());
  HANDLE handle =
      CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  security->Get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Fail(windows::SystemError(GetLastError()));
  return File(reinterpret_cast<intptr_t>(handle));
}

// Windows has no unnamed files.
base::Result<File> File::CreateUnnamed(const std::string&) { return base::Fail(unsupported()); }

base::Result<FileInfo> File::Info() const {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handleOf(handle_), &data)) {
    return base::Fail(windows::SystemError(GetLastError()));
  }
  return windows::InfoOf(data);
}

base::Result<size_t> File::ReadAt(int64_t offset, char* buffer, size_t size) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD read = 0;
  if (!ReadFile(handleOf(handle_), buffer, static_cast<DWORD>(std::min(size, kMaxIo)), &read,
                &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return base::Fail(windows::SystemError(code));
  }
  return static_cast<size_t>(read);
}

base::Status File::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handleOf(handle_), data, static_cast<DWORD>(std::min(size, kMaxIo)), &written,
                   nullptr)) {
      return base::Fail(windows::SystemError(GetLastError()));
    }
    data += written;
    size -= written;
  }
  return base::Ok();
}

base::Status File::Flush() {
  if (!FlushFileBuffers(handleOf(handle_))) return base::Fail(windows::SystemError(GetLastError()));
  return base::Ok();
}

base::Status File::LinkAs(const std::string&) { return base::Fail(unsupported()); }

base::Status File::Close() {
  HANDLE handle = handleOf(std::exchange(handle_, -1));
  if (!CloseHandle(handle)) return base::Fail(windows::SystemError(GetLastError()));
  return base::Ok();
}

base::Status HardLink(const std::string& existing, const std::string& new_name) {
  auto from = windows::WidePath(existing);
  if (!from) return base::Fail(from.error());
  auto to = windows::WidePath(new_name);
  if (!to) return base::Fail(to.error());
  // Fails with ERROR_ALREADY_EXISTS on an existing name, which it never replaces.
  if (!CreateHardLinkW(to->c_str(), from->c_str(), nullptr)) {
    return base::Fail(windows::SystemError(GetLastError()));
  }
  return base::Ok();
}

base::Result<std::FILE*> OpenAppendStream(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  auto security = windows::OwnerOnlySecurity::Make();
  if (!security) return base::Fail(security.error());
  // Appending access only: every write lands at the end, as with O_APPEND. Sharing deletion
  // lets the log be rotated by name while a copy still has it open.
  HANDLE handle = CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security->Get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return base::Fail(windows::SystemError(GetLastError()));
  // The C runtime's descriptor owns the handle from here, and the stream owns the descriptor.
  // Binary, so that "\n" stays one byte.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    int saved = errno;
    CloseHandle(handle);
    return base::Fail(base::Error::FromErrno(saved));
  }
  std::FILE* stream = _fdopen(fd, "ab");
  if (stream == nullptr) {
    int saved = errno;
    _close(fd);
    return base::Fail(base::Error::FromErrno(saved));
  }
  return stream;
}

base::Status RemoveFile(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  if (!DeleteFileW(wide->c_str())) return base::Fail(windows::SystemError(GetLastError()));
  return base::Ok();
}

}  // namespace tarnwell::platform
