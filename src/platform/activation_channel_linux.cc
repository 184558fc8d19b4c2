// The channel is a Unix stream socket in the configuration folder, so it belongs to the folder
// and needs no session bus.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/activation_channel.h"
#include "platform/activation_protocol.h"

namespace tarnwell::platform {
namespace {

using activation::kAskTimeoutSeconds;
using activation::kMaxLine;
using activation::kServeTimeoutSeconds;

// A socket address for `path`. Folder paths too long for sun_path go through the folder's
// descriptor ("/proc/self/fd/N/name"), which the kernel resolves like the path itself.
class SocketAddress {
 public:
  static base::Result<SocketAddress> For(const std::string& path) {
    SocketAddress address;
    std::string name = path;
    // sun_path holds 108 bytes on Linux and one is kept for the terminating zero: a path of 107
    // bytes is used as it is, one of 108 goes through the folder.
    if (path.size() >= sizeof(address.addr_.sun_path)) {
      auto slash = path.rfind('/');
      std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
      // The "/proc/self/fd" name resolves only while this descriptor is open, so the address owns
      // it and must outlive the bind or connect that uses it.
      address.folder_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (address.folder_fd_ < 0) return base::FailErrno("open " + folder);
      name = "/proc/self/fd/" + std::to_string(address.folder_fd_) + "/" +
             (slash == std::string::npos ? path : path.substr(slash + 1));
      if (name.size() >= sizeof(address.addr_.sun_path)) {
        return base::Fail("socket name too long: " + path);
      }
    }
    address.addr_.sun_family = AF_UNIX;
    // The terminating zero is not copied; addr_ starts zeroed and the length checks above leave at
    // least one byte after the name.
    std::memcpy(address.addr_.sun_path, name.data(), name.size());
    return address;
  }
  // The moved-from address is left with -1, so the folder's descriptor is closed once.
  SocketAddress(SocketAddress&& other) noexcept
      : addr_(other.addr_), folder_fd_(std::exchange(other.folder_fd_, -1)) {}
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Size() const { return sizeof(addr_); }

 private:
  SocketAddress() = default;
  sockaddr_un addr_{};
  int folder_fd_ = -1;
};

// The limit holds for each blocking call, not for a whole exchange. On a Unix socket the send
// timeout also bounds a connect that waits for room in the listener's queue.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line without its line end; fails on a timeout, an early end or an overlong line.
base::Result<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  // A line of exactly kMaxLine characters passes: with 512 stored, one more byte is read, and it
  // must be the line end. Reading single bytes takes nothing beyond that line end.
  while (line.size() <= kMaxLine) {
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::FailErrno("read");
    if (got == 0) return base::Fail("connection closed before a full line");
    if (c == '\n') return line;
    line.push_back(c);
  }
  return base::Fail("line too long");
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed peer into an error here; otherwise SIGPIPE could end the whole program.
    ssize_t wrote = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

class SocketListener : public ActivationListener {
 public:
  SocketListener(std::string path, int listen_fd, int stop_fd, ino_t inode,
                 ActivationHandler handler)
      : path_(std::move(path)),
        listen_fd_(listen_fd),
        stop_fd_(stop_fd),
        inode_(inode),
        handler_(std::move(handler)) {
    // Started in the body, once every other field is set, because serveLoop reads them from the
    // new thread at once.
    thread_ = std::jthread([this](std::stop_token) { serveLoop(); });
  }

  ~SocketListener() override {
    // Makes the eventfd readable, which wakes a poll that has no timeout. Nobody reads the count
    // back, so the signal stays set even if the thread is busy serving right now.
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // Assigning an empty jthread joins the old one, so the descriptors below are closed only after
    // the loop has left them. A handler still running is waited for; it must not wait for the
    // destroying thread in turn.
    thread_ = {};
    ::close(listen_fd_);
    ::close(stop_fd_);
    // Only our own socket: a later owner may have replaced it already.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  void serveLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accepting, so a stop wins over connections still queued.
      if (fds[1].revents != 0) return;
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel records these credentials when the peer connects, so they do not depend on
    // anything it sends. Another user's connection is closed without an answer.
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      return;
    }
    SetTimeouts(conn, kServeTimeoutSeconds);
    auto line = ReadLine(conn);
    if (!line) return;
    (void)WriteAll(conn, activation::Answer(*line, handler_));
  }

  std::string path_;
  int listen_fd_;
  int stop_fd_;
  ino_t inode_;
  ActivationHandler handler_;
  std::jthread thread_;
};

}  // namespace

base::Result<std::unique_ptr<ActivationListener>> ActivationListener::Start(
    const std::string& path, ActivationHandler handler) {
  struct stat st {};
  // lstat sees a symbolic link as itself, so a link is refused like any other non-socket. A
  // leftover socket has to go because bind fails on an existing name. Whether someone still
  // listens on it is not tested: the caller must already own the folder.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Fail(path + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0) return base::FailErrno("remove stale socket " + path);
  }
  auto address = SocketAddress::For(path);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::FailErrno("create socket");
  if (::bind(fd, address->Get(), address->Size()) != 0) {
    // Built before close, which may change errno.
    auto failed = base::FailErrno("listen at " + path);
    ::close(fd);
    return failed;
  }
  int stop_fd = -1;
  // The order matters: lstat runs after bind has created the file, so `st` now holds the new
  // socket's inode, which the destructor compares later. eventfd comes last, so a failure leaves
  // no stop descriptor to close.
  if (::listen(fd, 4) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      (stop_fd = ::eventfd(0, EFD_CLOEXEC)) < 0) {
    auto failed = base::FailErrno("listen at " + path);
    ::close(fd);
    ::unlink(path.c_str());
    return failed;
  }
  return std::unique_ptr<ActivationListener>(
      new SocketListener(path, fd, stop_fd, st.st_ino, std::move(handler)));
}

base::Status RequestActivation(const std::string& path, const std::string& startup_id) {
  auto address = SocketAddress::For(path);
  if (!address) return std::unexpected(address.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::FailErrno("create socket");
  SetTimeouts(fd, kAskTimeoutSeconds);
  const std::string request = activation::RequestLine(startup_id);
  // Each outcome ends up in `status`, so the single close below serves them all and runs after
  // errno has been read.
  base::Status status;
  if (::connect(fd, address->Get(), address->Size()) != 0) {
    status = base::FailErrno("connect to the running copy");
  } else if (!WriteAll(fd, request + "\n")) {
    status = base::FailErrno("ask the running copy");
  } else if (auto answer = ReadLine(fd); !answer) {
    status = base::Fail(base::Error::Wrap(answer.error(), "no answer from the running copy"));
  } else if (*answer != "ok") {
    status = base::Fail("the running copy answered: " + *answer);
  }
  ::close(fd);
  return status;
}

}  // namespace tarnwell::platform
