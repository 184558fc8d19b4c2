// The few socket calls the scripted server makes, over BSD sockets or Winsock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwell::remote::testing {

using Socket = intptr_t;  // -1 for none
constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 on a port of the system's choice; throws when it cannot.
Socket ListenLoopback(int* port);
Socket AcceptConnection(Socket listener);
// Connects to 127.0.0.1:port (to wake an accept) and closes again at once.
void PokeLoopback(int port);
// Bytes received or sent; 0 or less when the connection ended or failed.
long ReceiveSome(Socket socket, char* buffer, size_t size);
long SendSome(Socket socket, const char* data, size_t size);
// True when something can be received (or the peer closed) within the time.
bool WaitReadable(Socket socket, int timeout_ms);
void ShutdownBoth(Socket socket);
void CloseSocket(Socket socket);

}  // namespace tarnwell::remote::testing
