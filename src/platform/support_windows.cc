/*
 * Paths, text, times, error codes and user identities are translated between the Windows API and
 * the forms the platform code works with. A path passes from Wide through CleanAbsolute to
 * WidePath, which adds the prefix that turns off the system's own path parsing. An error code
 * passes through ErrnoOf into SystemError, and FailSystem adds the context.
 * OwnerOnlySecurity::Make and ProcessOfCurrentUser both get their user from a process token read
 * by TokenUserOf.
 */
#include "platform/support_windows.h"

#include <sddl.h>

#include <cerrno>

namespace tarnwell::platform::windows {
namespace {

// Only a backslash counts, so callers convert "/" first. "C:name" fails the test because it
// depends on the drive's working folder.
bool IsDriveAbsolute(std::wstring_view path) {
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\';
}

// Where the parts below the root begin: after "C:\" or "\\server\share\"; 0 for any other form.
size_t RootLength(std::wstring_view path) {
  if (IsDriveAbsolute(path)) return 3;
  // Without these two exclusions, "\\?\" and "\\.\" would be read as servers named "?" and ".".
  if (!path.starts_with(L"\\\\") || path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
    return 0;
  }
  const size_t server_end = path.find(L'\\', 2);
  if (server_end == std::wstring_view::npos || server_end == 2) return 0;
  const size_t share_end = path.find(L'\\', server_end + 1);
  const size_t share_size =
      (share_end == std::wstring_view::npos ? path.size() : share_end) - server_end - 1;
  if (share_size == 0) return 0;
  // For "\\srv\pub\a" the server ends at 5 and the share at 9, giving 10; "\\srv\pub" alone gives
  // its full size, 9.
  return share_end == std::wstring_view::npos ? path.size() : share_end + 1;
}

}  // namespace

base::Result<std::wstring> Wide(std::string_view text) {
  // The conversion call reports a length of zero as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  // The API counts in int; a larger size would not survive the cast below.
  if (text.size() > INT32_MAX) return base::Fail(base::Error::FromErrno(EINVAL));
  const int size = static_cast<int>(text.size());
  // The first call only measures, the second fills. As the size is passed explicitly, no
  // terminator is counted.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) {
    return base::Fail(
        base::Error::WrapText(base::Error::FromErrno(EILSEQ), "text is not valid UTF-8"));
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

std::optional<std::wstring> CleanAbsolute(std::wstring_view path) {
  std::wstring separated(path);
  for (wchar_t& c : separated) {
    if (c == L'/') c = L'\\';
  }
  const size_t root = RootLength(separated);
  if (root == 0) return std::nullopt;
  std::wstring clean = separated.substr(0, root);
  if (clean.back() != L'\\') clean += L'\\';  // "\\server\share" alone
  // The floor for "..": clean never becomes shorter than this.
  const size_t below = clean.size();
  // After a trailing separator, begin equals the size; the part is then empty, adds nothing, and
  // the loop ends.
  for (size_t begin = root; begin <= separated.size();) {
    size_t end = separated.find(L'\\', begin);
    if (end == std::wstring::npos) end = separated.size();
    const std::wstring_view part = std::wstring_view(separated).substr(begin, end - begin);
    if (part == L"..") {
      // As the system's own rules do, never above the root.
      const size_t cut = clean.size() > below ? clean.rfind(L'\\', clean.size() - 2) : below - 1;
      // With "C:\a\b\" built so far, the search starts at index 5, finds the separator at 4 and
      // leaves "C:\a\". At the root, the size stays as it is.
      clean.resize(cut + 1);
    } else if (!part.empty() && part != L".") {
      clean.append(part);
      // Inside the loop clean ends in a separator, which the backward search for ".." relies on
      // when it skips the last character.
      clean += L'\\';
    }
    begin = end + 1;
  }
  if (clean.size() > below) clean.pop_back();  // the root alone keeps its separator
  return clean;
}

base::Result<std::wstring> WidePath(std::string_view path) {
  auto wide = Wide(path);
  if (!wide) return wide;
  for (wchar_t& c : *wide) {
    if (c == L'/') c = L'\\';
  }
  auto clean = CleanAbsolute(*wide);
  // Relative and already prefixed paths leave here with only their slashes changed.
  if (!clean) return wide;
  if (IsDriveAbsolute(*clean)) return L"\\\\?\\" + *clean;
  // Drops the leading "\\": "\\srv\pub\a" becomes "\\?\UNC\srv\pub\a".
  return L"\\\\?\\UNC\\" + clean->substr(2);
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // A failed conversion gives an empty string, not an error; SystemError then falls back to its
  // own wording.
  if (length <= 0) return std::string();
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

int64_t UnixNanos(int64_t ticks) {
  // 100 ns ticks from 1601-01-01 to 1970-01-01.
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  // 116444736010000000 ticks are 10000000 past the epoch, which makes 1000000000 ns, one second.
  // Times before 1970 come out negative.
  return (ticks - kUnixEpochTicks) * 100;
}

int64_t UnixNanos(const FILETIME& time) {
  // The high half is widened first, since shifting a 32-bit value by 32 is undefined.
  return UnixNanos((static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

FileInfo::Kind KindOf(DWORD attributes) {
  // Tested first because a junction or folder link carries the directory bit too and would
  // otherwise pass for a plain folder.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileInfo::Kind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileInfo::Kind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileInfo::Kind::kOther;
  return FileInfo::Kind::kRegular;
}

FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& data) {
  FileInfo info;
  info.kind = KindOf(data.dwFileAttributes);
  // A high half of 1 and a low half of 5 give 4294967301 bytes.
  info.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified_ns = UnixNanos(data.ftLastWriteTime);
  info.birth_ns = UnixNanos(data.ftCreationTime);
  info.device = data.dwVolumeSerialNumber;
  info.index = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  return info;
}

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    // Shares EACCES with a plain denial, so a caller that must tell them apart, as the instance
    // lock does, tests the code before it is converted.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    // InstanceLock reports a link or folder at its name with this code, so it arrives as ELOOP,
    // the value File::OpenNoFollow gives for a link.
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    // The number is not lost: SystemError puts the original code in the text.
    default:
      return EIO;
  }
}

base::Error SystemError(DWORD code) {
  wchar_t* message = nullptr;
  // The system allocates the buffer and stores its address in message, hence the cast and the
  // LocalFree. Inserts are ignored because no arguments are passed for placeholders such as %1.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) text = Utf8(std::wstring_view(message, length));
  if (message != nullptr) LocalFree(message);
  // System messages usually end in a full stop and a line break; trimmed, "Access is denied." with
  // code 5 reads "Access is denied (error 5)".
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  text += " (error " + std::to_string(code) + ")";
  return base::Error::WrapText(base::Error::FromErrno(ErrnoOf(code)), std::move(text));
}

std::unexpected<base::Error> FailSystem(std::string_view context, DWORD code) {
  return base::Fail(base::Error::Wrap(SystemError(code), context));
}

namespace {

// The TOKEN_USER of a process, in a buffer of its own size.
base::Result<std::string> TokenUserOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    return FailSystem("open the process token", GetLastError());
  }
  Handle token(raw);
  DWORD size = 0;
  // Expected to fail: with no buffer it only reports the size needed, which varies with the length
  // of the SID.
  GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) {
    return FailSystem("read the process user", GetLastError());
  }
  return buffer;
}

// The SID pointer refers to bytes inside the same buffer, so token_user has to outlive the result,
// and a copy of the string would still point into the original.
PSID SidOf(const std::string& token_user) {
  return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

}  // namespace

base::Result<std::wstring> CurrentUserSid() {
  auto user = TokenUserOf(GetCurrentProcess());
  if (!user) return std::unexpected(user.error());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(SidOf(*user), &text)) {
    return FailSystem("read the process user", GetLastError());
  }
  std::wstring sid(text);
  // The text was allocated by the conversion call; it is copied into sid before being freed.
  LocalFree(text);
  return sid;
}

