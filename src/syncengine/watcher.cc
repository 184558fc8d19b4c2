/*
 * Keeps a change notifier subscribed to the directories of a sync root and turns bursts of change
 * events into wake-ups. Watch creates the platform notifier and hands it to watchWith, which adds
 * the existing tree through watchTree and then loops on the notifier until the context is
 * cancelled or watching fails. Directories created later are added from inside that loop by the
 * same watchTree. The wake-up carries no paths, so finding out what changed is left to whoever
 * waits on the signal.
 */
#include "syncengine/watcher.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

// The errno value is passed in rather than read here, because a caller may have to run closedir
// first, which can overwrite it.
base::Error walkError(int errno_value, std::string_view what, const std::string& path) {
  return base::Error::Wrap(
      base::Error::Wrap(base::Error::FromErrno(errno_value), fmt::format("{} {}", what, path)),
      "walk watch directory");
}

std::string lastName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The subdirectories of `directory` that are real directories (no links).
base::Result<std::vector<std::string>> subdirectories(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return base::Fail(walkError(errno, "open", directory));
  std::vector<std::string> found;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because an lstat in the previous round may have left it set.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = directory + "/" + std::string(name);
    bool is_directory = entry->d_type == DT_DIR;
    // Some file systems leave the type unknown. lstat then decides without following links,
    // matching DT_DIR, which a link to a directory does not have.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        int saved = errno;
        ::closedir(dir);
        return base::Fail(walkError(saved, "lstat", child));
      }
      is_directory = S_ISDIR(st.st_mode);
    }
    if (is_directory) found.push_back(std::move(child));
  }
  // Still the errno of the last readdir: 0 means the listing is complete. It is saved before
  // closedir can change it.
  int saved = errno;
  ::closedir(dir);
  if (saved != 0) return base::Fail(walkError(saved, "read directory", directory));
  return found;
}

}  // namespace

base::Status watchTree(platform::ChangeNotifier& notifier, const std::string& directory,
                       bool check_top_name) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    return base::Fail(walkError(errno, "lstat", directory));
  }
  if (!S_ISDIR(st.st_mode)) return base::Ok();  // links are neither added nor followed
  if (check_top_name && IgnoreLocal(lastName(directory))) return base::Ok();
  // An explicit stack replaces recursion, so a deep tree costs heap rather than call stack.
  std::vector<std::string> pending = {directory};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    // Added before it is listed: a subdirectory made in between is then either in the listing or
    // reported as an event. The other order would leave a gap in which it shows up in neither.
    if (auto added = notifier.Add(current); !added) {
      return base::Fail(
          base::Error::Wrap(added.error(), fmt::format("watch directory {}", current)));
    }
    auto children = subdirectories(current);
    if (!children) return base::Fail(children.error());
    for (std::string& child : *children) {
      if (!IgnoreLocal(lastName(child))) pending.push_back(std::move(child));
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

bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status watchWith(const base::Context& ctx, const std::string& root, base::WakeSignal& wake,
                       platform::ChangeNotifier& notifier, const WatchOptions& options) {
  TW_TRY(watchTree(notifier, root, /*check_top_name=*/false));
  if (options.on_watching) options.on_watching();
  using Kind = platform::ChangeNotice::Kind;
  // Empty while no change is waiting to settle.
  std::optional<base::Clock::time_point> deadline;
  for (;;) {
    platform::ChangeNotice notice = notifier.Next(ctx, deadline);
    switch (notice.kind) {
      case Kind::kCancelled:
        return base::Ok();
      case Kind::kDeadline:
        wake.Post();
        // Without the reset the passed deadline would stay set, and one burst would post again and
        // again.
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
        // Failing to watch the new directory does not end the loop; a wake-up is posted at once
        // instead, so that a scan looks at it.
        if ((notice.event.ops & platform::kChangeCreated) && isRealDirectory(notice.event.path)) {
          // Watch a new directory at once so that changes inside it are not missed.
          if (!watchTree(notifier, notice.event.path, /*check_top_name=*/true)) wake.Post();
        }
        // Each event moves the deadline. With a settle time of 800 ms, events at 0, 500 and 1000
        // ms give one wake-up at about 1800 ms.
        deadline = base::Clock::now() + options.settle;
        break;
    }
  }
}

}  // namespace tarnwell::syncengine
