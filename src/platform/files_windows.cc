#include <algorithm>
#include <cerrno>

#include "platform/files.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

// Where the folders of a path begin: after "C:\", "\\server\share\" or "\", none of which is
// ever made.
size_t rootLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && path[2] == '\\' ? 3 : 2;
  if (path.starts_with("\\\\")) {
    size_t server_end = path.find('\\', 2);
    if (server_end == std::string::npos) return path.size();
    size_t share_end = path.find('\\', server_end + 1);
    return share_end == std::string::npos ? path.size() : share_end + 1;
  }
  return path.starts_with("\\") ? 1 : 0;
}

base::Result<std::wstring> fullPathName(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return base::Fail(windows::SystemError(GetLastError()));
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return base::Fail(windows::SystemError(GetLastError()));
  full.resize(size);
  return full;
}

}  // namespace

base::Status MakePrivateDirectories(const std::string& directory) {
  std::string path = directory;
  std::replace(path.begin(), path.end(), '/', '\\');
  const size_t root = rootLength(path);
  if (path.size() <= root) return base::Ok();
  auto security = windows::OwnerOnlySecurity::Make();
  if (!security) return base::Fail(base::Error::Wrap(security.error(), "mkdir " + directory));
  for (size_t end = path.find('\\', root);; end = path.find('\\', end + 1)) {
    const std::string current = path.substr(0, end);
    // Nothing to make for an empty part ("a\\b") or a trailing separator.
    if (current.size() > root && current.back() != '\\') {
      auto wide = windows::WidePath(current);
      if (!wide) return base::Fail(base::Error::Wrap(wide.error(), "mkdir " + current));
      if (!CreateDirectoryW(wide->c_str(), security->Get())) {
        DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) return windows::FailSystem("mkdir " + current, code);
        DWORD attributes = GetFileAttributesW(wide->c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
          return windows::FailSystem("mkdir " + current, GetLastError());
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          return windows::FailSystem("mkdir " + current, ERROR_DIRECTORY);
        }
      }
    }
    if (end == std::string::npos) break;
  }
  return base::Ok();
}

base::Result<std::string> AbsolutePath(const std::string& path) {
  auto wide = windows::Wide(path);
  if (!wide) return std::unexpected(wide.error());
  if (wide->empty())
    return base::Fail(base::Error::WrapText(base::Error::FromErrno(EINVAL), "empty path"));
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  if (auto clean = windows::CleanAbsolute(*wide)) return windows::Utf8(*clean);
  if (wide->starts_with(L"\\\\")) {
    // "\\?\" and "\\.\" paths, which the system leaves as they are.
    auto full = fullPathName(*wide);
    if (!full) return std::unexpected(full.error());
    std::string absolute = windows::Utf8(*full);
    while (absolute.size() > rootLength(absolute) && absolute.back() == '\\') absolute.pop_back();
    return absolute;
  }
  // Only the folder the path is relative to comes from the system: its rules would strip
  // trailing dots and spaces from the names below it and take CON.txt for a device.
  std::wstring relative_to = L".";  // the working folder
  size_t rest = 0;
  if (wide->size() >= 2 && (*wide)[1] == L':') {
    relative_to = wide->substr(0, 2);  // "C:name": the working folder of that drive
    rest = 2;
  } else if (wide->starts_with(L"\\")) {
    relative_to = L"\\";  // "\name": the root of the working folder's drive
    rest = 1;
  }
  auto base = fullPathName(relative_to);
  if (!base) return std::unexpected(base.error());
  auto clean = windows::CleanAbsolute(*base + L"\\" + wide->substr(rest));
  if (!clean) {
    return base::Fail(base::Error::WrapText(base::Error::FromErrno(EINVAL),
                                            "no drive or share path: " + windows::Utf8(*base)));
  }
  return windows::Utf8(*clean);
}

}  // namespace tarnwell::platform
