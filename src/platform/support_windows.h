// What the Windows files of this folder share: UTF-8 text to the system's UTF-16 and back, the
// system's error codes as errors that keep the errno values the layers above test, handles
// that close themselves, and owner-only security for what we create.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/files.h"

namespace tarnwell::platform::windows {

// UTF-16 for a call; ill-formed UTF-8 is refused (EILSEQ), never guessed at.
base::Result<std::wstring> Wide(std::string_view text);
// The drive ("C:\...") or share ("\\server\share\...") path with "\" separators and without
// ".", ".." or empty parts, as the system's path rules would make it but with every name left
// as it is; nullopt for any other form (relative, "\\?\", "\\.\").
std::optional<std::wstring> CleanAbsolute(std::wstring_view path);
// A path for a call: "/" becomes "\", and a drive or share path is given in its exact form,
// cleaned and behind "\\?\" ("\\?\UNC\" for a share), whatever its length. The system's
// path rules would otherwise strip trailing dots and spaces from its names and take CON, NUL,
// COM1, CON.txt, ... for devices, and cut it at the classic length limit. Other forms (relative,
// already "\\?\" or "\\.\") go as they are.
base::Result<std::wstring> WidePath(std::string_view path);
// UTF-8 of the system's text; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view text);

// The errno value the layers above test for a system error code (EIO when none fits).
int ErrnoOf(DWORD code);
// The system's message for the code, findable by its errno value.
base::Error SystemError(DWORD code);
// SystemError of the code wrapped with what was done. Callers read GetLastError() before they
// build the context text, which may allocate.
std::unexpected<base::Error> FailSystem(std::string_view context, DWORD code);

// Nanoseconds since 1970-01-01 UTC of a time in 100 ns ticks since 1601-01-01.
int64_t UnixNanos(int64_t ticks);
int64_t UnixNanos(const FILETIME& time);
// What FileInfo says of the entry: a reparse point is a link, whatever it points at.
FileInfo::Kind KindOf(DWORD attributes);
// The whole information of an open handle, the identity and birth time (CreationTime) too.
FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& data);

// A handle closed when the object goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  void Reset() {
    if (Valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The current user's security identifier in its text form ("S-1-5-21-...").
base::Result<std::wstring> CurrentUserSid();
// Whether the process runs as the user of this process.
base::Result<bool> ProcessOfCurrentUser(DWORD process_id);

// Security attributes that give the current user full access and nobody else any: a protected
// access list, so nothing is inherited from the folder. Handles made with them are not
// inherited by child processes.
class OwnerOnlySecurity {
 public:
  static base::Result<OwnerOnlySecurity> Make();
  OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) = delete;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity();

  SECURITY_ATTRIBUTES* Get() { return &attributes_; }

 private:
  OwnerOnlySecurity() = default;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace tarnwell::platform::windows
