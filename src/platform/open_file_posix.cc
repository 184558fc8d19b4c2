/*
 * Files are opened, read, written and linked through raw descriptors, and a failed system call
 * comes back as an error built from errno. The static openers of File hand the descriptor to a new
 * object, which owns it in handle_ until Close, a move or destruction; -1 means it owns none.
 * Descriptors are opened with O_CLOEXEC, so a program started by exec does not keep them. LinkAs
 * works on the open descriptor and so has to come before Close.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/files.h"

namespace tarnwell::platform {
namespace {

// Call it straight after the failed call: anything run in between, even close, may overwrite
// errno.
base::Error lastError() { return base::Error::FromErrno(errno); }

// Pipes, sockets and devices match no branch and keep the kind that FileInfo starts with.
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileInfo::Kind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileInfo::Kind::kLink;
  }
  info.size = st.st_size;
  // Widened before multiplying, so a narrow time_t cannot overflow: 2 s and 5 ns give 2000000005.
  info.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.index = static_cast<uint64_t>(st.st_ino);
  return info;
}

int fdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a folder name.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names are compared exactly here: an entry found is spelled as asked.
std::string SpellingOnDisk(const std::string& path) { return NameOf(path); }

// lstat describes a link itself, so a link whose target is gone still yields information.
base::Result<FileInfo> LinkInfo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(lastError());
  return infoOf(st);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The old descriptor would leak if not closed first; without the self check, a self-move would
    // keep a closed number.
    if (IsOpen()) ::close(fdOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (IsOpen()) ::close(fdOf(handle_));
}

base::Result<File> File::OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(lastError());
  return File(fd);
}

base::Result<File> File::OpenNoFollow(const std::string& path) {
  // O_NOFOLLOW fails with ELOOP on a link in the last part only; O_NONBLOCK keeps a FIFO without a
  // writer from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(lastError());
  return File(fd);
}

base::Result<File> File::CreateExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(lastError());
  return File(fd);
}

base::Result<File> File::CreateUnnamed(const std::string& directory) {
  // The file vanishes with its last descriptor unless LinkAs names it. O_EXCL is left out because
  // it would forbid that link.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(lastError());
  return File(fd);
}

base::Result<FileInfo> File::Info() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return base::Fail(lastError());
  return infoOf(st);
}

base::Result<size_t> File::ReadAt(int64_t offset, char* buffer, size_t size) const {
  ssize_t n;
  do {
    // pread leaves the file position alone, so reads do not disturb WriteAll. The count may be
    // short, and 0 means the end.
    n = ::pread(fdOf(handle_), buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(lastError());
  return static_cast<size_t>(n);
}

base::Status File::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    // A write may take only part: of 10 bytes, if 4 go out, the next round starts 4 further with 6
    // left. On failure the earlier parts stay written.
    ssize_t n = ::write(fdOf(handle_), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(lastError());
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status File::Flush() {
  if (::fsync(fdOf(handle_)) != 0) return base::Fail(lastError());
  return base::Ok();
}

base::Status File::LinkAs(const std::string& path) {
  // Linked by its descriptor; like link(2), never over an existing entry.
  std::string self = "/proc/self/fd/" + std::to_string(fdOf(handle_));
  // The /proc entry is itself a symbolic link; without AT_SYMLINK_FOLLOW the call would try to
  // link that entry, not the open file.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return base::Fail(lastError());
  }
  return base::Ok();
}

base::Status File::Close() {
  // Cleared before closing, so that even after a failed close the destructor does not close a
  // number that another open may have reused.
  int fd = fdOf(std::exchange(handle_, -1));
  if (::close(fd) != 0) return base::Fail(lastError());
  return base::Ok();
}

base::Status HardLink(const std::string& existing, const std::string& new_name) {
  if (::link(existing.c_str(), new_name.c_str()) != 0) return base::Fail(lastError());
  return base::Ok();
}

base::Result<std::FILE*> OpenAppendStream(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(lastError());
  // An existing file keeps its mode through open; the umask may have narrowed a new one.
  if (::fchmod(fd, 0600) != 0) {
    int saved = errno;
    ::close(fd);
    return base::Fail(base::Error::Wrap(base::Error::FromErrno(saved), "make owner-only"));
  }
  std::FILE* stream = ::fdopen(fd, "a");
  // When fdopen fails the descriptor is still ours to close; on success fclose on the stream
  // closes it.
  if (stream == nullptr) {
    int saved = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(saved));
  }
  return stream;
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(lastError());
  return base::Ok();
}

}  // namespace tarnwell::platform
