// The walk of the local scan: entries of each directory in lexical order, links never followed,
// and one notice kept for the last entry skipped for a reason the user should know.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "platform/file_identity.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"
#include "syncengine/skipped_remote.h"

namespace tarnwell::syncengine {
namespace {

// Arena blocks: large enough that a big tree needs few, small enough for a small one.
constexpr size_t kArenaBlock = 64 * 1024;

// Recovery copies made when local content was moved aside.
constexpr std::string_view kRecoveryNamePrefix = ".tarnwell-recovery-";

struct listedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Closes a directory stream when it goes out of scope.
struct directoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using directoryStream = std::unique_ptr<DIR, directoryCloser>;

// One directory being walked: it stays open, so that its entries are examined relative to it
// rather than by their whole path.
struct directoryFrame {
  std::string absolute;
  std::string relative;
  directoryStream dir;
  std::vector<listedEntry> entries;
  size_t next = 0;
};

base::Error walkError(int errno_value, std::string_view what, const std::string& path) {
  return base::Error::Wrap(
      base::Error::Wrap(base::Error::FromErrno(errno_value), fmt::format("{} {}", what, path)),
      "scan local path");
}

// Opens a directory (relative to `parent_fd`, never through a link) and lists it by name.
base::Result<directoryFrame> openDirectory(int parent_fd, const std::string& name,
                                           std::string absolute, std::string relative) {
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(walkError(errno, "open", absolute));
  directoryFrame frame{std::move(absolute), std::move(relative), directoryStream(::fdopendir(fd))};
  if (!frame.dir) {
    int saved = errno;
    ::close(fd);
    return base::Fail(walkError(saved, "open", frame.absolute));
  }
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(frame.dir.get());
    if (entry == nullptr) break;
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    frame.entries.push_back({std::string(entry_name), entry->d_type});
  }
  if (errno != 0) return base::Fail(walkError(errno, "read directory", frame.absolute));
  std::sort(frame.entries.begin(), frame.entries.end(),
            [](const listedEntry& a, const listedEntry& b) { return a.name < b.name; });
  return frame;
}

std::string childPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path += directory;
  if (directory.empty() || directory.back() != '/') path += '/';
  path += name;
  return path;
}

// The entry's information, its birth time included where the file system keeps one.
base::Result<struct statx> inspect(const directoryFrame& parent, const std::string& name) {
  struct statx st {};
  if (::statx(::dirfd(parent.dir.get()), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return base::FailErrno("inspect local file");
  }
  return st;
}

int64_t nanoseconds(const statx_timestamp& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The position of `device` among the walk's devices, added when new; the last one is met most.
uint32_t deviceSlot(localWalk& walk, uint64_t device) {
  for (size_t i = walk.devices.size(); i-- > 0;) {
    if (walk.devices[i] == device) return static_cast<uint32_t>(i);
  }
  walk.devices.push_back(device);
  return static_cast<uint32_t>(walk.devices.size() - 1);
}

// The entry as the scan records it, or nullopt when it is skipped.
base::Result<std::optional<observedFile>> observe(const directoryFrame& parent,
                                                  const listedEntry& entry, localWalk& walk) {
  const std::string relative =
      parent.relative.empty() ? entry.name : parent.relative + "/" + entry.name;
  if (entry.name.starts_with(kRecoveryNamePrefix)) {
    walk.warning = "本地内容已保留在 " + childPath(parent.absolute, entry.name);
    return std::nullopt;
  }
  if (IgnoreLocal(entry.name)) {
    if (entry.name.starts_with(kRenamePrefix)) {
      walk.rename_leftovers.push_back(childPath(parent.absolute, entry.name));
    }
    walk.ignored_keys.insert(Key(relative));
    return std::nullopt;
  }
  std::optional<struct statx> st;
  if (entry.type == DT_UNKNOWN) {
    auto examined = inspect(parent, entry.name);
    if (!examined) return base::Fail(examined.error());
    st = *examined;
  }
  bool is_link = st ? S_ISLNK(st->stx_mode) : entry.type == DT_LNK;
  if (is_link) {
    walk.warning = "已跳过符号链接或重解析点：" + entry.name;
    return std::nullopt;
  }
  if (!ValidName(entry.name)) {
    walk.warning = kSkippedPathNotice + entry.name;
    return std::nullopt;
  }
  // The relative path is built from names that each passed ValidName on the way down, so no
  // component is empty, "." or "..", and it cannot leave the root. Its length is held to the
  // limit the server's nodes meet, or the upload would come back as an event no device can
  // apply. Its mapping, if any, is not taken for a deletion: the entry is still there.
  if (!withinPathLimit(relative)) {
    walk.warning = "已跳过超长或非法路径：" + relative;
    walk.ignored_keys.insert(Key(relative));
    return std::nullopt;
  }
  if (!st) {
    auto examined = inspect(parent, entry.name);
    if (!examined) return base::Fail(examined.error());
    st = *examined;
  }
  observedFile observed;
  if (S_ISDIR(st->stx_mode)) {
    observed.kind = std::string_view(kKindDirectory);
  } else if (S_ISREG(st->stx_mode)) {
    observed.kind = std::string_view(kKindFile);
  } else if (S_ISLNK(st->stx_mode)) {  // replaced by a link since it was listed
    walk.warning = "已跳过符号链接或重解析点：" + entry.name;
    return std::nullopt;
  } else {
    walk.warning = "已跳过非普通文件：" + entry.name;
    return std::nullopt;
  }
  observed.path = walk.texts.Add(relative);
  const std::string key = Key(relative);
  observed.key = key == relative ? observed.path : packedText(walk.texts.Add(key));
  observed.size = static_cast<int64_t>(st->stx_size);
  observed.mtime = nanoseconds(st->stx_mtime);
  observed.device = deviceSlot(walk, makedev(st->stx_dev_major, st->stx_dev_minor));
  observed.inode = st->stx_ino;
  if (st->stx_mask & STATX_BTIME) observed.birth = nanoseconds(st->stx_btime);
  return observed;
}

}  // namespace

std::string_view textArena::Add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > left_) {
    const size_t size = std::max(kArenaBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* start = free_;
  std::copy(text.begin(), text.end(), start);
  free_ += text.size();
  left_ -= text.size();
  return std::string_view(start, text.size());
}

std::string observedFile::absolute(const std::string& root) const { return childPath(root, path); }

std::string localWalk::identity(const observedFile& entry) const {
  return platform::FormatFileIdentity(devices[entry.device], entry.inode);
}

base::Result<localWalk> walkLocal(const base::Context& ctx, const std::string& root,
                                  size_t expected) {
  localWalk walk;
  walk.entries.reserve(expected + expected / 8 + 16);
  auto top = openDirectory(AT_FDCWD, root, root, "");
  if (!top) return base::Fail(top.error());
  std::vector<directoryFrame> stack;
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    directoryFrame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const listedEntry& entry = frame.entries[frame.next++];
    auto observed = observe(frame, entry, walk);
    if (!observed) return base::Fail(observed.error());
    if (!*observed) continue;
    walk.entries.push_back(std::move(**observed));
    const observedFile& added = walk.entries.back();
    if (added.kind != kKindDirectory) continue;
    TW_TRY(ctx.Err());
    auto child = openDirectory(::dirfd(frame.dir.get()), entry.name, added.absolute(root),
                               std::string(added.path));
    if (!child) return base::Fail(child.error());
    stack.push_back(std::move(*child));  // `frame` and `entry` are not used past this point
  }
  return walk;
}

}  // namespace tarnwell::syncengine
