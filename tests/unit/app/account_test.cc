// Shares, devices and administration: every local check and the values that reach the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/uuid.h"
#include "scripted_app.h"

namespace tarnwell::app {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::kDeviceID;
using testing::kUserID;
using testing::ScriptedApp;

// Builds tables of app calls, each paired with the exact refusal text expected or with null, and
// runs every row through one app that talks to a scripted server. Separate tests then read back
// the recorded requests to check paths, headers and JSON bodies, and how a refusal by the server
// is shown. Each test makes its own ScriptedApp, while the rows of the table test share one and
// depend on its record being cleared before each call.
constexpr char kNode[] = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
constexpr char kOther[] = "9C8B7A6F-5E4D-4C3B-8A29-1F0E0D0C0B0A";  // upper case on purpose
// The same UUID as kOther in lower case: the form expected in the admin paths, while the device
// paths keep the upper case.
constexpr char kOtherLower[] = "9c8b7a6f-5e4d-4c3b-8a29-1f0e0d0c0b0a";
constexpr char kZero[] = "00000000-0000-0000-0000-000000000000";
// 2^53 - 1, the end of the range in which a double holds every integer exactly. The create rows
// accept this value and refuse 9007199254740992.
constexpr int64_t kMaxQuota = 9007199254740991;

// Drops the value and keeps only success or the error, so that calls with different result types
// fit the one signature of CheckCase::run.
template <typename T>
base::Status asStatus(const base::Result<T>& result) {
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// One row of the table test. The message is compared with the whole error text, so any change of
// wording in the app must be made here too.
struct CheckCase {
  const char* name;
  std::function<base::Status(App&)> run;
  const char* message;  // null: the check passes and the call goes out
};

std::vector<CheckCase> shareCases() {
  auto share = [](std::string node, int64_t seconds, std::string password, int64_t limit) {
    // Captures by copy because the closure runs long after share has returned; references to its
    // parameters would dangle by then.
    return [=](App& app) { return asStatus(app.CreateShare(node, seconds, password, limit)); };
  };
  // The four messages stand in the order the checks must run. Rows with two bad values pin that
  // order: kZero with 1 second must report the node, and password "ab" with limit -1 must report
  // the password.
  const char* node = "请选择有效的文件或目录";
  // One to 365 days is 86400 to 31536000 seconds (365 * 86400); the rows try both ends and one
  // second beyond each.
  const char* expiry = "分享有效期必须为 1 到 365 天";
  // An empty password means none and passes. "abcé" is refused for its last letter, not its
  // length: it is four characters, or five bytes in UTF-8, and both are within 4 to 6.
  const char* password = "分享密码必须为4-6位字母或数字，不区分大小写";
  // A limit of 0 stands for no limit and passes, so the lowest refused value tried is -1.
  const char* limit = "最多下载次数必须为 1 到 1000000，或留空表示不限次数";
  return {
      {"share all-zero node", share(kZero, 86400, "", 0), node},
      {"share node not a uuid", share("node-1", 86400, "", 0), node},
      {"share node checked before expiry", share(kZero, 1, "", 0), node},
      {"share expiry 86399", share(kNode, 86399, "", 0), expiry},
      {"share expiry 86400", share(kNode, 86400, "", 0), nullptr},
      {"share expiry 31536000", share(kNode, 31536000, "", 0), nullptr},
      {"share expiry 31536001", share(kNode, 31536001, "", 0), expiry},
      {"share expiry checked before password", share(kNode, 0, "x", 0), expiry},
      {"share password of 3", share(kNode, 86400, "ab1", 0), password},
      {"share password of 4", share(kNode, 86400, "aB3d", 0), nullptr},
      {"share password of 6", share(kNode, 86400, "Zz9Zz9", 0), nullptr},
      {"share password of 7", share(kNode, 86400, "abcdefg", 0), password},
      {"share password with a dash", share(kNode, 86400, "ab-d", 0), password},
      {"share password with a non-ASCII letter", share(kNode, 86400, "abcé", 0), password},
      {"share password checked before limit", share(kNode, 86400, "ab", -1), password},
      {"share limit -1", share(kNode, 86400, "", -1), limit},
      {"share limit 1000000", share(kNode, 86400, "", 1000000), nullptr},
      {"share limit 1000001", share(kNode, 86400, "", 1000001), limit},
      {"revoke share all-zero", [](App& app) { return app.RevokeShare(kZero); }, "分享记录无效"},
      {"revoke share upper case", [](App& app) { return app.RevokeShare(kOther); }, nullptr},
  };
}

// The rename rows fix the order record, name, lock version: device "d" with an empty name reports
// the record, and an empty name with lock version 0 reports the name.
std::vector<CheckCase> deviceCases() {
  auto rename = [](std::string device, int64_t lock, std::string name) {
    return [=](App& app) { return asStatus(app.RenameDevice(device, lock, name)); };
  };
  auto revoke = [](std::string device) {
    return [=](App& app) { return app.RevokeDevice(device); };
  };
  const char* record = "设备记录无效";
  // Surrounding whitespace does not count, so three spaces are an empty name. A tab inside the
  // name is refused.
  const char* name = "设备名称必须为 1 到 255 字节";
  // The own device must be recognised by UUID value, not by spelling; a plain text comparison
  // would let the upper case and braced forms through and end the current session.
  const char* own = "请使用退出登录结束当前设备会话";
  return {
      {"rename all-zero device", rename(kZero, 1, "Laptop"), record},
      {"rename device checked before name", rename("d", 1, ""), record},
      {"rename blank name", rename(kOther, 1, "   "), name},
      {"rename name of 255 bytes", rename(kOther, 1, std::string(255, 'n')), nullptr},
      {"rename name of 256 bytes", rename(kOther, 1, " " + std::string(256, 'n') + " "), name},
      {"rename name with a tab", rename(kOther, 1, "Lap\ttop"), name},
      {"rename name checked before lock version", rename(kOther, 0, ""), name},
      {"rename lock version 0", rename(kOther, 0, "Laptop"), "设备版本无效，请刷新后重试"},
      {"revoke all-zero device", revoke(kZero), record},
      {"revoke own device in upper case", revoke(upper(kDeviceID)), own},
      {"revoke own device in braces", revoke("{" + std::string(kDeviceID) + "}"), own},
      {"revoke another device", revoke(kOther), nullptr},
  };
}

std::vector<CheckCase> adminCases() {
  // A quota of -1 means not given and 0 is a real quota, so -2 is the first negative value
  // refused.
  auto create = [](std::string email, std::string role, int64_t quota) {
    return [=](App& app) { return asStatus(app.CreateManagedUser(email, role, quota)); };
  };
  // An empty role, an empty status and a quota of -1 each mean leave unchanged; all three together
  // are refused as no change.
  auto update = [](std::string user, int64_t lock, std::string role, std::string status,
                   int64_t quota) {
    return
        [=](App& app) { return asStatus(app.UpdateManagedUser(user, lock, role, status, quota)); };
  };
  auto reset = [](std::string user) {
    return [=](App& app) { return asStatus(app.ResetManagedUserPassword(user)); };
  };
  // Serves both an invalid user identifier and a lock version of 0.
  const char* account = "账户无效，请刷新后重试";
  const char* role = "账户角色无效";
  const char* quota = "存储配额无效";
  return {
      {"create blank email", create(" \t ", "user", -1), "请输入用户邮箱"},
      {"create role in capitals", create("a@example.com", "Admin", -1), role},
      {"create empty role", create("a@example.com", "", -1), role},
      {"create quota -2", create("a@example.com", "user", -2), quota},
      {"create quota 2^53", create("a@example.com", "user", kMaxQuota + 1), quota},
      {"create quota 2^53-1", create("a@example.com", "user", kMaxQuota), nullptr},
      {"create quota 0", create("a@example.com", "admin", 0), nullptr},
      {"update all-zero user", update(kZero, 1, "user", "", -1), account},
      {"update lock version 0", update(kOther, 0, "user", "", -1), account},
      {"update unknown role", update(kOther, 1, "root", "", -1), role},
      {"update unknown status", update(kOther, 1, "", "deleted", -1), "账户状态无效"},
      {"update quota 2^53", update(kOther, 1, "", "", kMaxQuota + 1), quota},
      {"update nothing", update(kOther, 1, "", "", -1), "账户设置没有变化"},
      {"update status only", update(kOther, 1, "", "pending_deletion", -1), nullptr},
      {"update quota only", update(kOther, 1, "", "", 0), nullptr},
      {"reset all-zero user", reset(kZero), account},
      {"reset own account in upper case", reset(upper(kUserID)), "请在账户页修改当前管理员密码"},
      {"reset another account", reset(kOther), nullptr},
  };
}

// The url in the answer names a foreign host on purpose: a client that passed it on, instead of
// building the link from its own server address and the token, fails the share test.
HttpReply shareService(const HttpRequest& request) {
  if (request.method == "POST" && request.Path() == "/api/v1/shares") {
    return testing::JSONReply(201, {{"data",
                                     {{"id", "share-1"},
                                      {"token", "tok_123"},
                                      {"url", "https://elsewhere.example/x"},
                                      {"has_password", true}}}});
  }
  return testing::DefaultReply(request);
}

TEST(AccountTest, LocalChecksRefuseBeforeRefreshOrRequest) {
  // The token is due, so anything that passes its checks refreshes and calls.
  ScriptedApp app(/*fresh_token=*/false, shareService);
  std::vector<CheckCase> cases = shareCases();
  for (auto group : {deviceCases(), adminCases()}) {
    cases.insert(cases.end(), group.begin(), group.end());
  }
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the counts below would add up over the rows.
    app.server().Clear();
    auto result = c.run(app.app());
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result.has_value()) << result.error().Text();
      EXPECT_EQ(app.Calls().size(), 1u);
    } else {
      // Must be an ASSERT, as the next line reads error(). A row wrongly accepted therefore ends
      // the test and the rows after it do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.message);
      EXPECT_EQ(app.server().Count(), 0u);
    }
  }
}

