// Small POSIX helpers for the engine's own disk actions: examining an entry without following
// links, and renames that never replace what already sits at the destination.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarnwell::syncengine {

// lstat of `path`; nullopt when nothing is there. Other failures keep their errno.
base::Result<std::optional<struct stat>> examineEntry(const std::string& path);

// Modification time in nanoseconds since the Unix epoch.
int64_t modifiedNS(const struct stat& st);

// rename(2) that fails with EEXIST instead of replacing an existing destination.
base::Status renameNoReplace(const std::string& from, const std::string& to);

// The directory part of an absolute path ("/a/b/c" -> "/a/b").
std::string directoryOf(const std::string& path);

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tarnwell::syncengine
