// A server whose clock differs from this machine's: the access token's life is judged by the
// server's clock, and a token the server refuses leads to one refresh and one retry, so sync
// goes on whatever the clocks say.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "base/timefmt.h"
#include "refserver_fixture.h"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kService[] = "tarnwell-desktop";

// Signs in only after the server's clock was set for the test.
class ClockSkewTest : public AppRefServerTest {
 protected:
  void SetUp() override {
    if (server_ == nullptr || server_->URL().empty()) GTEST_SKIP() << "reference server missing";
    static std::atomic<int> counter{0};
    email_ = "skew" + std::to_string(counter++) + "@example.com";
    auto created = server_->Control("POST", "/_test/users",
                                    {{"email", email_}, {"password", kPassword}, {"role", "user"}});
    ASSERT_TRUE(created.is_object());
    user_id_ = created.at("id");
    root_id_ = created.at("root_id");
    credentials_ = std::make_shared<platform::MemoryCredentialStore>();
    app::AppOptions options;
    options.user_config_dir = config_.path();
    options.shell = &shell_;
    options.credentials = credentials_;
    app_ = app::App::NewApp(std::move(options));
  }
  void TearDown() override {
    app_.reset();
    if (server_ != nullptr && !server_->URL().empty()) SetServerClock(std::chrono::seconds(0));
    AppRefServerTest::TearDown();
  }

  // The server's clock `ahead` of this machine's (behind when negative).
  void SetServerClock(std::chrono::seconds ahead) {
    server_->Control("POST", "/_test/clock", {{"now", base::FormatRFC3339(base::Now() + ahead)}});
  }
  void SignIn() {
    auto status = app_->Login(server_->URL(), email_, kPassword, "Skewed Desktop");
    ASSERT_TRUE(status.has_value()) << status.error().Text();
  }
  // The refresh token in force: it changes with every refresh.
  std::string RefreshToken() {
    auto token = credentials_->Get(kService, server_->URL() + "|" + user_id_);
    return token ? *token : "";
  }
  // A synced folder holding what the cloud directory "synced" holds.
  std::string ApplyScope() {
    EXPECT_TRUE(app_->CreateDirectory(root_id_, "synced").has_value());
    std::string synced;
    auto listed = app_->ListNodes(root_id_, "");
    EXPECT_TRUE(listed.has_value());
    for (const auto& node : listed->Data) {
      if (node.Name == "synced") synced = node.ID;
    }
    const std::string folder = local_.path() + "/sync";
    fs::create_directories(folder);
    auto applied = app_->ApplySyncScope(folder, synced);
    EXPECT_TRUE(applied.has_value()) << applied.error().Text();
    return folder;
  }

  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  TempDir local_;
};

// Twenty minutes either way: the token issued at sign-in is fresh by the server's clock, so it is
// shown signed in and not refreshed on every call.
TEST_F(ClockSkewTest, TokenLifeIsJudgedByTheServersClock) {
  for (int minutes : {-20, 20}) {
    SCOPED_TRACE(minutes);
    SetServerClock(std::chrono::minutes(minutes));
    SignIn();
    const std::string issued = RefreshToken();
    ASSERT_FALSE(issued.empty());
    auto status = app_->Status();
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_TRUE(status->LoggedIn);
    ASSERT_TRUE(app_->Root().has_value());
    EXPECT_EQ(RefreshToken(), issued);  // no refresh was needed
    ASSERT_TRUE(app_->Logout().has_value());
  }
}

// The server's clock runs 20 minutes ahead and then jumps past the token's expiry while ours
// says it has most of its life left: every refused call is renewed once and sent again, so
// sync, uploads included, goes on.
TEST_F(ClockSkewTest, SyncGoesOnWhenTheServerRefusesATokenOurClockCallsFresh) {
  auto ahead = std::chrono::minutes(20);
  SetServerClock(ahead);
  SignIn();
  const std::string folder = ApplyScope();
  ASSERT_TRUE(app_->SyncNow().has_value());

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ahead += std::chrono::minutes(16);  // past the token's 15 minutes
    SetServerClock(ahead);
    const std::string before = RefreshToken();
    const std::string name = "round" + std::to_string(round) + ".txt";
    std::ofstream(folder + "/" + name) << std::string(10, 'x');  // several parts
    auto synced = app_->SyncNow();
    ASSERT_TRUE(synced.has_value()) << synced.error().Text();
    EXPECT_NE(RefreshToken(), before);  // renewed once the server refused the old one
    auto found = app_->Search(name, "");
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_EQ(found->Data.size(), 1u);
    EXPECT_EQ(found->Data[0].Name, name);
  }
  auto status = app_->Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->LoggedIn);
  EXPECT_EQ(status->SyncMessage, "同步完成");
  EXPECT_EQ(status->AttentionCount, 0);
}

}  // namespace
}  // namespace tarnwell::testing
