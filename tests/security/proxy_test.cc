// Proxy settings of the environment: plain HTTP, allowed only to this machine's loopback
// address, never goes through a proxy (it would hand over the password and the tokens in the
// clear); HTTPS to a server elsewhere still does, as a tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "platform/credential_store.h"
#include "recording_proxy.h"
#include "remote/client.h"
#include "scripted_shell.h"
#include "support/refserver_process.h"
#include "temp_dir.h"

namespace tarnwell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPassword[] = "a proxy must never see this";

// Sets proxy variables for the test's lifetime (and clears the exemptions), then puts the
// environment back as it was.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "no_proxy", "NO_PROXY"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyTest, PlainLoopbackRequestsNeverGoThroughAProxy) {
#ifndef TARNWELL_REFSERVER
  GTEST_SKIP() << "reference server missing";
#else
  RefServerProcess server(TARNWELL_REFSERVER, {});
  ASSERT_FALSE(server.URL().empty());
  const std::string email = "proxy@example.com";
  auto user = server.Control("/_test/users", {{"email", email}, {"password", kPassword}});
  ASSERT_TRUE(user.is_object());
  // The proxy would pass everything on, so only its log tells whether it was used.
  RecordingProxy proxy(server.URL());
  ProxyEnvironment env(
      {{"http_proxy", proxy.URL()}, {"https_proxy", proxy.URL()}, {"ALL_PROXY", proxy.URL()}});

  TempDir config;
  ScriptedShell shell;
  app::AppOptions options;
  options.user_config_dir = config.path();
  options.shell = &shell;
  options.credentials = std::make_shared<platform::MemoryCredentialStore>();
  auto app = app::App::NewApp(std::move(options));
  auto login = app->Login(server.URL(), email, kPassword, "Proxy Desktop");
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  auto root = app->Root();
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_TRUE(app->Logout().has_value());
  EXPECT_THAT(proxy.RequestLines(), IsEmpty());
#endif
}

TEST(ProxyTest, HTTPSElsewhereKeepsTheEnvironmentsProxyAsATunnel) {
  // The proxy refuses the tunnel; the client never resolves or reaches the host itself.
  for (const char* variable : {"https_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    RecordingProxy proxy("http://127.0.0.1:9");
    ProxyEnvironment env({{variable, proxy.URL()}});
    auto client = remote::Client::New("https://files.tarnwell.test:8443");
    ASSERT_TRUE(client.has_value());
    auto session = (*client)->Login(base::Context::Background(), "proxy@example.com", kPassword,
                                    "11111111-2222-4333-8444-555555555555", "Desktop");
    EXPECT_FALSE(session.has_value());
    // Only the tunnel's end point is shown to the proxy, never the request inside it.
    EXPECT_THAT(proxy.RequestLines(), ElementsAre("CONNECT files.tarnwell.test:8443"));
  }
}

}  // namespace
}  // namespace tarnwell::testing
