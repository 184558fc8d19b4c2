// File-system services the layers above share: folders made for this user only, paths made
// absolute, and open files for reading and for new content. Paths are UTF-8; errors keep the
// errno values the layers test (no_such_file_or_directory, file_exists, ...) on both platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

struct FileInfo {
  enum class Kind { kRegular, kDirectory, kLink, kOther };
  Kind kind = Kind::kOther;  // kLink: a symbolic link (on Windows any reparse point)
  int64_t size = 0;
  int64_t modified_ns = 0;  // since 1970-01-01 UTC
};

// The entry at the path itself, a link not followed.
base::Result<FileInfo> LinkInfo(const std::string& path);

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

// A second name for a file, never over an existing entry (EEXIST).
base::Status HardLink(const std::string& existing, const std::string& new_name);
// Removes a file's name.
base::Status RemoveFile(const std::string& path);

}  // namespace tarnwell::platform
