/*
 * Maps each socket call straight onto POSIX descriptors, a Socket being the descriptor number
 * itself. A listener binds to port 0 and reads the chosen port back with getsockname; accepted
 * connections then go through recv, send and poll until they are shut down and closed. Descriptors
 * are opened close-on-exec, so a program started by a test does not inherit them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "script_socket.h"

namespace tarnwell::remote::testing {

namespace {
int fdOf(Socket socket) { return static_cast<int>(socket); }
}  // namespace

Socket ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // sin_port stays 0 from the initialisation, which makes bind choose a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("script server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

Socket AcceptConnection(Socket listener) {
  int fd = ::accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

void PokeLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

long ReceiveSome(Socket socket, char* buffer, size_t size) {
  return ::recv(fdOf(socket), buffer, size, 0);
}

long SendSome(Socket socket, const char* data, size_t size) {
  // Without MSG_NOSIGNAL, sending to a connection the peer has closed would raise SIGPIPE and end
  // the test binary instead of returning -1.
  return ::send(fdOf(socket), data, size, MSG_NOSIGNAL);
}

bool WaitReadable(Socket socket, int timeout_ms) {
  pollfd p{fdOf(socket), POLLIN, 0};
  // poll gives 0 on a timeout and -1 on failure, so both read as false.
  return ::poll(&p, 1, timeout_ms) > 0;
}

void ShutdownBoth(Socket socket) { ::shutdown(fdOf(socket), SHUT_RDWR); }

void CloseSocket(Socket socket) { ::close(fdOf(socket)); }

}  // namespace tarnwell::remote::testing
