// Entries of the file system by path and by open folder: statx for the birth time, renames that
// never replace, folder listings.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace tarnwell::platform {
namespace {

// Call it straight after the failing call, before anything else can change errno.
base::Error lastError() { return base::Error::FromErrno(errno); }

// Times before 1970 work too: tv_sec -1 with tv_nsec 500000000 gives -500000000.
int64_t nanoseconds(const statx_timestamp& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// statx of `name` relative to `directory_fd`, a link not followed.
base::Result<FileInfo> examineAt(int directory_fd, const char* name) {
  struct statx st {};
  if (::statx(directory_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return base::Fail(lastError());
  }
  FileInfo info;
  // Sockets, pipes and devices match no branch and keep FileInfo's default kind.
  if (S_ISREG(st.stx_mode)) {
    info.kind = FileInfo::Kind::kRegular;
  } else if (S_ISDIR(st.stx_mode)) {
    info.kind = FileInfo::Kind::kDirectory;
  } else if (S_ISLNK(st.stx_mode)) {
    info.kind = FileInfo::Kind::kLink;
  }
  info.size = static_cast<int64_t>(st.stx_size);
  info.modified_ns = nanoseconds(st.stx_mtime);
  // Not every file system records a birth time; stx_mask tells whether the field was filled in.
  if (st.stx_mask & STATX_BTIME) info.birth_ns = nanoseconds(st.stx_btime);
  info.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  info.index = st.stx_ino;
  return info;
}

// Some file systems do not give a type in their listings. nullopt marks that case, as distinct
// from kOther, a known type that is none of the three.
std::optional<FileInfo::Kind> kindOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileInfo::Kind::kRegular;
    case DT_DIR:
      return FileInfo::Kind::kDirectory;
    case DT_LNK:
      return FileInfo::Kind::kLink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return FileInfo::Kind::kOther;
  }
}

DIR* dirOf(intptr_t handle) { return reinterpret_cast<DIR*>(handle); }

base::Result<std::vector<DirectoryEntry>> readEntries(DIR* dir) {
  std::vector<DirectoryEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), kindOf(entry->d_type), std::nullopt});
  }
  if (errno != 0) return base::Fail(lastError());
  return entries;
}

// The caller supplies make because its lambda, written inside a Directory member, may use that
// class's constructor. Only name is opened; path is just recorded. O_NOFOLLOW refuses a link as
// the last component.
base::Result<Directory> openAt(int parent_fd, const std::string& name, const std::string& path,
                               Directory (*make)(intptr_t, std::string)) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(lastError());
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(saved));
  }
  return make(reinterpret_cast<intptr_t>(dir), path);
}

}  // namespace

base::Result<std::optional<FileInfo>> ExamineEntry(const std::string& path) {
  auto info = examineAt(AT_FDCWD, path.c_str());
  if (info) return std::optional<FileInfo>(std::move(*info));
  // A missing entry is a success with an empty optional; other errors, such as a denied
  // permission, remain failures.
  if (info.error().Is(std::errc::no_such_file_or_directory)) return std::optional<FileInfo>();
  return base::Fail(info.error());
}

base::Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  }
  int saved = errno;
  // These two mean the flag or the call is unsupported. Anything else, including EEXIST for a
  // taken name, is the final answer.
  if (saved != EINVAL && saved != ENOSYS) return base::Fail(base::Error::FromErrno(saved));
  // The file system cannot refuse a replacement by itself: check first, then rename.
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the target counts as taken.
  if (::lstat(to.c_str(), &st) == 0) return base::Fail(base::Error::FromErrno(EEXIST));
  if (errno != ENOENT) return base::Fail(lastError());
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(lastError());
  return base::Ok();
}

base::Status RenameReplacing(const std::string& from, const std::string& to) {
  // Does not copy between file systems: such a move fails with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(lastError());
  return base::Ok();
}

base::Status MakeDirectory(const std::string& path) {
  // Creates the last component only, open to its owner alone; an existing entry is an error.
  if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(lastError());
  return base::Ok();
}

base::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never their targets
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Error::FromErrno(ec.value()));
  }
  return base::Ok();
}

base::Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& path) {
  // Unlike Directory::Open, opendir follows a link at path.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(lastError());
  auto entries = readEntries(dir);
  ::closedir(dir);
  return entries;
}

// The source is left with -1, the mark for no stream, so each stream is closed once.
Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  // Without this test, self-assignment would close the stream and then keep its stale handle.
  if (this != &other) {
    if (handle_ != -1) ::closedir(dirOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (handle_ != -1) ::closedir(dirOf(handle_));
}

base::Result<Directory> Directory::Open(const std::string& path) {
  return openAt(AT_FDCWD, path, path,
                [](intptr_t handle, std::string at) { return Directory(handle, std::move(at)); });
}

// Opens relative to the held descriptor, so it still reaches the right folder after a rename. The
// text path only labels the result: "/" and "a" give "/a", "/srv" and "a" give "/srv/a".
base::Result<Directory> Directory::OpenChild(const std::string& name) const {
  std::string path = path_;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return openAt(::dirfd(dirOf(handle_)), name, path,
                [](intptr_t handle, std::string at) { return Directory(handle, std::move(at)); });
}

// Reads on from the stream's current position without a rewind, so one Directory gives its full
// listing once.
base::Result<std::vector<DirectoryEntry>> Directory::List() { return readEntries(dirOf(handle_)); }

base::Result<FileInfo> Directory::Examine(const std::string& name) const {
  return examineAt(::dirfd(dirOf(handle_)), name.c_str());
}

}  // namespace tarnwell::platform
