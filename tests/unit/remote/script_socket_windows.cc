/*
 * Provides the socket calls on Winsock. ListenLoopback starts Winsock before its first socket
 * call, and the other functions depend on that having happened. A Socket is the SOCKET handle cast
 * to a signed integer, and INVALID_SOCKET becomes kNoSocket when an accept fails, so callers test
 * one value on both platforms.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "script_socket.h"

namespace tarnwell::remote::testing {

namespace {

SOCKET socketOf(Socket socket) { return static_cast<SOCKET>(socket); }

// Winsock counts its users; every server start adds one, and it stays for the test binary.
void startWinsock() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
}

// Port 0 asks bind for a free port; PokeLoopback passes the real one.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

}  // namespace

Socket ListenLoopback(int* port) {
  startWinsock();
  // Not inherited by child processes; no SO_REUSEADDR, which on Windows lets another socket
  // take the same port.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr = loopback(0);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 64) != 0) {
    // The handle is closed here because the throw leaves the caller nothing to close.
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("script server cannot listen");
  }
  // The address still holds port 0 until getsockname overwrites it with the port bind chose.
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket AcceptConnection(Socket listener) {
  SOCKET s = ::accept(socketOf(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void PokeLoopback(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in addr = loopback(port);
  (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::closesocket(s);
}

long ReceiveSome(Socket socket, char* buffer, size_t size) {
  // Winsock takes an int length, so a larger size is clamped to INT_MAX; the call may then receive
  // less than asked, as recv may anyway.
  return ::recv(socketOf(socket), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

long SendSome(Socket socket, const char* data, size_t size) {
  // The same clamp makes a very large send partial, so the caller has to go by the returned count.
  return ::send(socketOf(socket), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
}

bool WaitReadable(Socket socket, int timeout_ms) {
  WSAPOLLFD p{socketOf(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

void ShutdownBoth(Socket socket) { ::shutdown(socketOf(socket), SD_BOTH); }

void CloseSocket(Socket socket) { ::closesocket(socketOf(socket)); }

}  // namespace tarnwell::remote::testing
