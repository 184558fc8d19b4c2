// Devices, shares, storage and administration.
#include <fmt/format.h>

#include "fixture.h"

namespace refserver_test {
namespace {

// Drives the server's HTTP interface for devices, shares, storage and user administration, and
// checks status codes together with the state left behind. The tests make their own accounts
// through NewUser, so counts such as two devices or one share hold whatever other tests did.
// Replies feed later requests: ids, tokens and lock versions are taken from one answer and sent in
// the next. The steps within a test therefore depend on their order, and ASSERT guards those whose
// result is needed further on.
class AccountTest : public RefServerTest {};

TEST_F(AccountTest, DevicesRenameWithLockAndRevokeEndsTheirSessions) {
  User u = NewUser();
  // A different client instance name makes a second device for the same account, so the list below
  // has two entries.
  User laptop = Login(u, "laptop");
  Resp list = api_->Get("/api/v1/devices", u.token);
  ASSERT_EQ(list.body["data"].size(), 2u);
  Json other;
  for (const auto& d : list.body["data"]) {
    // "current" is relative to the token that asks. The list is read with the first login's token,
    // so its device alone is marked.
    EXPECT_EQ(d["current"].get<bool>(), d["id"] == u.device_id);
    EXPECT_TRUE(d["revoked_at"].is_null());
    EXPECT_EQ(d["active_session_count"], 1);
    if (d["id"] == laptop.device_id) other = d;
  }
  EXPECT_EQ(other["client_instance_id"], "laptop");
  std::string path = "/api/v1/devices/" + laptop.device_id;
  // A version that does not match is refused with 412. It comes first so that the next rename,
  // sent with the version from the list, also proves that the refusal changed nothing.
  EXPECT_EQ(api_->Patch(path, {{"name", "New"}}, u.token, IfMatch(99)).status, 412);
  Resp renamed = api_->Patch(path, {{"name", "New"}}, u.token, IfMatch(other["lock_version"]));
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["data"]["name"], "New");
  // One successful change raises the version by exactly one. The refused attempt did not count.
  EXPECT_EQ(renamed.body["data"]["lock_version"], other["lock_version"].get<int64_t>() + 1);
  ASSERT_EQ(api_->Delete(path, u.token).status, 200);
  // Revoking a device ends its access token and its refresh token, so the laptop cannot get back
  // in without a new login.
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", laptop.token).status, 401);
  EXPECT_EQ(api_->Post("/api/v1/auth/refresh", {{"refresh_token", laptop.refresh}}).status, 401);
  // Reads the account's changes from the start. A single event shows that neither the logins nor
  // the rename are recorded there, only the revocation.
  std::vector<Json> events = AllChanges(u, "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event_type"], "device.revoked");
  EXPECT_EQ(events[0]["payload"]["device_id"], laptop.device_id);
  // Signing in again from that installation makes a new device.
  EXPECT_NE(Login(u, "laptop").device_id, laptop.device_id);
}

