// A temporary folder of the Windows tests, removed with everything in it at the end of a test;
// paths are UTF-8 with "\", as the platform layer takes them.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/uuid.h"
#include "platform/files.h"
#include "platform/support_windows.h"

namespace tarnwell::testing {

inline std::filesystem::path WidePathOf(const std::string& path) {
  return std::filesystem::path(platform::windows::Wide(path).value());
}

class WindowsTempDir {
 public:
  WindowsTempDir() {
    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, folder);
    path_ = platform::windows::Utf8(folder) + "tarnwell-test-" + base::NewUUID();
    std::filesystem::create_directory(WidePathOf(path_));
  }
  // Through the platform layer: std::filesystem's removal fails past the classic path limit
  // (its paths get no \\?\ form) and left such folders behind.
  ~WindowsTempDir() { (void)platform::RemoveTree(path_); }
  WindowsTempDir(const WindowsTempDir&) = delete;
  WindowsTempDir& operator=(const WindowsTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// Creates or replaces a file with this content; false when it could not.
inline bool WriteWindowsFile(const std::string& path, const std::string& content = "x") {
  auto wide = platform::windows::WidePath(path);
  if (!wide) return false;
  HANDLE file = CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr);
  CloseHandle(file);
  return ok && wrote == content.size();
}

inline bool MakeWindowsDirectory(const std::string& path) {
  auto wide = platform::windows::WidePath(path);
  return wide && CreateDirectoryW(wide->c_str(), nullptr);
}

// Makes `link` a link to `target`: a symbolic link, or for a folder a junction where symbolic
// links need a privilege. False when the system makes neither (Wine 8 makes none: its
// CreateSymbolicLinkW creates nothing, and it has no FSCTL_SET_REPARSE_POINT).
inline bool MakeLink(const std::string& link, const std::string& target, bool folder) {
  const std::wstring wide_link = WidePathOf(link).wstring();
  const std::wstring wide_target = WidePathOf(target).wstring();
  auto is_link = [&] {
    DWORD attributes = GetFileAttributesW(wide_link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), flags) && is_link()) return true;
  if (!folder) return false;
  RemoveDirectoryW(wide_link.c_str());
  if (!CreateDirectoryW(wide_link.c_str(), nullptr)) return false;
  HANDLE handle = CreateFileW(wide_link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // The mount-point reparse data: tag, lengths, then the NT path and the shown path.
  const std::wstring nt_path = L"\\??\\" + wide_target;
  std::string data(16 + (nt_path.size() + wide_target.size() + 2) * sizeof(wchar_t), '\0');
  auto put16 = [&](size_t at, size_t value) {
    const auto v = static_cast<uint16_t>(value);
    std::memcpy(data.data() + at, &v, 2);
  };
  const uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, 4);
  put16(4, data.size() - 8);
  put16(8, 0);
  put16(10, nt_path.size() * sizeof(wchar_t));
  put16(12, (nt_path.size() + 1) * sizeof(wchar_t));
  put16(14, wide_target.size() * sizeof(wchar_t));
  std::memcpy(data.data() + 16, nt_path.c_str(), nt_path.size() * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (nt_path.size() + 1) * sizeof(wchar_t), wide_target.c_str(),
              wide_target.size() * sizeof(wchar_t));
  DWORD returned = 0;
  BOOL set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, data.data(),
                             static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(handle);
  if (!set) RemoveDirectoryW(wide_link.c_str());
  return set && is_link();
}

}  // namespace tarnwell::testing
