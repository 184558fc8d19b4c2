// The change notifier on ReadDirectoryChangesW: the first directory added is watched with its
// whole subtree in one read, and every directory added below it only widens a filter, so the
// notices are those of per-directory watches (an entry's change is reported when its folder was
// added) while the system keeps a single watch. A lost buffer, told by ERROR_NOTIFY_ENUM_DIR or
// by a read that completes empty, is the overflow error.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "platform/change_notifier.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {

const base::Error ErrNotifierOverflow = base::Error::New("filesystem event queue overflowed");

namespace {

// The most a read over the network may return; enough locally for bursts of several hundred.
constexpr DWORD kBufferSize = 64 * 1024;
// How often a wait looks at its context. A stop callback would end it at once, but under
// mingw-w64's libstdc++ 12 a stop_callback destroyed while its callback still runs on the
// cancelling thread can wait forever (its semaphore has no futex there and loses the wake-up),
// which a cancel that wakes this very wait makes likely.
constexpr DWORD kCancelCheckMs = 100;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                                FILE_NOTIFY_CHANGE_SECURITY;

uint32_t opsOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return kChangeCreated;
    case FILE_ACTION_REMOVED:
      return kChangeRemoved;
    case FILE_ACTION_MODIFIED:
      return kChangeWritten;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return kChangeRenamed;
    default:
      return 0;
  }
}

ChangeNotice noticeOf(ChangeNotice::Kind kind) {
  ChangeNotice notice;
  notice.kind = kind;
  return notice;
}

ChangeNotice errorNotice(base::Error error) {
  ChangeNotice notice = noticeOf(ChangeNotice::Kind::kError);
  notice.error = std::move(error);
  return notice;
}

ChangeNotice eventNotice(std::string path, uint32_t ops) {
  ChangeNotice notice = noticeOf(ChangeNotice::Kind::kEvent);
  notice.event.path = std::move(path);
  notice.event.ops = ops;
  return notice;
}

// "/" as "\" and no trailing separator (except a drive's root), as paths are compared here.
std::string normalized(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  while (path.size() > 1 && path.back() == '\\' && !(path.size() == 3 && path[1] == ':')) {
    path.pop_back();
  }
  return path;
}

bool within(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root.back() == '\\' || path[root.size()] == '\\';
}

// The folder of an entry, as normalized() writes it ("C:\\" for an entry of a drive's root).
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('\\');
  if (slash == std::string::npos) return std::string();
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// One outstanding read over a directory and its subtree.
struct Watch {
  std::string root;
  windows::Handle directory;
  windows::Handle done;  // signalled when the read completes
  OVERLAPPED overlapped{};
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(kBufferSize / sizeof(DWORD));
  bool reading = false;

  DWORD Start() {
    ResetEvent(done.Get());
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done.Get();
    if (!ReadDirectoryChangesW(directory.Get(), buffer.get(), kBufferSize, TRUE, kNotifyFilter,
                               nullptr, &overlapped, nullptr)) {
      return GetLastError();
    }
    reading = true;
    return ERROR_SUCCESS;
  }

  // The outstanding read, if any, is cancelled and waited for: the buffer must outlive it.
  ~Watch() {
    if (!reading) return;
    CancelIoEx(directory.Get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(directory.Get(), &overlapped, &ignored, TRUE);
  }
};

class DirectoryChangesNotifier final : public ChangeNotifier {
 public:
  DirectoryChangesNotifier() = default;

