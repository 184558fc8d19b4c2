// The reference server in a child process for the whole suite, and an App signed in against it
// for each test, as a fresh administrator account.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "platform/credential_store.h"
#include "remote/client.h"
#include "scripted_shell.h"
#include "support/refserver_process.h"
#include "temp_dir.h"

namespace tarnwell::testing {

// Starts one server process per suite and signs a new administrator in through a new App for each
// test. The app keeps its profile in a temporary directory and its credentials in memory, so tests
// share only the server. Seed and OtherDevice go to the server directly, past the app under test,
// to play the part of changes made elsewhere.
inline constexpr char kPassword[] = "correct horse battery staple";
// Passed to the server as its part size in bytes, so even tiny files are split: ten bytes make
// three parts of 4, 4 and 2.
inline constexpr int64_t kPartSize = 4;


class AppRefServerTest : public ::testing::Test {
 protected:
  // Without TARNWELL_REFSERVER defined, server_ stays null and SetUp skips every test instead of
  // failing it.
  static void SetUpTestSuite() {
#ifdef TARNWELL_REFSERVER
    server_ = new RefServerProcess(TARNWELL_REFSERVER, {"--part-size", std::to_string(kPartSize)});
#endif
  }
  static void TearDownTestSuite() {
    delete server_;
    // Derived fixtures share this static pointer, so it must not be left dangling for the next
    // suite.
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr || server_->URL().empty()) GTEST_SKIP() << "reference server missing";
    // Counts across all tests in the process, giving admin0, admin1 and so on, because accounts
    // outlive a test on the shared server.
    static std::atomic<int> counter{0};
    email_ = "admin" + std::to_string(counter++) + "@example.com";
    auto created = server_->Control(
        "POST", "/_test/users", {{"email", email_}, {"password", kPassword}, {"role", "admin"}});
    ASSERT_TRUE(created.is_object());
    user_id_ = created.at("id");
    root_id_ = created.at("root_id");
    app::AppOptions options;
    options.user_config_dir = config_.path();
    options.shell = &shell_;
    options.credentials = std::make_shared<platform::MemoryCredentialStore>();
    app_ = app::App::NewApp(std::move(options));
    auto status = app_->Login(server_->URL(), email_, kPassword, "Integration Desktop");
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    device_id_ = status->DeviceID;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, so the server has to be checked again here.
    if (server_ != nullptr && !server_->URL().empty()) {
      server_->Control("DELETE", "/_test/faults", nullptr);
    }
  }

  // Files (path -> content) created below `parent` at the server; their identifiers by path.
  nlohmann::json Seed(const std::string& parent,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [path, content] : files) {
      entries.push_back({{"path", path}, {"content", content}});
    }
    auto seeded =
        server_->Control("POST", "/_test/tree",
                         {{"user_id", user_id_}, {"parent_id", parent}, {"entries", entries}});
    // An unusable answer yields an empty object, so a caller's ids.at() throws at the path it
    // wanted.
    return seeded.is_object() ? seeded.at("ids") : nlohmann::json::object();
  }

  // A second signed-in client of the same account (another device).
  std::shared_ptr<remote::Client> OtherDevice(const std::string& name) {
    auto client = remote::Client::New(server_->URL());
    EXPECT_TRUE(client.has_value());
    // The device identifier is fixed, so two calls in one test sign in under the same one; it
    // stands for one extra device, not several.
    auto session = (*client)->Login(base::Context::Background(), email_, kPassword,
                                    "11111111-2222-4333-8444-555555555555", name);
    EXPECT_TRUE(session.has_value()) << session.error().Text();
    // The client is used without an App, so its access token is set by hand.
    if (session) (*client)->SetAccessToken(session->AccessToken);
    return *client;
  }

  static inline RefServerProcess* server_ = nullptr;
  TempDir config_;
  ScriptedShell shell_;
  // Declared after config_ and shell_, so it is destroyed before the directory and the shell it
  // was given.
  std::unique_ptr<app::App> app_;
  std::string email_;
  std::string user_id_;
  std::string root_id_;
  std::string device_id_;
};

}  // namespace tarnwell::testing
