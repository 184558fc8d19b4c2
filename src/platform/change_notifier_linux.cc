// The change notifier on inotify: one watch per directory, a queue overflow as its own error, and
// an eventfd that lets a cancelled context end the wait at once.
#include "platform/change_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stop_token>
#include <unordered_map>

namespace tarnwell::platform {

const base::Error ErrNotifierOverflow = base::Error::New("filesystem event queue overflowed");

namespace {

// IN_ONLYDIR refuses anything but a directory, and IN_DONT_FOLLOW keeps a symbolic link from being
// followed to its target.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;

// One kernel mask can set several ops. Bits without a counterpart are ignored, so IN_CREATE |
// IN_ISDIR gives just kChangeCreated; a result of 0 makes queueEvent drop the event.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kChangeCreated;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= kChangeWritten;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kChangeRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kChangeRenamed;
  if (mask & IN_ATTRIB) ops |= kChangeAttributes;
  return ops;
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

// Owns both descriptors. directories_ and ready_ have no lock, so calls to Add and Next must not
// overlap.
class InotifyNotifier final : public ChangeNotifier {
 public:
  InotifyNotifier(int events_fd, int wake_fd) : events_fd_(events_fd), wake_fd_(wake_fd) {}
  ~InotifyNotifier() override {
    ::close(events_fd_);
    ::close(wake_fd_);
  }
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  base::Status Add(const std::string& directory) override {
    int wd = ::inotify_add_watch(events_fd_, directory.c_str(), kWatchMask);
    if (wd < 0) return base::Fail(base::Error::FromErrno(errno));
    // inotify returns the same descriptor when a directory is added again, even under another
    // path; the newest path then names its events.
    directories_[wd] = directory;
    return base::Ok();
  }

  ChangeNotice Next(const base::Context& ctx,
                    std::optional<base::Clock::time_point> deadline) override {
    for (;;) {
      // Checked before the queue, so cancellation wins over notices already waiting; they stay in
      // ready_ for a later call.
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
    // The earlier deadline bounds the wait, but only the caller's own is reported as kDeadline
    // below.
    if (ctx.Deadline() && (!until || *ctx.Deadline() < *until)) until = ctx.Deadline();
    timespec timeout{};
    if (until) {
      // A deadline already past becomes a zero timeout: ppoll still looks once, and pending events
      // are read before kDeadline is considered.
      auto left = std::max(*until - base::Clock::now(), base::Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // For example, 1.5 s left is 1500000000 ns, split into tv_sec 1 and tv_nsec 500000000.
      timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
      timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    pollfd fds[2] = {{events_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready;
    {
      // The callback runs at once if stop was already requested, so a cancel arriving after the
      // check in Next still makes wake_fd_ readable and ends ppoll. Leaving the block waits for a
      // callback running on another thread, so it cannot use this object later.
      std::stop_callback wake_on_stop(ctx.Token(), [this] {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
      });
      ready = ::ppoll(fds, 2, until ? &timeout : nullptr, nullptr);
    }
    if (ready < 0) {
      if (errno == EINTR) return std::nullopt;
      return errorNotice(base::Error::Wrap(base::Error::FromErrno(errno), "wait for file events"));
    }
    // Reading resets the eventfd counter to zero; left set, it would end every later ppoll
    // immediately.
    if (fds[1].revents & POLLIN) {
      uint64_t drained = 0;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
    if (ctx.Done()) return noticeOf(ChangeNotice::Kind::kCancelled);
    if (fds[0].revents & POLLNVAL) return noticeOf(ChangeNotice::Kind::kEventsClosed);
    // Tested before POLLERR and POLLHUP, so events still readable are not lost to a closing
    // descriptor.
    if (fds[0].revents & POLLIN) return readEvents();
    if (fds[0].revents & (POLLERR | POLLHUP)) return noticeOf(ChangeNotice::Kind::kErrorsClosed);
    if (deadline && base::Clock::now() >= *deadline) return noticeOf(ChangeNotice::Kind::kDeadline);
    return std::nullopt;
  }

  std::optional<ChangeNotice> readEvents() {
    ssize_t n = ::read(events_fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return errorNotice(base::Error::Wrap(base::Error::FromErrno(errno), "read file events"));
    }
    if (n == 0) return noticeOf(ChangeNotice::Kind::kEventsClosed);
    for (ssize_t offset = 0; offset < n;) {
      const auto* raw = reinterpret_cast<const inotify_event*>(buffer_ + offset);
      // Records vary in length: a 16-byte header plus len bytes of padded name. With len 16, the
      // next record starts 32 bytes on.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
      queueEvent(*raw);
    }
    return std::nullopt;
  }

  void queueEvent(const inotify_event& raw) {
    // Must come before the lookup: an overflow carries descriptor -1, which matches no directory
    // and would be dropped silently.
    if (raw.mask & IN_Q_OVERFLOW) {
      ready_.push_back(errorNotice(ErrNotifierOverflow));
      return;
    }
    auto dir = directories_.find(raw.wd);
    if (dir == directories_.end()) return;
    // The kernel's last event for a watch that has ended, for instance after its directory was
    // deleted; the removal itself arrives as an earlier event.
    if (raw.mask & IN_IGNORED) {
      directories_.erase(dir);
      return;
    }
    uint32_t ops = opsOf(raw.mask);
    if (ops == 0) return;
    ChangeNotice notice = noticeOf(ChangeNotice::Kind::kEvent);
    notice.event.path = dir->second;
    // Without a name the event concerns the watched directory itself, and the path stays as added.
    if (raw.len > 0 && raw.name[0] != '\0') {
      notice.event.path += '/';
      notice.event.path += raw.name;
    }
    notice.event.ops = ops;
    ready_.push_back(std::move(notice));
  }

  int events_fd_;
  int wake_fd_;
  std::unordered_map<int, std::string> directories_;  // watch descriptor -> watched path
  std::deque<ChangeNotice> ready_;
  // Aligned because readEvents casts into it directly.
  alignas(inotify_event) char buffer_[64 * 1024];
};

}  // namespace

base::Result<std::unique_ptr<ChangeNotifier>> NewChangeNotifier() {
  int events_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events_fd < 0) return base::Fail(base::Error::FromErrno(errno));
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // close may change errno, so the eventfd failure is kept first.
    int saved = errno;
    ::close(events_fd);
    return base::Fail(base::Error::FromErrno(saved));
  }
  return std::unique_ptr<ChangeNotifier>(new InotifyNotifier(events_fd, wake_fd));
}

}  // namespace tarnwell::platform
