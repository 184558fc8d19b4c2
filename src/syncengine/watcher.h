// The file-system watcher: observes the whole sync root and, once a burst of changes has
// settled, posts one wake-up so that a sync cycle's scan finds what changed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/wake_signal.h"
#include "platform/change_notifier.h"

namespace tarnwell::syncengine {

// Blocks while it watches `root`. Succeeds when the context is cancelled; fails when watching
// cannot start or cannot go on.
base::Status Watch(const base::Context& ctx, const std::string& root, base::WakeSignal& wake);

struct WatchOptions {
  // The quiet time after the latest change before the wake-up.
  std::chrono::milliseconds settle{800};
  // Called once the initial tree is watched.
  std::function<void()> on_watching;
};

// Watch on a given notifier.
base::Status watchWith(const base::Context& ctx, const std::string& root, base::WakeSignal& wake,
                       platform::ChangeNotifier& notifier, const WatchOptions& options);

// Adds `directory` and every directory below it to the notifier, not following links and
// skipping directories whose names the scan ignores (the walk's own top only when
// `check_top_name`).
base::Status watchTree(platform::ChangeNotifier& notifier, const std::string& directory,
                       bool check_top_name);

}  // namespace tarnwell::syncengine
