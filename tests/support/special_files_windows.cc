/*
 * Puts UTF-8 paths into Windows's extended form and sets modification times through the wide API;
 * SetModifiedAgo sends its path through ExactPath and then Wide before opening it.
 */
#include <windows.h>

#include <string>

#include "support/special_files.h"

namespace tarnwell::testing {
namespace {

std::wstring Wide(const std::string& text) {
  const int size = static_cast<int>(text.size());
  // The first call measures and the second fills; with the length given, no terminating null is
  // counted.
  std::wstring wide(
      static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), static_cast<int>(wide.size()));
  return wide;
}

std::string ErrorText(DWORD code) { return "Windows error " + std::to_string(code); }

}  // namespace

// Windows pipes live in their own namespace (\\.\pipe\), never in a folder.
bool MakePipe(const std::string&) { return false; }

std::string ExactPath(const std::string& path) {
  if (path.starts_with("\\\\?\\")) return path;
  std::string exact = path;
  for (char& c : exact) {
    if (c == '/') c = '\\';
  }
  // A share keeps its host: //host/dir becomes \\?\UNC\host\dir, while C:/a/b becomes \\?\C:\a\b.
  if (exact.starts_with("\\\\")) return "\\\\?\\UNC\\" + exact.substr(2);
  return "\\\\?\\" + exact;
}

std::string SetModifiedAgo(const std::string& path, int seconds_ago) {
  // Backup semantics let a folder be opened too, and the reparse flag opens a link itself, not its
  // target.
  HANDLE handle =
      CreateFileW(Wide(ExactPath(path)).c_str(), FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrorText(GetLastError());
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  LARGE_INTEGER ticks;  // 100 ns ticks
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = static_cast<LONG>(now.dwHighDateTime);
  // One second is 10,000,000 ticks, so 3 seconds ago subtracts 30,000,000.
  ticks.QuadPart -= static_cast<LONGLONG>(seconds_ago) * 10'000'000;
  const FILETIME modified{ticks.LowPart, static_cast<DWORD>(ticks.HighPart)};
  const bool set = SetFileTime(handle, nullptr, nullptr, &modified) != 0;
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD code = GetLastError();
  CloseHandle(handle);
  return set ? std::string() : ErrorText(code);
}

}  // namespace tarnwell::testing