// False means another user; a process that cannot be opened or queried gives an error, so callers
// have to handle both.
base::Result<bool> ProcessOfCurrentUser(DWORD process_id) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process.Valid()) return FailSystem("open the peer process", GetLastError());
  auto theirs = TokenUserOf(process.Get());
  if (!theirs) return std::unexpected(theirs.error());
  auto ours = TokenUserOf(GetCurrentProcess());
  if (!ours) return std::unexpected(ours.error());
  // The SIDs lie in separate buffers, so their contents are compared, not the pointers.
  return EqualSid(SidOf(*theirs), SidOf(*ours)) != FALSE;
}

base::Result<OwnerOnlySecurity> OwnerOnlySecurity::Make() {
  auto sid = CurrentUserSid();
  if (!sid) return std::unexpected(sid.error());
  // Protected (P): the folder's inheritable entries do not apply; one entry: the user, all.
  const std::wstring sddl = L"D:P(A;;GA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return FailSystem("make owner-only security", GetLastError());
  }
  OwnerOnlySecurity security;
  security.attributes_.nLength = sizeof(SECURITY_ATTRIBUTES);
  // Ownership of the descriptor passes to the object here, and its destructor frees it.
  security.attributes_.lpSecurityDescriptor = descriptor;
  security.attributes_.bInheritHandle = FALSE;
  return security;
}

OwnerOnlySecurity::OwnerOnlySecurity(OwnerOnlySecurity&& other) noexcept
    : attributes_(other.attributes_) {
  // Both objects hold the same pointer after the copy; clearing the source leaves one owner and
  // prevents a double free.
  other.attributes_.lpSecurityDescriptor = nullptr;
}

// Pointers from Get() lead to this descriptor, so the object has to live until the create call
// that uses them returns.
OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (attributes_.lpSecurityDescriptor != nullptr) LocalFree(attributes_.lpSecurityDescriptor);
}

}  // namespace tarnwell::platform::windows
