// Entries of the file system by path and by open folder. A reparse point (junction, symbolic
// link, any other) is opened as itself and never gone through; paths go to the system in UTF-16.
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Room for many entries per call; the system fills it with whole records only.
constexpr size_t kListingBytes = 64 * 1024;

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

base::Error lastError() { return windows::SystemError(GetLastError()); }

std::string childPath(const std::string& directory, const std::string& name) {
  std::string path = directory;
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  path += name;
  return path;
}

// The entry itself, opened for its attributes only (which no sharing mode refuses).
base::Result<windows::Handle> openEntry(const std::string& path, DWORD access) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  windows::Handle handle(CreateFileW(wide->c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                     nullptr));
  if (!handle.Valid()) return base::Fail(lastError());
  return handle;
}

base::Result<BY_HANDLE_FILE_INFORMATION> informationOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(handle, &data)) return base::Fail(lastError());
  return data;
}

base::Result<FileInfo> examinePath(const std::string& path) {
  auto handle = openEntry(path, FILE_READ_ATTRIBUTES);
  if (!handle) return base::Fail(handle.error());
  auto data = informationOf(handle->Get());
  if (!data) return base::Fail(data.error());
  return windows::InfoOf(*data);
}

bool missing(const base::Error& error) { return error.Is(std::errc::no_such_file_or_directory); }

// Removes one entry that is not a real folder: a file, or a link or junction itself.
base::Status removeEntry(const std::wstring& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  // A link to a folder, or a junction, is a folder entry and goes with RemoveDirectoryW.
  BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                         : DeleteFileW(path.c_str());
  if (!removed) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return base::Fail(windows::SystemError(code));
    }
  }
  return base::Ok();
}

base::Status removeTree(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::Ok();
    return base::Fail(windows::SystemError(code));
  }
  const bool real_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (!real_folder) return removeEntry(*wide, attributes);
  auto entries = ListDirectory(path);
  if (!entries)
    return missing(entries.error()) ? base::Ok() : base::Status(base::Fail(entries.error()));
  for (const DirectoryEntry& entry : *entries) TW_TRY(removeTree(childPath(path, entry.name)));
  return removeEntry(*wide, attributes);
}

}  // namespace

base::Result<FileInfo> LinkInfo(const std::string& path) { return examinePath(path); }

base::Result<std::optional<FileInfo>> ExamineEntry(const std::string& path) {
  auto info = examinePath(path);
  if (info) return std::optional<FileInfo>(std::move(*info));
  if (missing(info.error())) return std::optional<FileInfo>();
  return base::Fail(info.error());
}

std::string SpellingOnDisk(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return NameOf(path);
  // Without wildcards in the name (no valid name has one), the search finds the entry itself
  // and gives its name as the folder holds it.
  WIN32_FIND_DATAW found{};
  HANDLE search =
      FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return NameOf(path);
  FindClose(search);
  return windows::Utf8(found.cFileName);
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  auto source = windows::WidePath(from);
  if (!source) return base::Fail(source.error());
  auto destination = windows::WidePath(to);
  if (!destination) return base::Fail(destination.error());
  // Without MOVEFILE_REPLACE_EXISTING an existing destination is ERROR_ALREADY_EXISTS; without
  // MOVEFILE_COPY_ALLOWED another volume is ERROR_NOT_SAME_DEVICE, never a copy.
  if (!MoveFileExW(source->c_str(), destination->c_str(), 0)) return base::Fail(lastError());
  return base::Ok();
}

base::Status RenameReplacing(const std::string& from, const std::string& to) {
  auto source = windows::WidePath(from);
  if (!source) return base::Fail(source.error());
  auto destination = windows::WidePath(to);
  if (!destination) return base::Fail(destination.error());
  // Write-through: the new name is on the disk before this returns, not only the file's data.
  if (!MoveFileExW(source->c_str(), destination->c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(lastError());
  }
  return base::Ok();
}

base::Status MakeDirectory(const std::string& path) {
  auto wide = windows::WidePath(path);
  if (!wide) return base::Fail(wide.error());
  // The access its parent passes on: the sync folder's own, as for a folder the user makes.
  if (!CreateDirectoryW(wide->c_str(), nullptr)) return base::Fail(lastError());
  return base::Ok();
}

base::Status RemoveTree(const std::string& path) { return removeTree(path); }

base::Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) {
  auto directory = Directory::Open(path);
  if (!directory) return base::Fail(directory.error());
  return directory->List();
}

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != -1) CloseHandle(handleOf(handle_));
}

base::Result<Directory> Directory::Open(const std::string& path) {
  auto handle = openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  if (!handle) return base::Fail(handle.error());
  auto data = informationOf(handle->Get());
  if (!data) return base::Fail(data.error());
  if (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::Fail(base::Error::FromErrno(ELOOP));
  }
  if ((data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return base::Fail(base::Error::FromErrno(ENOTDIR));
  }
  return Directory(reinterpret_cast<intptr_t>(handle->Release()), path);
}

base::Result<Directory> Directory::OpenChild(const std::string& name) const {
  return Open(childPath(path_, name));
}

// Names and information in one pass: each record carries the attributes, times, size and file
// index; the volume's serial number is the folder's.
base::Result<std::vector<DirectoryEntry>> Directory::List() {
  auto self = informationOf(handleOf(handle_));
  if (!self) return base::Fail(self.error());
  std::vector<DirectoryEntry> entries;
  std::vector<uint64_t> buffer(kListingBytes / sizeof(uint64_t));  // aligned for the records
  for (;;) {
    if (!GetFileInformationByHandleEx(handleOf(handle_), FileIdBothDirectoryInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(uint64_t)))) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return base::Fail(windows::SystemError(code));
    }
    const char* at = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring_view wide(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (wide != L"." && wide != L"..") {
        FileInfo info;
        info.kind = windows::KindOf(record->FileAttributes);
        info.size = record->EndOfFile.QuadPart;
        info.modified_ns = windows::UnixNanos(record->LastWriteTime.QuadPart);
        info.birth_ns = windows::UnixNanos(record->CreationTime.QuadPart);
        info.device = self->dwVolumeSerialNumber;
        info.index = static_cast<uint64_t>(record->FileId.QuadPart);
        entries.push_back({windows::Utf8(wide), info.kind, info});
      }
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }
  return entries;
}

base::Result<FileInfo> Directory::Examine(const std::string& name) const {
  return examinePath(childPath(path_, name));
}

}  // namespace tarnwell::platform