TEST_F(AccountTest, SharesWithPasswordLimitAndRevocation) {
  User u = NewUser();
  // The markup in the name is there for the share page, which has to show it escaped.
  std::string file = Upload(u, u.root_id, "<b>report<i>.txt", "shared bytes")["completed_node_id"];
  Resp created = api_->Post("/api/v1/shares",
                            {{"node_id", file},
                             {"expires_in_seconds", 86400},
                             {"password", "Ab12"},
                             {"max_downloads", 1}},
                            u.token);
  ASSERT_EQ(created.status, 201) << created.raw;
  const Json& share = created.body["data"];
  std::string token = share["token"];
  // The token becomes part of the /share/ path, so it may use only characters that need no
  // escaping in a URL.
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_TRUE(share["has_password"].get<bool>());
  EXPECT_EQ(share["max_downloads"], 1);
  // The field is absent, not null, until the share is revoked. The list check after the revocation
  // relies on the same distinction.
  EXPECT_FALSE(share.contains("revoked_at"));
  EXPECT_EQ(share["kind"], "file");

  Resp page = api_->Get("/share/" + token);
  // A plain GET cannot carry the password, so it gets 401. A wrong password sent by form gets 403.
  EXPECT_EQ(page.status, 401);
  Resp wrong = api_->Send("POST", "/share/" + token, "password=zzzz", "", {},
                          "application/x-www-form-urlencoded");
  EXPECT_EQ(wrong.status, 403);
  // The password was set as "Ab12" and is sent here as "aB12", so letter case does not matter.
  // Opening the page does not use up the single download, which still succeeds below.
  Resp open = api_->Send("POST", "/share/" + token, "password=aB12", "", {},
                         "application/x-www-form-urlencoded");
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.raw.find("<b>report"), std::string::npos);  // names are escaped
  EXPECT_NE(open.raw.find("&lt;b&gt;report"), std::string::npos);
  Resp download = api_->Send("POST", "/share/" + token + "/download", "password=ab12", "", {},
                             "application/x-www-form-urlencoded");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.raw, "shared bytes");
  EXPECT_EQ(download.Header("X-Content-SHA256"), Sha256Hex("shared bytes"));
  // max_downloads is 1 and the first download used it, so the right password now gets 410.
  EXPECT_EQ(api_->Send("POST", "/share/" + token + "/download", "password=ab12", "", {},
                       "application/x-www-form-urlencoded")
                .status,
            410);

  Resp list = api_->Get("/api/v1/shares", u.token);
  ASSERT_EQ(list.body["data"].size(), 1u);
  // The refused second attempt is not counted.
  EXPECT_EQ(list.body["data"][0]["download_count"], 1);
  // The token is given out in the reply to the creation and left out of lists.
  EXPECT_FALSE(list.body["data"][0].contains("token"));
  ASSERT_EQ(api_->Delete("/api/v1/shares/" + share["id"].get<std::string>(), u.token).status, 200);
  // A revoked share answers 404, unlike a used up one with its 410. The owner's list still keeps
  // the record, now with revoked_at.
  EXPECT_EQ(api_->Get("/share/" + token).status, 404);
  EXPECT_TRUE(api_->Get("/api/v1/shares", u.token).body["data"][0].contains("revoked_at"));

  // A directory shared with neither password nor limit: max_downloads is left out of the reply,
  // and the page opens with a plain GET.
  Resp open_ended =
      api_->Post("/api/v1/shares", {{"node_id", u.root_id}, {"expires_in_seconds", 60}}, u.token);
  ASSERT_EQ(open_ended.status, 201);
  EXPECT_FALSE(open_ended.body["data"].contains("max_downloads"));
  EXPECT_EQ(api_->Get("/share/" + open_ended.body["data"]["token"].get<std::string>()).status, 200);
  // "a-b!" is as long as the accepted "Ab12", so it is refused for its characters and not for its
  // length.
  EXPECT_EQ(
      api_->Post("/api/v1/shares",
                 {{"node_id", file}, {"expires_in_seconds", 60}, {"password", "a-b!"}}, u.token)
          .status,
      400);
}

TEST_F(AccountTest, StorageUsageCountsReservations) {
  User u = NewUser("user", 1000);
  Upload(u, u.root_id, "a", std::string(300, 'a'));
  // The upload is announced but no bytes are sent, so its 500 bytes count as reserved and not as
  // used.
  Resp created = api_->Post("/api/v1/uploads",
                            {{"size_bytes", 500},
                             {"sha256", Sha256Hex(std::string(500, 'b'))},
                             {"parent_id", u.root_id},
                             {"name", "b"}},
                            u.token);
  ASSERT_EQ(created.status, 201);
  Resp usage = api_->Get("/api/v1/storage/usage", u.token);
  EXPECT_EQ(usage.body["data"]["quota_bytes"], 1000);
  EXPECT_EQ(usage.body["data"]["used_bytes"], 300);
  EXPECT_EQ(usage.body["data"]["reserved_bytes"], 500);
  // Quota less used less reserved: 1000 - 300 - 500 = 200.
  EXPECT_EQ(usage.body["data"]["available_bytes"], 200);
  // 201 is one byte more than the 200 available. It would fit if reservations were not counted, as
  // 300 + 201 is below 1000.
  Resp over = api_->Post("/api/v1/uploads",
                         {{"size_bytes", 201},
                          {"sha256", Sha256Hex(std::string(201, 'c'))},
                          {"parent_id", u.root_id},
                          {"name", "c"}},
                         u.token);
  EXPECT_EQ(over.Code(), "QUOTA_EXCEEDED");
}

