// Plain http goes to loopback only: every other host, and every look-alike of a loopback name,
// is refused before a single byte leaves the machine.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "platform/credential_store.h"
#include "scripted_shell.h"
#include "temp_dir.h"

namespace tarnwell::testing {
namespace {

// A TCP listener on every interface that only counts the connections it gets.
class CountingListener {
 public:
  CountingListener() {
    // Non-blocking, so that accept in Drain returns -1 once the queue is empty instead of waiting
    // for another connection.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      // Leaves `port_` at 0, which the test checks before it relies on the listener.
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int Port() const { return port_; }
  // Accepts and closes whatever arrived; the number of connections.
  int Drain() {
    int count = 0;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(fd);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The first IPv4 address of this machine that is not loopback, or empty.
std::string OutsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(AddressRulesTest, PlainHttpLeavesNothingButLoopback) {
  CountingListener listener;
  ASSERT_NE(listener.Port(), 0);
  const std::string port = std::to_string(listener.Port());
  TempDir config;
  ScriptedShell shell;
  app::AppOptions options;
  options.user_config_dir = config.path();
  options.shell = &shell;
  options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  auto app = app::App::NewApp(std::move(options));

  std::vector<std::string> refused = {"http://127.0.0.2:" + port,
                                      "http://0.0.0.0:" + port,
                                      "http://2130706433:" + port,
                                      "http://0x7f000001:" + port,
                                      "http://127.1:" + port,
                                      "http://[::ffff:127.0.0.1]:" + port,
                                      "http://localhost.:" + port,
                                      "http://localhost.localdomain:" + port,
                                      "http://127.0.0.1.nip.io:" + port,
                                      "ftp://127.0.0.1:" + port,
                                      "ws://localhost:" + port};
  // A machine without an outside IPv4 address skips these two. The upper-case scheme must be
  // treated as plain http as well.
  if (std::string outside = OutsideAddress(); !outside.empty()) {
    refused.push_back("http://" + outside + ":" + port);
    refused.push_back("HTTP://" + outside + ":" + port + "/");
  }
  for (const std::string& address : refused) {
    auto status = app->Login(address, "someone@example.com", "a password of some length", "D");
    ASSERT_FALSE(status.has_value()) << address;
    EXPECT_EQ(status.error().Text(), "服务器地址无效：HTTPS is required for remote servers")
        << address;
  }
  // Connections wait in the listen queue until accepted, so one count after the loop is enough. At
  // most 13 addresses are tried, which fits the backlog of 16.
  EXPECT_EQ(listener.Drain(), 0) << "a refused address was contacted";

  // The same listener is reached on loopback, so the refusals above were the address rules'.
  std::atomic<int> reached{0};
  // Login blocks this thread while it waits for an answer, so a second one has to accept and close
  // the connection. It polls every 5 ms and ends after the first contact.
  std::jthread closer([&](std::stop_token stop) {
    while (!stop.stop_requested() && reached == 0) {
      reached += listener.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto status = app->Login("http://127.0.0.1:" + port, "someone@example.com",
                           "a password of some length", "D");
  // Sign-in still fails, because the connection is closed without an HTTP answer; what counts is
  // that it arrived.
  EXPECT_FALSE(status.has_value());
  // The stop request ends the loop even if nothing ever connected, as join would otherwise wait
  // forever.
  closer.request_stop();
  closer.join();
  EXPECT_GE(reached.load(), 1);
}

}  // namespace
}  // namespace tarnwell::testing
