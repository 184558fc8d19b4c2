// File-system services the layers above share: folders made for this user only, paths made
// absolute, and open files for reading and for new content. Paths are UTF-8; errors keep the
// errno values the layers test (no_such_file_or_directory, file_exists, ...) on both platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwell::platform {

// Makes the folder and every missing folder above it, each new one for this user only (mode
// 0700; on Windows an access list of the user alone); existing ones are left as they are.
// Fails with "mkdir <folder>: <cause>" naming the first folder that could not be made, and with
// ENOTDIR when something other than a folder is in the way.
base::Status MakePrivateDirectories(const std::string& directory);

// The path made absolute against the working folder and lexically normal, without a trailing
// separator.
base::Result<std::string> AbsolutePath(const std::string& path);

// The folder part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);
// The last part of a path (the whole path when it has no separator).
std::string NameOf(const std::string& path);
// The name of the existing entry at `path` as its folder spells it. Where names are compared
// without letter case (Windows) it may differ from the name asked for; elsewhere, or when the
// entry cannot be read, it is the name asked for.
std::string SpellingOnDisk(const std::string& path);

struct FileInfo {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;  // kLink: a symbolic link (on Windows any reparse point)
  int64_t size = 0;
  int64_t modified_ns = 0;  // since 1970-01-01 UTC
  // Creation time (Linux: statx's birth time, Windows: CreationTime), where the file system
  // keeps one and the call that made this reads it.
  std::optional<int64_t> birth_ns;
  // With `index`, the entry's identity (FormatFileIdentity): device and inode, or volume serial
  // number and file index.
  uint64_t device = 0;
  uint64_t index = 0;
};

// The entry at the path itself, a link not followed.
base::Result<FileInfo> LinkInfo(const std::string& path);
// The same with the birth time where kept; nullopt when nothing is at the path.
base::Result<std::optional<FileInfo>> ExamineEntry(const std::string& path);

// Renames, failing with EEXIST instead of replacing what is at `to`.
base::Status RenameNoReplace(const std::string& from, const std::string& to);
// Renames in one step, replacing a file at `to`; on Windows the rename is on the disk when this
// returns (on Linux the caller flushes the file first, as for any rename).
base::Status RenameReplacing(const std::string& from, const std::string& to);
// A new folder (on Linux mode 0700; on Windows with the access its parent passes on); EEXIST
// when anything is already there.
base::Status MakeDirectory(const std::string& path);
// Removes the entry and, when it is a real folder, everything inside; links and junctions are
// removed themselves, never followed. Nothing at the path is no error.
base::Status RemoveTree(const std::string& path);

struct DirectoryEntry {
  std::string name;
  std::optional<FileInfo::Kind> kind;  // when the listing tells it
  std::optional<FileInfo> info;        // when the listing carries all of it (Windows)
};

// The entries of a folder, "." and ".." left out, in the system's order. Linux follows a link
// at the path itself as opendir does; Windows never goes through a link or junction.
base::Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path);

// An open folder whose entries are examined, and whose folders are opened, relative to it and
// never through a link.
class Directory {
 public:
  Directory() = default;
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The folder at the path; a link there fails (ELOOP or ENOTDIR).
  static base::Result<Directory> Open(const std::string& path);
  // A folder inside this one.
  base::Result<Directory> OpenChild(const std::string& name) const;
  // Every entry, as ListDirectory gives them; read once.
  base::Result<std::vector<DirectoryEntry>> List();
  // An entry's information, a link not followed, the birth time where kept.
  base::Result<FileInfo> Examine(const std::string& name) const;

 private:
  Directory(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;  // a DIR* or a HANDLE; -1 for none
  std::string path_;
};

// An open file, closed when the object goes. Others may still write, rename or delete a file
// opened for reading, as on Linux.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // An existing file (links followed), for reading.
  static base::Result<File> OpenForReading(const std::string& path);
  // An existing file for reading, never through a link (ELOOP), and never waiting on a pipe.
  static base::Result<File> OpenNoFollow(const std::string& path);
  // A new file at the path, for reading and writing and for this user only; fails with EEXIST
  // when anything is already there.
  static base::Result<File> CreateExclusive(const std::string& path);
  // A file without a name in the folder, for this user only, that LinkAs names later; fails
  // where the system or the file system has none (always on Windows).
  static base::Result<File> CreateUnnamed(const std::string& directory);

  bool IsOpen() const { return handle_ != -1; }
  base::Result<FileInfo> Info() const;
  // At most `size` bytes from `offset`; 0 at the end of the file.
  base::Result<size_t> ReadAt(int64_t offset, char* buffer, size_t size) const;
  base::Status WriteAll(const char* data, size_t size);
  // To stable storage.
  base::Status Flush();
  // Gives a file made by CreateUnnamed its name, never over an existing entry (EEXIST).
  base::Status LinkAs(const std::string& path);
  // Closes the file, reporting what closing reports.
  base::Status Close();

 private:
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a descriptor or a HANDLE; -1 for none
};

// A file for appending as a binary C stream, which closing closes; made for this user only when
// it is new (on Linux an existing one is made owner-only too). Others may read, rename or
// delete it while it is open.
base::Result<std::FILE*> OpenAppendStream(const std::string& path);

// A second name for a file, never over an existing entry (EEXIST).
base::Status HardLink(const std::string& existing, const std::string& new_name);
// Removes a file's name.
base::Status RemoveFile(const std::string& path);

}  // namespace tarnwell::platform