TEST_F(AccountTest, AdministratorsManageAccounts) {
  User admin = NewUser("admin");
  User plain = NewUser();
  EXPECT_EQ(api_->Get("/api/v1/admin/users", plain.token).status, 403);
  // A random part keeps the address from clashing with an account that already exists on the
  // server.
  std::string email = "managed-" + NewKey().substr(0, 8) + "@example.test";
  Resp created =
      api_->Post("/api/v1/admin/users", {{"email", email}, {"role", "user"}, {"quota_bytes", 5000}},
                 admin.token, Key(NewKey()));
  ASSERT_EQ(created.status, 201) << created.raw;
  std::string id = created.body["data"]["id"];
  // The administrator sets no password. The account's owner chooses one with this token.
  std::string setup = created.body["data"]["password_setup_token"];
  EXPECT_FALSE(created.body["data"]["password_setup_expires_at"].get<std::string>().empty());
  User managed;
  managed.email = email;
  managed.password = "a brand new password";
  ASSERT_EQ(
      api_->Post("/api/v1/auth/password-setup", {{"token", setup}, {"password", managed.password}})
          .status,
      200);
  // The token works once: the identical request is now refused with 400.
  EXPECT_EQ(
      api_->Post("/api/v1/auth/password-setup", {{"token", setup}, {"password", managed.password}})
          .status,
      400);
  // Login returns the user with fresh tokens. This one sign-in is also the active session counted
  // in the record below.
  managed = Login(managed);

  Resp users = api_->Get("/api/v1/admin/users?limit=1000", admin.token);
  // Stays null if the account is not in the list, which the is_object check catches before fields
  // are read.
  Json record;
  for (const auto& r : users.body["data"]) {
    if (r["id"] == id) record = r;
  }
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["quota_bytes"], 5000);
  EXPECT_EQ(record["active_session_count"], 1);
  EXPECT_TRUE(record["disabled_at"].is_null());
  std::string path = "/api/v1/admin/users/" + id;
  EXPECT_EQ(api_->Patch(path, {{"status", "disabled"}}, admin.token, IfMatch(77)).status, 412);
  Resp disabled =
      api_->Patch(path, {{"status", "disabled"}}, admin.token, IfMatch(record["lock_version"]));
  ASSERT_EQ(disabled.status, 200) << disabled.raw;
  EXPECT_EQ(disabled.body["data"]["status"], "disabled");
  EXPECT_FALSE(disabled.body["data"]["disabled_at"].is_null());
  // Disabling takes effect on sessions that are already open, not just on new logins.
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", managed.token).status, 401);
  Resp refused =
      api_->Post("/api/v1/auth/login", {{"email", email},
                                        {"password", managed.password},
                                        {"device", {{"client_instance_id", "x"}, {"name", "x"}}}});
  // The password is correct, so this code shows that the account's state is what stops the login.
  EXPECT_EQ(refused.Code(), "ACCOUNT_DISABLED");
  // Disabling changed the record, so the version comes from that reply and not from the earlier
  // list.
  Resp enabled = api_->Patch(path, {{"status", "active"}}, admin.token,
                             IfMatch(disabled.body["data"]["lock_version"]));
  ASSERT_EQ(enabled.status, 200);
  // A reset hands out a new setup token, which goes through the same password-setup endpoint as
  // the first one.
  Resp reset = api_->Post(path + "/password-reset", nullptr, admin.token, Key(NewKey()));
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body["data"]["user_id"], id);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(api_->Post("/api/v1/auth/password-setup",
                       {{"token", reset.body["data"]["password_setup_token"]},
                        {"password", "yet another password"}})
                .status,
            200);
  managed.password = "yet another password";
  Login(managed);
}

}  // namespace
}  // namespace refserver_test
