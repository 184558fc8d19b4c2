// The walk of the local scan: entries of each directory in lexical order, links never followed,
// and one notice kept for the last entry skipped for a reason the user should know.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/file_identity.h"
#include "platform/files.h"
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

using platform::DirectoryEntry;
using platform::FileInfo;

// One directory being walked: it stays open, so that its entries are examined relative to it
// rather than by their whole path.
struct directoryFrame {
  std::string absolute;
  std::string relative;
  platform::Directory dir;
  std::vector<DirectoryEntry> entries;
  size_t next = 0;
};

base::Error walkError(const base::Error& cause, std::string_view what, const std::string& path) {
  return base::Error::Wrap(base::Error::Wrap(cause, fmt::format("{} {}", what, path)),
                           "scan local path");
}

// Lists an open directory by name.
base::Result<directoryFrame> listDirectory(base::Result<platform::Directory> opened,
                                           std::string absolute, std::string relative) {
  if (!opened) return base::Fail(walkError(opened.error(), "open", absolute));
  directoryFrame frame{std::move(absolute), std::move(relative), std::move(*opened), {}, 0};
  auto entries = frame.dir.List();
  if (!entries) return base::Fail(walkError(entries.error(), "read directory", frame.absolute));
  frame.entries = std::move(*entries);
  std::sort(frame.entries.begin(), frame.entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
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
base::Result<FileInfo> inspect(const directoryFrame& parent, const std::string& name) {
  auto info = parent.dir.Examine(name);
  if (!info) return base::Fail(base::Error::Wrap(info.error(), "inspect local file"));
  return info;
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
                                                  const DirectoryEntry& entry, localWalk& walk) {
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
  std::optional<FileInfo> st = entry.info;
  if (!st && !entry.kind) {
    auto examined = inspect(parent, entry.name);
    if (!examined) return base::Fail(examined.error());
    st = *examined;
  }
  bool is_link = (st ? st->kind : *entry.kind) == FileInfo::Kind::kLink;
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
  if (st->kind == FileInfo::Kind::kDirectory) {
    observed.kind = std::string_view(kKindDirectory);
  } else if (st->kind == FileInfo::Kind::kRegular) {
    observed.kind = std::string_view(kKindFile);
  } else if (st->kind == FileInfo::Kind::kLink) {  // replaced by a link since it was listed
    walk.warning = "已跳过符号链接或重解析点：" + entry.name;
    return std::nullopt;
  } else {
    walk.warning = "已跳过非普通文件：" + entry.name;
    return std::nullopt;
  }
  observed.path = walk.texts.Add(relative);
  const std::string key = Key(relative);
  observed.key = key == relative ? observed.path : packedText(walk.texts.Add(key));
  observed.size = st->size;
  observed.mtime = st->modified_ns;
  observed.device = deviceSlot(walk, st->device);
  observed.inode = st->index;
  if (st->birth_ns) observed.birth = *st->birth_ns;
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
  auto top = listDirectory(platform::Directory::Open(root), root, "");
  if (!top) return base::Fail(top.error());
  std::vector<directoryFrame> stack;
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    directoryFrame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirectoryEntry& entry = frame.entries[frame.next++];
    auto observed = observe(frame, entry, walk);
    if (!observed) return base::Fail(observed.error());
    if (!*observed) continue;
    walk.entries.push_back(std::move(**observed));
    const observedFile& added = walk.entries.back();
    if (added.kind != kKindDirectory) continue;
    TW_TRY(ctx.Err());
    auto child = listDirectory(frame.dir.OpenChild(entry.name), added.absolute(root),
                               std::string(added.path));
    if (!child) return base::Fail(child.error());
    stack.push_back(std::move(*child));  // `frame` and `entry` are not used past this point
  }
  return walk;
}

}  // namespace tarnwell::syncengine
