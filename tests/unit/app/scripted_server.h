// A scripted HTTP server on 127.0.0.1 for exact wire checks and faults.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace tarnwell::testing {

class ScriptedServer {
 public:
  ScriptedServer() = default;
  ~ScriptedServer() { Stop(); }
  httplib::Server& http() { return server_; }
  // Starts serving on a free loopback port; returns the base address.
  std::string Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tarnwell::testing
