// The walk of the local scan: entries of each directory in lexical order, links never followed,
// and one notice kept for the last entry skipped for a reason the user should know.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/file_identity.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {
namespace {

// Recovery copies made when local content was moved aside.
constexpr std::string_view kRecoveryNamePrefix = ".tarnwell-recovery-";

struct listedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

struct directoryFrame {
  std::string absolute;
  std::string relative;
  std::vector<listedEntry> entries;
  size_t next = 0;
};

base::Error walkError(int errno_value, std::string_view what, const std::string& path) {
  return base::Error::Wrap(
      base::Error::Wrap(base::Error::FromErrno(errno_value), fmt::format("{} {}", what, path)),
      "scan local path");
}

base::Result<std::vector<listedEntry>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(walkError(errno, "open", path));
  std::vector<listedEntry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) return base::Fail(walkError(saved, "read directory", path));
  std::sort(entries.begin(), entries.end(),
            [](const listedEntry& a, const listedEntry& b) { return a.name < b.name; });
  return entries;
}

std::string childPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The entry's information, its birth time included where the file system keeps one.
base::Result<struct statx> inspect(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return base::FailErrno("inspect local file");
  }
  return st;
}

int64_t nanoseconds(const statx_timestamp& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The entry as the scan records it, or nullopt when it is skipped.
base::Result<std::optional<observedFile>> observe(const std::string& root,
                                                  const directoryFrame& parent,
                                                  const listedEntry& entry, localWalk& walk) {
  const std::string absolute = childPath(parent.absolute, entry.name);
  const std::string relative =
      parent.relative.empty() ? entry.name : parent.relative + "/" + entry.name;
  if (entry.name.starts_with(kRecoveryNamePrefix)) {
    walk.warning = "本地内容已保留在 " + absolute;
    return std::nullopt;
  }
  if (IgnoreLocal(entry.name)) {
    walk.ignored_keys.insert(Key(relative));
    return std::nullopt;
  }
  std::optional<struct statx> st;
  if (entry.type == DT_UNKNOWN) {
    auto examined = inspect(absolute);
    TW_TRY(examined);
    st = *examined;
  }
  bool is_link = st ? S_ISLNK(st->stx_mode) : entry.type == DT_LNK;
  if (is_link) {
    walk.warning = "已跳过符号链接或重解析点：" + entry.name;
    return std::nullopt;
  }
  if (!ValidName(entry.name)) {
    walk.warning = "已跳过无法同步的路径：" + entry.name;
    return std::nullopt;
  }
  if (!Absolute(root, relative)) {
    walk.warning = "已跳过超长或非法路径：" + entry.name;
    return std::nullopt;
  }
  if (!st) {
    auto examined = inspect(absolute);
    TW_TRY(examined);
    st = *examined;
  }
  observedFile observed;
  if (S_ISDIR(st->stx_mode)) {
    observed.kind = kKindDirectory;
  } else if (S_ISREG(st->stx_mode)) {
    observed.kind = kKindFile;
  } else if (S_ISLNK(st->stx_mode)) {  // replaced by a link since it was listed
    walk.warning = "已跳过符号链接或重解析点：" + entry.name;
    return std::nullopt;
  } else {
    walk.warning = "已跳过非普通文件：" + entry.name;
    return std::nullopt;
  }
  observed.path = relative;
  observed.absolute = absolute;
  observed.key = Key(relative);
  observed.size = static_cast<int64_t>(st->stx_size);
  observed.mtime = nanoseconds(st->stx_mtime);
  observed.identity =
      platform::FormatFileIdentity(makedev(st->stx_dev_major, st->stx_dev_minor), st->stx_ino);
  if (st->stx_mask & STATX_BTIME) observed.birth = nanoseconds(st->stx_btime);
  return observed;
}

}  // namespace

base::Result<localWalk> walkLocal(const base::Context& ctx, const std::string& root) {
  localWalk walk;
  auto top = listDirectory(root);
  TW_TRY(top);
  std::vector<directoryFrame> stack;
  stack.push_back({root, "", std::move(*top)});
  while (!stack.empty()) {
    directoryFrame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const listedEntry& entry = frame.entries[frame.next++];
    auto observed = observe(root, frame, entry, walk);
    TW_TRY(observed);
    if (!*observed) continue;
    walk.entries.push_back(std::move(**observed));
    const observedFile& added = walk.entries.back();
    if (added.kind != kKindDirectory) continue;
    TW_TRY(ctx.Err());
    auto children = listDirectory(added.absolute);
    TW_TRY(children);
    stack.push_back({added.absolute, added.path, std::move(*children)});
  }
  return walk;
}

}  // namespace tarnwell::syncengine
