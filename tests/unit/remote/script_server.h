// A scripted HTTP/1.1 server on a loopback socket: every request is recorded and answered by a
// test-supplied handler that writes raw bytes, so tests control the wire exactly (delays, cut
// connections, missing lengths, trailing bytes).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "script_socket.h"

namespace tarnwell::remote::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;                                         // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  bool chunked = false;

  // The first value of a header, or empty; `Has` tells presence.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(Socket socket) : socket_(socket) {}
  bool Write(std::string_view bytes);
  // Closes the connection at once (the socket is shut down for both directions).
  void Close();
  bool Closed() const { return closed_; }
  // Waits until the peer closes its side or the time passes; true when it closed.
  bool WaitPeerClosed(std::chrono::milliseconds limit);

 private:
  Socket socket_;
  bool closed_ = false;
};

using Handler = std::function<void(const RecordedRequest&, Connection&)>;

// "HTTP/1.1 <status> X\r\n" + headers + "Content-Length" + body.
std::string Reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body);
// A JSON reply with "Content-Type: application/json".
std::string JSONReply(int status, std::string_view body,
                      std::vector<std::pair<std::string, std::string>> headers = {});

class ScriptServer {
 public:
  explicit ScriptServer(Handler handler);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> Requests() const;
  RecordedRequest Last() const;
  int ConnectionsAccepted() const { return accepted_.load(); }
  void SetHandler(Handler handler);

 private:
  void acceptLoop();
  void serve(Socket socket);

  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;                        // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<Socket> open_sockets_;       // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_
  std::thread acceptor_;
};

}  // namespace tarnwell::remote::testing
