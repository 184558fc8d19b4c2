// Sign-in, token refresh, sign-out and the error filter, against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "base/timefmt.h"
#include "platform/credential_store.h"
#include "scripted_server.h"
#include "std_regex.h"
#include "temp_dir.h"

namespace tarnwell::app {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScriptedServer;
using testing::TempDir;

// Checks the password and device name rules as plain functions, then drives App through sign-in,
// refresh, password change and sign-out against a loopback server. The fixture's handlers build
// each session from fields that a test sets before the call, chiefly the token lifetime and the
// user a refresh returns. Counters and saved request bodies show what reached the server. The
// results are checked in the returned status or error text, the credential store, config.json and
// the log.
TEST(AccountRulesTest, PasswordRule) {
  // One character in four bytes, which separates counting characters from counting bytes: 128 of
  // them fill 512 bytes and pass, 129 do not.
  const std::string four_byte = "\xF0\x9F\x98\x80";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The first rows stand on both sides of the limits 12 and 128. The rows that start with 11
  // letters add one more character, or a broken byte, so the length would be enough and the
  // verdict rests on that last element alone.
  struct Case {
    std::string password;
    bool valid;
  } cases[] = {
      {std::string(11, 'a'), false},
      {std::string(12, 'a'), true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {repeat(four_byte, 128), true},  // 512 bytes
      {repeat(four_byte, 129), false},
      {std::string(11, 'a') + "\xC2\x85", false},  // U+0085 is a control character
      {std::string(11, 'a') + "\xC2\xA0", true},   // U+00A0 is not
      {std::string(11, 'a') + "\xE2\x80\x8B", true},
      {std::string(11, 'a') + "\x7f", false},
      {std::string(11, 'a') + "\xff", false},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validDesktopAccountPassword(c.password), c.valid) << c.password.size();
  }
}

TEST(AccountRulesTest, DeviceNameRule) {
  // The trailing bytes are U+3000, the ideographic space: trimming covers more than ASCII blanks,
  // while the space inside the name stays.
  EXPECT_EQ(normalizeDesktopDeviceName("  office pc\xE3\x80\x80"),
            (std::pair<std::string, bool>{"office pc", true}));
  EXPECT_TRUE(normalizeDesktopDeviceName(std::string(255, 'n')).second);
  EXPECT_FALSE(normalizeDesktopDeviceName(std::string(256, 'n')).second);
  EXPECT_FALSE(normalizeDesktopDeviceName("   ").second);
  // A tab inside the name makes it invalid; it is not turned into a space.
  EXPECT_FALSE(normalizeDesktopDeviceName("a\tb").second);
  EXPECT_FALSE(normalizeDesktopDeviceName("a\xff").second);
}

// A server that signs in user u1 and counts refreshes; tokens live `ttl_seconds`.
class SessionFixture : public ::testing::Test {
 protected:
  // The routes are registered before Start() begins to listen, and base_ is known only after it.
  void SetUp() override {
    auto& http = server_.http();
    http.Post("/api/v1/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      last_login_body_ = req.body;
      res.set_content(sessionJSON("u1", "refresh-1"), "application/json");
    });
    http.Post("/api/v1/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      ++refreshes_;
      last_refresh_body_ = req.body;
      // Keeps the refresh in flight long enough for the other concurrent callers to arrive while
      // it is still pending.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The counter has already gone up, so the first refresh hands out "refresh-2", the successor
      // of the "refresh-1" given at login.
      res.set_content(sessionJSON(refresh_user_, "refresh-" + std::to_string(refreshes_ + 1)),
                      "application/json");
    });
    http.Post("/api/v1/auth/logout", [this](const httplib::Request&, httplib::Response& res) {
      ++logouts_;
      res.status = 204;
    });
    // Refuses each password change. The trace id travels in the body and the request id in a
    // header, so the error text has to draw on both.
    http.Put("/api/v1/auth/password", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_header("X-Request-ID", "r9");
      res.set_content(R"({"error":{"code":"FORBIDDEN","message":"no","trace_id":"t9"}})",
                      "application/json");
    });
    base_ = server_.Start();
    credentials_ = std::make_shared<platform::MemoryCredentialStore>();
  }

  std::string sessionJSON(const std::string& user, const std::string& refresh) {
    // The expiry is worked out when the reply is built, so changing ttl_seconds_ affects only
    // later sessions. A negative value yields a token that has already expired on arrival.
    auto expiry = base::Now() + std::chrono::seconds(ttl_seconds_);
    return R"({"data":{"user":{"id":")" + user + R"(","role":"admin"},"device":{"id":"d1"},)" +
           R"("access_token":"at","access_token_expires_at":")" + base::FormatRFC3339Nano(expiry) +
           R"(","refresh_token":")" + refresh + R"("}})";
  }

  std::unique_ptr<App> newApp() {
    AppOptions options;
    options.user_config_dir = dir_.path();
    // The app shares the fixture's store, which lets a test read the saved refresh token directly
    // and would let a second app find it.
    options.credentials = credentials_;
    return App::NewApp(std::move(options));
  }

  TempDir dir_;
  ScriptedServer server_;
  std::string base_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  // Atomic because the handlers count on the server's threads while the test reads.
  std::atomic<int> refreshes_{0};
  std::atomic<int> logouts_{0};
  int ttl_seconds_ = 3600;
  std::string refresh_user_ = "u1";
  std::string last_login_body_;
  std::string last_refresh_body_;
};

