// A loopback HTTP proxy in front of the reference server that remembers every access and
// refresh token the server hands out, so tests can look for them where they must not be.
// Named in http_proxy it also serves as a forward proxy: it records every request line it is
// handed, forwards absolute targets to the upstream and refuses CONNECT tunnels.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::testing {

class RecordingProxy {
 public:
  // `upstream` is "http://127.0.0.1:PORT".
  explicit RecordingProxy(const std::string& upstream) {
    size_t colon = upstream.rfind(':');
    host_ = upstream.substr(std::string("http://").size(), colon - 7);
    port_ = std::stoi(upstream.substr(colon + 1));
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      Forward(req, res);
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.Put(".*", forward);
    server_.Patch(".*", forward);
    server_.Delete(".*", forward);
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "CONNECT") return httplib::Server::HandlerResponse::Unhandled;
      RecordLine(req);
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    });
    listen_port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingProxy() {
    server_.stop();
    thread_.join();
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listen_port_); }
  std::set<std::string> AccessTokens() {
    std::lock_guard lock(mu_);
    return access_;
  }
  std::set<std::string> RefreshTokens() {
    std::lock_guard lock(mu_);
    return refresh_;
  }
  // "METHOD target" of every request received, in order.
  std::vector<std::string> RequestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void RecordLine(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    lines_.push_back(req.method + " " + req.target);
  }

  void Forward(const httplib::Request& req, httplib::Response& res) {
    RecordLine(req);
    httplib::Request out;
    out.method = req.method;
    out.path = req.target;
    if (out.path.starts_with("http://")) {
      // A forward proxy's absolute target: the upstream gets the path alone.
      size_t path_start = out.path.find('/', std::string("http://").size());
      out.path = path_start == std::string::npos ? "/" : out.path.substr(path_start);
    }
    for (const auto& [name, value] : req.headers) {
      if (name == "Host" || name == "Content-Length" || name.starts_with("REMOTE_") ||
          name.starts_with("LOCAL_")) {
        continue;
      }
      out.headers.emplace(name, value);
    }
    out.body = req.body;
    httplib::Client upstream(host_, port_);
    auto answer = upstream.send(out);
    if (!answer) {
      res.status = 502;
      return;
    }
    res.status = answer->status;
    for (const auto& [name, value] : answer->headers) {
      if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
          name == "Keep-Alive") {
        continue;
      }
      res.headers.emplace(name, value);
    }
    res.body = answer->body;
    Record(answer->body);
  }

  void Record(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object()) return;
    const auto& data = parsed["data"];
    std::lock_guard lock(mu_);
    if (data.contains("access_token")) access_.insert(data["access_token"].get<std::string>());
    if (data.contains("refresh_token")) refresh_.insert(data["refresh_token"].get<std::string>());
  }

  std::string host_;
  int port_ = 0;
  httplib::Server server_;
  int listen_port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> access_;    // guarded by mu_
  std::set<std::string> refresh_;   // guarded by mu_
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace tarnwell::testing
