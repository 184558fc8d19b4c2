// A loopback HTTP/1.1 server for exact wire checks: it records every request and answers from a
// script. One connection at a time, one request per connection ("Connection: close").
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/remote/script_socket.h"

namespace tarnwell::testing {

namespace sockets = remote::testing;

// Accepts connections on one background thread, reads one request from each, passes it to the
// script and sends the script's reply with a computed Content-Length. The request is recorded
// after the script has run and before the reply goes out, so a client that has its answer also
// finds its request in Requests(). The script runs on the server thread without mu_ held, so state
// it shares with the test needs its own protection. Construction starts the thread and destruction
// joins it.
struct HttpRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Path() const { return target.substr(0, target.find('?')); }
  // The name must be given in lower case, as the keys are stored. A missing header and an empty
  // one both give an empty string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Scripts fill this by position, as in HttpReply{200, body, headers}, so the order of the fields
// matters.
struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ScriptedHttpServer {
 public:
  using Script = std::function<HttpReply(const HttpRequest&)>;

  explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
    listener_ = sockets::ListenLoopback(&port_);
    // Started in the constructor body because serve() uses members declared after thread_, such as
    // mu_ and requests_, which all exist by then. The port is already known, so URL() is usable
    // once the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before closing because serve() uses listener_ until it returns. A request in
  // progress is finished first.
  ~ScriptedHttpServer() {
    stop_ = true;
    thread_.join();
    sockets::CloseSocket(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so the caller can walk through it while the server thread appends.
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      // The limited wait brings the loop back to stop_ even when no client connects; blocking in
      // accept would hang the destructor.
      if (!sockets::WaitReadable(listener_, 50)) continue;
      sockets::Socket connection = sockets::AcceptConnection(listener_);
      if (connection == sockets::kNoSocket) continue;
      handle(connection);
      sockets::CloseSocket(connection);
    }
  }

  // A timeout, a closed connection and a receive error all give false, and handle() then drops the
  // connection without recording a request or replying.
  static bool readMore(sockets::Socket fd, std::string& into) {
    if (!sockets::WaitReadable(fd, 5000)) return false;
    char buffer[65536];
    long n = sockets::ReceiveSome(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // One send may take only part of the data, so the loop goes on from the first unsent byte. On
  // failure it gives up silently and the client sees a short reply.
  static void sendAll(sockets::Socket fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      long n = sockets::SendSome(fd, data.data() + sent, data.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void handle(sockets::Socket fd) {
    std::string data;
    size_t end;
    // A read can bring in bytes after the blank line; they stay in data and become the start of
    // the body below.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, data)) return;
    }
    HttpRequest request;
    std::string head = data.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t space = first.find(' ');
    request.method = first.substr(0, space);
    // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, and 10 - 3 - 1 gives the 6 characters "/a?b=1".
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      // The head was cut before its final line break, so the last header line has none and ends at
      // head.size(); adding 2 below then ends the loop.
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(at, next - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        size_t value = line.find_first_not_of(' ', colon + 1);
        // Splitting at the first colon keeps later ones, as in a host with a port. When a header
        // is repeated, the last value wins.
        request.headers[name] = value == std::string::npos ? "" : line.substr(value);
      }
      at = next + 2;
    }
    // A client that sends this header may hold the body back until it gets the interim answer, so
    // it has to go out before the body is read.
    if (request.Header("expect") == "100-continue") sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    size_t length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    std::string body = data.substr(end + 4);
    while (body.size() < length) {
      if (!readMore(fd, body)) return;
    }
    request.body = body.substr(0, length);
    HttpReply reply = script_(request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    bool typed = false;
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      // Only this exact spelling counts as a type given by the script; otherwise the JSON default
      // is added.
      typed = typed || name == "Content-Type";
    }
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(fd, out + reply.body);
  }

  Script script_;
  sockets::Socket listener_ = sockets::kNoSocket;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while serve() reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
};

}  // namespace tarnwell::testing
