// A loopback HTTP/1.1 server for exact wire checks: it records every request and answers from a
// script. One connection at a time, one request per connection ("Connection: close").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

// Accepts loopback connections on one background thread, parses each request by hand and sends
// back what the script returns. The constructor binds, listens and starts the thread; serve()
// waits for a connection and passes it to handle(), which reads head and body, runs the script,
// logs the request and replies. The log is shared with the test's threads under a mutex, and they
// get copies of it. A request is logged before its reply is sent, so a client that has its answer
// will find the request there.
struct HttpRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // Without a '?' find gives npos and substr returns the whole target.
  std::string Path() const { return target.substr(0, target.find('?')); }
  // The name must be given in lower case; a missing header and an empty one both give an empty
  // string.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class ScriptedHttpServer {
 public:
  using Script = std::function<HttpReply(const HttpRequest&)>;

  explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started in the constructor body, when the members declared after thread_ are constructed
    // too.
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing the listener, so the thread never polls a closed descriptor. An idle loop
  // sees stop_ within about 50 ms; a connection in progress is finished first.
  ~ScriptedHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  // False means five seconds of silence, an error or a closed peer; handle() then drops the
  // connection with no log entry and no reply.
  static bool readMore(int fd, std::string& into) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
  }

  static void sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error here instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void handle(int fd) {
    std::string data;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, data)) return;
    }
    HttpRequest request;
    std::string head = data.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t space = first.find(' ');
    request.method = first.substr(0, space);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from 4 are taken:
    // "/a?b=1".
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    // A request with no headers has no line break in its head, so the loop is skipped.
    size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      size_t next = head.find("\r\n", at);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(at, next - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers[name] = value == std::string::npos ? "" : line.substr(value);
      }
      at = next + 2;
    }
    // A client that sent this header may hold its body back until it sees the interim reply.
    if (request.Header("expect") == "100-continue") sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    size_t length =
        request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
    // The reads for the head may already have brought in part of the body, so only the rest is
    // awaited.
    std::string body = data.substr(end + 4);
    while (body.size() < length) {
      if (!readMore(fd, body)) return;
    }
    request.body = body.substr(0, length);
    // Runs without mu_, so a script may call Count() or Requests(); the current request is not in
    // them yet.
    HttpReply reply = script_(request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    bool typed = false;
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
      // The match is case-sensitive: a script has to spell the name exactly this way to suppress
      // the JSON default.
      typed = typed || name == "Content-Type";
    }
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(fd, out + reply.body);
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;  // guarded by mu_
};

}  // namespace tarnwell::testing