TEST_F(SessionFixture, LoginStoresIdentityAndRefreshToken) {
  auto app = newApp();
  // The blanks around the address and the trailing slash must be gone from the status, the
  // credential entry and config.json, which all use base_.
  auto status = app->Login("  " + base_ + "/  ", "ann@example.com", "pw", "Laptop");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->LoggedIn);
  EXPECT_EQ(status->Server, base_);
  EXPECT_EQ(status->UserRole, "admin");
  // The entry name joins server and user with '|', so accounts on different servers do not share a
  // token.
  EXPECT_EQ(credentials_->Get("tarnwell-desktop", base_ + "|u1"), "refresh-1");
  EXPECT_THAT(last_login_body_, HasSubstr(R"("name":"Laptop")"));
  std::string config = ReadFile(dir_.path() + "/Tarnwell/config.json");
  EXPECT_THAT(config, HasSubstr(R"("server":")" + base_ + R"(","user_id":"u1","device_id":"d1","user_role":"admin"})"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("refresh-1")));
}

TEST_F(SessionFixture, LoginLocalRefusals) {
  auto app = newApp();
  // E-mail, password and device are empty too, yet the address is what gets reported: it is
  // checked first.
  auto bad_address = app->Login("ftp://x", "", "", "");
  ASSERT_FALSE(bad_address);
  EXPECT_EQ(bad_address.error().Text(), "服务器地址无效：HTTPS is required for remote servers");
  auto blank_device = app->Login(base_, "a@b.c", "pw", " \t");
  ASSERT_FALSE(blank_device);
  EXPECT_EQ(blank_device.error().Text(), "请填写邮箱、密码和设备名称");
  // Still empty, so neither refusal sent a login request.
  EXPECT_TRUE(last_login_body_.empty());
}

TEST_F(SessionFixture, ConcurrentCallsWithDueTokenRefreshOnce) {
  ttl_seconds_ = 30;  // inside the 60-second margin: every guarded call is due
  auto app = newApp();
  ASSERT_TRUE(app->Login(base_, "ann@example.com", "pw", "Laptop"));
  // Changed only after login: the first token is due, but the refreshed one lasts an hour. With 30
  // seconds kept, the new token would be due at once and later callers would refresh again.
  ttl_seconds_ = 3600;
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_TRUE(app->Status()); });
  // Destroying the jthreads joins them, so the checks below see the final count.
  callers.clear();
  EXPECT_EQ(refreshes_.load(), 1);
  EXPECT_THAT(last_refresh_body_, HasSubstr("refresh-1"));
  EXPECT_EQ(credentials_->Get("tarnwell-desktop", base_ + "|u1"), "refresh-2");
}