// Parsing an empty string would throw, so a request without a body gives a JSON null instead.
nlohmann::json bodyOf(const HttpRequest& request) {
  return request.body.empty() ? nlohmann::json() : nlohmann::json::parse(request.body);
}

TEST(AccountTest, SharesSendOnlyGivenValuesAndUseTheClientURL) {
  ScriptedApp app(true, shareService);
  auto plain = app.app().CreateShare(kNode, 86400, "", 0);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(plain->URL, app.server().URL() + "/share/tok_123");
  auto guarded = app.app().CreateShare(kNode, 7 * 86400, "aB3d", 1000000);
  ASSERT_TRUE(guarded.has_value());
  auto calls = app.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Whole objects are compared, so an empty password or a max_downloads of 0 sent along would
  // fail.
  EXPECT_EQ(bodyOf(calls[0]), (nlohmann::json{{"node_id", kNode}, {"expires_in_seconds", 86400}}));
  EXPECT_EQ(bodyOf(calls[1]), (nlohmann::json{{"node_id", kNode},
                                              {"expires_in_seconds", 604800},
                                              {"password", "aB3d"},
                                              {"max_downloads", 1000000}}));
  EXPECT_EQ(calls[0].Header("idempotency-key"), "");
}

TEST(AccountTest, DevicesAndAccountsReachTheServerInTheirCheckedForm) {
  ScriptedApp app;
  ASSERT_TRUE(app.app().RenameDevice(kOther, 3, "  Work Laptop \n").has_value());
  ASSERT_TRUE(app.app().RevokeDevice(kOther).has_value());
  ASSERT_TRUE(app.app().CreateManagedUser("  new@example.com ", "user", -1).has_value());
  ASSERT_TRUE(app.app().CreateManagedUser("zero@example.com", "admin", 0).has_value());
  ASSERT_TRUE(app.app().UpdateManagedUser(kOther, 5, "", "disabled", -1).has_value());
  ASSERT_TRUE(app.app().ResetManagedUserPassword(kOther).has_value());
  auto calls = app.Calls();
  ASSERT_EQ(calls.size(), 6u);

  // Device identifiers travel as given; account identifiers in canonical form.
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].Path(), std::string("/api/v1/devices/") + kOther);
  // The lock version travels as a quoted entity tag: 3 becomes "3" with the quotes included.
  EXPECT_EQ(calls[0].Header("if-match"), "\"3\"");
  EXPECT_EQ(bodyOf(calls[0]), (nlohmann::json{{"name", "Work Laptop"}}));
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].Path(), std::string("/api/v1/devices/") + kOther);

  // The quota of -1 leaves quota_bytes out, while the 0 in the next call must be sent.
  EXPECT_EQ(bodyOf(calls[2]), (nlohmann::json{{"email", "new@example.com"}, {"role", "user"}}));
  EXPECT_EQ(bodyOf(calls[3]),
            (nlohmann::json{{"email", "zero@example.com"}, {"role", "admin"}, {"quota_bytes", 0}}));
  EXPECT_NE(calls[2].Header("idempotency-key"), calls[3].Header("idempotency-key"));
  // These are the two account creations and the password reset; the update at index 4 carries its
  // lock version in if-match.
  for (int i : {2, 3, 5}) {
    const std::string key = calls[i].Header("idempotency-key");
    // Holds only if the key parses as a UUID and is already spelled the way ParseUUID returns it.
    EXPECT_EQ(base::ParseUUID(key), key);
  }

  EXPECT_EQ(calls[4].method, "PATCH");
  EXPECT_EQ(calls[4].Path(), std::string("/api/v1/admin/users/") + kOtherLower);
  EXPECT_EQ(calls[4].Header("if-match"), "\"5\"");
  // The empty role and the quota of -1 must not appear, or the update would touch settings the
  // caller left alone.
  EXPECT_EQ(bodyOf(calls[4]), (nlohmann::json{{"status", "disabled"}}));
  EXPECT_EQ(calls[5].method, "POST");
  EXPECT_EQ(calls[5].Path(), std::string("/api/v1/admin/users/") + kOtherLower + "/password-reset");
  EXPECT_EQ(calls[5].body, "");
}

// Every request gets a 403, and the text shown must start with the server's code, followed by both
// identifiers in full-width brackets.
TEST(AccountTest, ServerRefusalShowsItsCode) {
  ScriptedApp app(true,
                  [](const HttpRequest&) { return testing::APIErrorReply(403, "FORBIDDEN"); });
  auto users = app.app().AdminUsers("");
  ASSERT_FALSE(users.has_value());
  EXPECT_EQ(users.error().Text(), "FORBIDDEN（Trace ID: trace-1，Request ID: request-1）");
}

}  // namespace
}  // namespace tarnwell::app
