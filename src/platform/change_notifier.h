// File-system change notification: single directories are added (each without its
// subdirectories) and their changes are read back one notice at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::platform {

// The event buffer overflowed and events were lost.
extern const base::Error ErrNotifierOverflow;

// Operation flags of one change event.
enum ChangeOp : uint32_t {
  kChangeCreated = 1u << 0,  // created, or moved in from elsewhere
  kChangeWritten = 1u << 1,
  kChangeRemoved = 1u << 2,
  kChangeRenamed = 1u << 3,  // moved away or given a new name
  kChangeAttributes = 1u << 4,
};

struct ChangeEvent {
  std::string path;  // the affected entry: the watched directory joined with the entry's name
  uint32_t ops = 0;  // ChangeOp flags
};

// What one wait for the notifier gave.
struct ChangeNotice {
  enum class Kind {
    kEvent,         // `event` holds a change
    kError,         // `error` holds the failure; ErrNotifierOverflow when events were lost
    kDeadline,      // the deadline passed first
    kCancelled,     // the context ended first
    kEventsClosed,  // the event stream ended
    kErrorsClosed,  // the error stream ended
  };
  Kind kind = Kind::kDeadline;
  ChangeEvent event;
  std::optional<base::Error> error;
};

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches one directory (not its subdirectories). Links are never followed. Adding a directory
  // that is already watched under another path moves the watch to this path.
  virtual base::Status Add(const std::string& directory) = 0;
  // Waits for the next notice, for the context to end, or for the deadline (none: no deadline).
  virtual ChangeNotice Next(const base::Context& ctx,
                            std::optional<base::Clock::time_point> deadline) = 0;
};

// The operating system's notifier: inotify with one watch per directory on Linux; on Windows one
// ReadDirectoryChangesW over the tree of the first directory added, reporting the entries of
// added directories only, with "\" in its paths.
base::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifier();

}  // namespace tarnwell::platform