TEST_F(SessionFixture, RefreshForAnotherUserIsRefused) {
  ttl_seconds_ = 10;
  auto app = newApp();
  ASSERT_TRUE(app->Login(base_, "ann@example.com", "pw", "Laptop"));
  // Login always answers with u1, so only the refresh returns another user. The 10-second token is
  // due, which makes ChangePassword refresh before it sends its own request.
  refresh_user_ = "u2";
  auto changed = app->ChangePassword("old password", "a new password!");
  ASSERT_FALSE(changed);
  // The user sees a general message with a local reference code; the actual reason is looked up in
  // desktop.log below.
  EXPECT_THAT(changed.error().Text(),
              testing::MatchesStdRegex("操作失败，请重试；本地参考码：[0-9a-f-]{36}"));
  // The server did issue "refresh-2", but a refused session must not replace the stored token.
  EXPECT_EQ(credentials_->Get("tarnwell-desktop", base_ + "|u1"), "refresh-1");
  EXPECT_THAT(ReadFile(dir_.path() + "/Tarnwell/desktop.log"),
              HasSubstr("refreshed session changed user identity"));
}

TEST_F(SessionFixture, ServerErrorsShowCodeAndIdentifiers) {
  auto app = newApp();
  ASSERT_TRUE(app->Login(base_, "ann@example.com", "pw", "Laptop"));
  auto changed = app->ChangePassword("old password", "a new password!");
  ASSERT_FALSE(changed);
  // Shows the code and both identifiers but not the server's message, "no".
  EXPECT_EQ(changed.error().Text(), "FORBIDDEN（Trace ID: t9，Request ID: r9）");
}

TEST_F(SessionFixture, LogoutWithExpiredTokenClearsLocallyOnly) {
  // The token has expired by the time Logout runs, so the server is not told and only local data
  // is cleared.
  ttl_seconds_ = -5;
  auto app = newApp();
  ASSERT_TRUE(app->Login(base_, "ann@example.com", "pw", "Laptop"));
  const std::string before = ReadFile(dir_.path() + "/Tarnwell/config.json");
  ASSERT_TRUE(app->Logout());
  EXPECT_EQ(logouts_.load(), 0);
  EXPECT_FALSE(credentials_->Get("tarnwell-desktop", base_ + "|u1"));
  std::string after = ReadFile(dir_.path() + "/Tarnwell/config.json");
  // {"instance_id":" takes 16 characters and the identifier 36, so the first 52 cover exactly the
  // part that must survive sign-out.
  EXPECT_EQ(after.substr(0, 52), before.substr(0, 52)) << "instance id kept";
  // The closing brace right after device_id shows that user_role is removed altogether, not left
  // empty.
  EXPECT_THAT(after, HasSubstr(R"("server":"","user_id":"","device_id":""})"));
  // A second sign-out finds no entry and still succeeds.
  ASSERT_TRUE(app->Logout());
  auto status = app->Status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->LoggedIn);
}

TEST_F(SessionFixture, LogoutWithFreshTokenTellsTheServer) {
  auto app = newApp();
  ASSERT_TRUE(app->Login(base_, "ann@example.com", "pw", "Laptop"));
  ASSERT_TRUE(app->Logout());
  EXPECT_EQ(logouts_.load(), 1);
}

TEST_F(SessionFixture, RegisterAndSetupChecksComeFirst) {
  // This app never signs in, so the ChangePassword rows also show that the arguments are checked
  // before a session is required.
  auto app = newApp();
  struct Case {
    // A closure for each row, since the three methods take different arguments.
    std::function<base::Status()> run;
    const char* message;
  } cases[] = {
      {[&] { return app->Register(base_, " ", "a long enough password"); },
       "请填写邮箱；密码须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符"},
      {[&] { return app->Register("nope", "a@b.c", "a long enough password"); }, "服务器地址无效"},
      {[&] { return app->CompletePasswordSetup(base_, "  ", "a long enough password"); },
       "请输入一次性密码设置凭证"},
      {[&] { return app->CompletePasswordSetup(base_, "tok", "short"); },
       "新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符"},
      {[&] { return app->ChangePassword("", "a long enough password"); }, "请输入当前密码"},
      {[&] { return app->ChangePassword("a long enough password", "a long enough password"); },
       "新密码不能与当前密码相同"},
  };
  for (const Case& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace tarnwell::app
