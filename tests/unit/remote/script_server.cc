/*
 * Runs a small HTTP/1.1 server on the loopback interface whose replies are scripted by a handler.
 * One acceptor thread gives each connection its own worker, which parses requests one after
 * another, records each and then lets the handler write raw bytes back. The recorded requests, the
 * handler, the open sockets and the worker list are shared between threads and guarded by one
 * mutex. Shutdown has a fixed order: stop the acceptor, wake the workers, join them, then close
 * the listener.
 */
#include "script_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tarnwell::remote::testing {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A status not listed still gets some phrase, so the status line stays well formed.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

// Reads from the socket into `buffer` until it holds `want` bytes more than `have`, or EOF.
bool fill(Socket fd, std::string& buffer, size_t want) {
  char chunk[64 * 1024];
  // The wanted size is the total for the buffer, so bytes left from an earlier read count: with 7
  // held and 5 wanted nothing is read. A receive may bring more than wanted, and the surplus stays
  // for the next step.
  while (buffer.size() < want) {
    long n = ReceiveSome(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Gives the offset where the marker starts. The search begins again at the same place after each
// receive, so a marker split between two receives is still found.
bool readUntil(Socket fd, std::string& buffer, std::string_view marker, size_t from, size_t* at) {
  char chunk[64 * 1024];
  for (;;) {
    size_t pos = buffer.find(marker, from);
    if (pos != std::string::npos) {
      *at = pos;
      return true;
    }
    long n = ReceiveSome(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Parses one request from the front of `buffer`; false when the connection ended first.
bool readRequest(Socket fd, std::string& buffer, RecordedRequest& out) {
  size_t end = 0;
  if (!readUntil(fd, buffer, "\r\n\r\n", 0, &end)) return false;
  std::string head = buffer.substr(0, end);
  // Drops the head and its 4-byte end marker; what remains is the start of the body or the next
  // request.
  buffer.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" they are at 3
  // and 10, which gives the 6 characters "/a?b=1".
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  out.method = request_line.substr(0, sp1);
  out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
  // A head with no header lines starts at its own end, so the loop is skipped.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are stored in lower case, which the lookups rely on, and repeated headers stay as
      // separate entries in order.
      out.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    pos = next + 2;
  }
  if (lower(out.Header("transfer-encoding")) == "chunked") {
    out.chunked = true;
    for (;;) {
      size_t size_end = 0;
      if (!readUntil(fd, buffer, "\r\n", 0, &size_end)) return false;
      // The size is hexadecimal, so "a" means 10. For "5\r\nhello\r\n" it is 5: the buffer is
      // filled to 7 bytes, 5 go to the body and all 7 are dropped. The final chunk of size 0 takes
      // its closing line break along before the loop ends.
      size_t size = std::stoul(buffer.substr(0, size_end), nullptr, 16);
      buffer.erase(0, size_end + 2);
      if (!fill(fd, buffer, size + 2)) return false;
      out.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (out.Has("content-length")) {
    size_t length = std::stoul(out.Header("content-length"));
    if (!fill(fd, buffer, length)) return false;
    out.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }
  return true;
}

}  // namespace

// Returns the first value, or an empty text when there is none; Has tells a missing header from an
// empty one.
std::string RecordedRequest::Header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

bool RecordedRequest::Has(std::string_view name) const {
  std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

std::vector<std::string> RecordedRequest::Values(std::string_view name) const {
  std::string key = lower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Connection::Write(std::string_view bytes) {
  // One send may take only part of the bytes, so the rest is offered again until nothing is left
  // or a send fails.
  while (!bytes.empty()) {
    long n = SendSome(socket_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::Close() {
  // Only shuts the connection down. The socket itself is closed by serve, which may still be using
  // it.
  if (!closed_) ShutdownBoth(socket_);
  closed_ = true;
}

bool Connection::WaitPeerClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char sink[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitReadable(socket_, 20)) {
      // Whatever the peer still sends is read and thrown away; the end of the stream or an error
      // counts as closed.
      if (ReceiveSome(socket_, sink, sizeof sink) <= 0) return true;
    }
  }
  return false;
}

std::string Reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // The length is always added from the body, so a test that needs a wrong or absent length must
  // write its reply by hand.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string JSONReply(int status, std::string_view body,
                      std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Reply(status, headers, body);
}

ScriptServer::ScriptServer(Handler handler) : handler_(std::move(handler)) {
  // The listener and port must be set before the thread starts, since the acceptor uses the
  // listener at once.
  listener_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptServer::~ScriptServer() {
  // Set before the poke, or the woken acceptor would go back to waiting. Once it is joined, no new
  // worker can appear.
  stopping_ = true;
  PokeLoopback(port_);  // ends the acceptor's wait
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers that are blocked in a receive.
    for (Socket socket : open_sockets_) ShutdownBoth(socket);
    // Moved out so that the joins happen without the lock: each worker takes it when it ends, and
    // joining while holding it would deadlock.
    workers = std::move(workers_);
  }
  for (auto& w : workers) w.join();
  CloseSocket(listener_);
}

void ScriptServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest ScriptServer::Last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void ScriptServer::acceptLoop() {
  while (!stopping_) {
    Socket socket = AcceptConnection(listener_);
    if (socket == kNoSocket) continue;
    // The connection made by the destructor's poke ends here and gets no worker.
    if (stopping_) {
      CloseSocket(socket);
      break;
    }
    ++accepted_;
    // Held until both lists are updated, so even a worker that ends at once finds its socket
    // listed when it removes it.
    std::lock_guard lock(mu_);
    open_sockets_.push_back(socket);
    workers_.emplace_back([this, socket] { serve(socket); });
  }
}

void ScriptServer::serve(Socket socket) {
  // Outlives the single request, because one receive may already hold the beginning of the next.
  std::string buffer;
  Connection connection(socket);
  while (!stopping_ && !connection.Closed()) {
    RecordedRequest request;
    if (!readRequest(socket, buffer, request)) break;
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      // Copied under the lock and called outside it, so a handler may itself call SetHandler or
      // Requests, and a slow one does not block other connections.
      handler = handler_;
    }
    handler(request, connection);
  }
  ShutdownBoth(socket);
  // Removing and closing under one lock keeps the destructor from shutting down a socket number
  // that has been closed and given to something else.
  std::lock_guard lock(mu_);
  open_sockets_.erase(std::remove(open_sockets_.begin(), open_sockets_.end(), socket),
                      open_sockets_.end());
  CloseSocket(socket);
}

}  // namespace tarnwell::remote::testing
