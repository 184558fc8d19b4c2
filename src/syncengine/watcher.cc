/*
 * Turns change notices for a directory tree into wake-ups that carry no detail, so the receiver
 * has to scan to learn what changed. Watch creates the notifier and hands it to watchWith, which
 * adds the tree through watchTree and then loops on the notifier's Next. An event sets or pushes
 * back a deadline, and reaching the deadline posts the wake-up. Directories created later go
 * through watchTree again.
 */
#include "syncengine/watcher.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

using platform::FileInfo;

base::Error walkError(const base::Error& cause, std::string_view what, const std::string& path) {
  return base::Error::Wrap(base::Error::Wrap(cause, fmt::format("{} {}", what, path)),
                           "walk watch directory");
}

// The subdirectories of `directory` that are real directories (no links).
base::Result<std::vector<std::string>> subdirectories(const std::string& directory) {
  auto entries = platform::ListDirectory(directory);
  if (!entries) {
    // The listing fails at the open or while reading; both are told as the open was.
    return base::Fail(walkError(entries.error(), "open", directory));
  }
  std::vector<std::string> found;
  for (const platform::DirectoryEntry& entry : *entries) {
    std::string child = directory + "/" + entry.name;
    // An entry whose kind the listing left out compares unequal to kDirectory, so this starts
    // false and the lookup below decides.
    bool is_directory = entry.kind == FileInfo::Kind::kDirectory;
    if (!entry.kind) {
      auto info = platform::LinkInfo(child);
      if (!info) {
        if (info.error().Is(std::errc::no_such_file_or_directory)) continue;  // gone since listed
        return base::Fail(walkError(info.error(), "lstat", child));
      }
      is_directory = info->kind == FileInfo::Kind::kDirectory;
    }
    if (is_directory) found.push_back(std::move(child));
  }
  return found;
}

}  // namespace

base::Status watchTree(platform::ChangeNotifier& notifier, const std::string& directory,
                       bool check_top_name) {
  auto st = platform::LinkInfo(directory);
  if (!st) return base::Fail(walkError(st.error(), "lstat", directory));
  if (st->kind != FileInfo::Kind::kDirectory)
    return base::Ok();  // links are neither added nor followed
  // The sync root is watched whatever its name; a directory created later passes the same filter
  // as the children below.
  if (check_top_name && IgnoreLocal(platform::NameOf(directory))) return base::Ok();
  std::vector<std::string> pending = {directory};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    // Added before its children are listed, so a subdirectory made in between is in the listing or
    // comes as an event. Listing first would leave a gap in which it is in neither.
    if (auto added = notifier.Add(current); !added) {
      return base::Fail(
          base::Error::Wrap(added.error(), fmt::format("watch directory {}", current)));
    }
    auto children = subdirectories(current);
    if (!children) return base::Fail(children.error());
    for (std::string& child : *children) {
      if (!IgnoreLocal(platform::NameOf(child))) pending.push_back(std::move(child));
    }
  }
  return base::Ok();
}

base::Status Watch(const base::Context& ctx, const std::string& root, base::WakeSignal& wake) {
  auto notifier = platform::NewChangeNotifier();
  if (!notifier)
    return base::Fail(base::Error::Wrap(notifier.error(), "create filesystem watcher"));
  return watchWith(ctx, root, wake, **notifier, WatchOptions{});
}

namespace {

// False also when the path is already gone. A short-lived temporary file thus just restarts the
// settle time, where watchTree's lstat error would post a wake-up at once.
bool isRealDirectory(const std::string& path) {
  auto st = platform::LinkInfo(path);
  return st && st->kind == FileInfo::Kind::kDirectory;
}

}  // namespace

base::Status watchWith(const base::Context& ctx, const std::string& root, base::WakeSignal& wake,
                       platform::ChangeNotifier& notifier, const WatchOptions& options) {
  TW_TRY(watchTree(notifier, root, /*check_top_name=*/false));
  if (options.on_watching) options.on_watching();
  using Kind = platform::ChangeNotice::Kind;
  // Empty while no wake-up is owed.
  std::optional<base::Clock::time_point> deadline;
  for (;;) {
    platform::ChangeNotice notice = notifier.Next(ctx, deadline);
    switch (notice.kind) {
      // A wake-up still owed at this point is dropped.
      case Kind::kCancelled:
        return base::Ok();
      case Kind::kDeadline:
        wake.Post();
        // Left set, the deadline that has just passed would go into Next again.
        deadline.reset();
        break;
      case Kind::kError:
        if (notice.error->Is(platform::ErrNotifierOverflow)) {
          wake.Post();  // events were lost: let the scan find out what changed
          break;
        }
        return base::Fail(base::Error::Wrap(*notice.error, "filesystem watcher"));
      case Kind::kErrorsClosed:
        return base::Fail("filesystem watcher error channel closed");
      case Kind::kEventsClosed:
        return base::Fail("filesystem watcher closed unexpectedly");
      case Kind::kEvent:
        if ((notice.event.ops & platform::kChangeCreated) && isRealDirectory(notice.event.path)) {
          // Watch a new directory at once so that changes inside it are not missed.
          if (!watchTree(notifier, notice.event.path, /*check_top_name=*/true)) wake.Post();
        }
        // Each event restarts the quiet time: with 800 ms, events at 0 and 500 ms move the
        // deadline from 800 to 1300, and one wake-up covers both.
        deadline = base::Clock::now() + options.settle;
        break;
    }
  }
}

}  // namespace tarnwell::syncengine