  base::Status Add(const std::string& directory) override {
    std::string path = normalized(directory);
    auto wide = windows::WidePath(path);
    if (!wide) return base::Fail(wide.error());
    windows::Handle handle(CreateFileW(
        wide->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OVERLAPPED, nullptr));
    if (!handle.Valid()) return base::Fail(windows::SystemError(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.Get(), &info)) {
      return base::Fail(windows::SystemError(GetLastError()));
    }
    // Only real directories, as a watch never follows a link.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return base::Fail(windows::SystemError(ERROR_DIRECTORY));
    }
    for (const auto& watch : watches_) {
      if (within(path, watch->root)) {
        added_.insert(path);
        return base::Ok();
      }
    }
    auto watch = std::make_unique<Watch>();
    watch->root = path;
    watch->directory = std::move(handle);
    watch->done = windows::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watch->done.Valid()) return base::Fail(windows::SystemError(GetLastError()));
    if (DWORD code = watch->Start(); code != ERROR_SUCCESS) {
      return base::Fail(windows::SystemError(code));
    }
    // Watches of folders below this one are now covered by it.
    std::erase_if(watches_, [&](const auto& other) { return within(other->root, path); });
    watches_.push_back(std::move(watch));
    added_.insert(path);
    return base::Ok();
  }

  ChangeNotice Next(const base::Context& ctx,
                    std::optional<base::Clock::time_point> deadline) override {
    for (;;) {
      if (ctx.Done()) return noticeOf(ChangeNotice::Kind::kCancelled);
      if (!ready_.empty()) {
        ChangeNotice notice = std::move(ready_.front());
        ready_.pop_front();
        return notice;
      }
      std::optional<ChangeNotice> outcome = waitAndRead(ctx, deadline);
      if (outcome) return std::move(*outcome);
    }
  }

 private:
  // One wait; a notice when the wait ended in something other than new events.
  std::optional<ChangeNotice> waitAndRead(const base::Context& ctx,
                                          std::optional<base::Clock::time_point> deadline) {
    std::optional<base::Clock::time_point> until = deadline;
    if (ctx.Deadline() && (!until || *ctx.Deadline() < *until)) until = ctx.Deadline();
    DWORD timeout = INFINITE;
    if (until) {
      auto left = std::max(*until - base::Clock::now(), base::Clock::duration::zero());
      // Rounded up, so that a wait never ends just before its deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
    }
    timeout = std::min(timeout, kCancelCheckMs);
    std::vector<HANDLE> handles;
    for (const auto& watch : watches_) handles.push_back(watch->done.Get());
    if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
      return errorNotice(base::Error::New("too many separate watched folders"));
    }
    DWORD woken = WAIT_TIMEOUT;
    if (handles.empty()) {
      Sleep(timeout);
    } else {
      woken = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                     timeout);
    }
    if (woken == WAIT_FAILED) {
      return errorNotice(
          base::Error::Wrap(windows::SystemError(GetLastError()), "wait for file events"));
    }
    if (ctx.Done()) return noticeOf(ChangeNotice::Kind::kCancelled);
    if (woken >= WAIT_OBJECT_0 && woken < WAIT_OBJECT_0 + handles.size()) {
      collect(woken - WAIT_OBJECT_0);
      return std::nullopt;
    }
    if (deadline && base::Clock::now() >= *deadline) return noticeOf(ChangeNotice::Kind::kDeadline);
    return std::nullopt;
  }

  // Takes the completed read of one watch and starts the next.
  void collect(size_t index) {
    Watch& watch = *watches_[index];
    watch.reading = false;
    DWORD bytes = 0;
    if (!GetOverlappedResult(watch.directory.Get(), &watch.overlapped, &bytes, FALSE)) {
      DWORD code = GetLastError();
      if (code != ERROR_NOTIFY_ENUM_DIR) {
        // The watched folder itself went away (or cannot be read any more): as a removed
        // folder's watch ends on Linux.
        ready_.push_back(eventNotice(watch.root, kChangeRemoved));
        forget(watch.root);
        watches_.erase(watches_.begin() + static_cast<ptrdiff_t>(index));
        return;
      }
      bytes = 0;
    }
    if (bytes == 0) {
      ready_.push_back(errorNotice(ErrNotifierOverflow));
    } else {
      queueEvents(watch, bytes);
    }
    if (DWORD code = watch.Start(); code != ERROR_SUCCESS) {
      ready_.push_back(
          errorNotice(base::Error::Wrap(windows::SystemError(code), "read file events")));
      watches_.erase(watches_.begin() + static_cast<ptrdiff_t>(index));
    }
  }

  void queueEvents(const Watch& watch, DWORD bytes) {
    const auto* base = reinterpret_cast<const char*>(watch.buffer.get());
    for (DWORD offset = 0; offset < bytes;) {
      const auto* raw = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
      std::string name =
          windows::Utf8(std::wstring_view(raw->FileName, raw->FileNameLength / sizeof(wchar_t)));
      std::string path = joined(watch.root, name);
      uint32_t ops = opsOf(raw->Action);
      // Reported only when the entry's folder was added, as a per-folder watch would.
      if (ops != 0 && added_.contains(folderOf(path))) ready_.push_back(eventNotice(path, ops));
      if (ops & (kChangeRemoved | kChangeRenamed)) forget(path);
      if (raw->NextEntryOffset == 0) break;
      offset += raw->NextEntryOffset;
    }
  }

  // A folder that is gone, and everything added below it, are no longer watched.
  void forget(const std::string& path) {
    auto it = added_.lower_bound(path);
    while (it != added_.end() && it->starts_with(path)) {
      if (within(*it, path)) {
        it = added_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<std::unique_ptr<Watch>> watches_;
  std::set<std::string> added_;  // every added folder, normalized
  std::deque<ChangeNotice> ready_;
};

}  // namespace

base::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifier() {
  return std::unique_ptr<ChangeNotifier>(new DirectoryChangesNotifier());
}

}  // namespace tarnwell::platform
