// Accounts, sessions and the error envelope.
#include "fixture.h"

namespace refserver_test {
namespace {

// Checks how accounts sign in and how their sessions are renewed, expire and end, and what a
// refused request looks like. A session is a pair of tokens: the access token goes with requests
// and the refresh token is exchanged for a new pair. The tests mostly prove a session alive or
// dead by reading the root node and expecting 200 or 401. The last test sends a table of bad
// requests and holds the replies to one error format.
class AuthTest : public RefServerTest {};

TEST_F(AuthTest, RegisterLoginRefreshRotatesAndRefusesUsedToken) {
  Resp reg = api_->Post("/api/v1/auth/register",
                        {{"email", "Reg-" + NewKey().substr(0, 6) + "@Example.test"},
                         {"password", "twelve chars ok"}});
  ASSERT_EQ(reg.status, 201) << reg.raw;
  User u;
  // Taken from the reply and not from the mixed-case address that was sent, so the login uses the
  // form the server reports.
  u.email = reg.body["data"]["email"];
  u.password = "twelve chars ok";
  u = Login(u);
  Resp root = api_->Get("/api/v1/nodes/root", u.token);
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.body["data"]["kind"], "directory");

  Resp first = api_->Post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}});
  ASSERT_EQ(first.status, 200) << first.raw;
  // Refers into `first`, which has to stay alive because the new refresh token is read from it at
  // the end.
  const Json& session = first.body["data"];
  EXPECT_NE(session["refresh_token"], u.refresh);
  EXPECT_EQ(session["user"]["role"], "user");
  EXPECT_EQ(session["device"]["id"], u.device_id);
  // A trailing Z marks the time as UTC in ISO 8601.
  EXPECT_EQ(session["access_token_expires_at"].get<std::string>().back(), 'Z');
  std::string new_access = session["access_token"];
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", new_access).status, 200);

  // The used refresh token is refused, and its reuse ends the session.
  Resp reuse = api_->Post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}});
  EXPECT_EQ(reuse.status, 401);
  EXPECT_EQ(reuse.Code(), "INVALID_REFRESH_TOKEN");
  // The new access token worked a moment ago. Presenting the old refresh token again ends the
  // session as a whole, including the pair issued by the rotation, so the new refresh token fails
  // too.
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", new_access).status, 401);
  EXPECT_EQ(
      api_->Post("/api/v1/auth/refresh", {{"refresh_token", session["refresh_token"]}}).status,
      401);
}

TEST_F(AuthTest, DevicesFollowTheClientInstanceAndLogoutEndsTheSession) {
  User u = NewUser();
  // NewUser signs in under this same instance name, so the server finds the existing device
  // instead of making another.
  User again = Login(u, "instance-1");
  EXPECT_EQ(again.device_id, u.device_id);
  User other = Login(u, "instance-2");
  EXPECT_NE(other.device_id, u.device_id);
  ASSERT_EQ(api_->Post("/api/v1/auth/logout", nullptr, other.token).status, 200);
  Resp after = api_->Get("/api/v1/nodes/root", other.token);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.Code(), "UNAUTHENTICATED");
  // Logging out ends the session of the token that was sent. The account's session on the other
  // device goes on.
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", u.token).status, 200);
}

TEST_F(AuthTest, PasswordChangeRevokesOtherSessions) {
  User u = NewUser();
  User second = Login(u, "instance-2");
  // Two refusals come first: a wrong current password gives 403 and a new one that is too short
  // gives 400. The change after them still uses the old password, which shows that neither refusal
  // altered it.
  Resp wrong = api_->Put(
      "/api/v1/auth/password",
      {{"current_password", "not it at all"}, {"new_password", "another good one"}}, u.token);
  EXPECT_EQ(wrong.status, 403);
  Resp weak = api_->Put("/api/v1/auth/password",
                        {{"current_password", u.password}, {"new_password", "short"}}, u.token);
  EXPECT_EQ(weak.status, 400);
  ASSERT_EQ(
      api_->Put("/api/v1/auth/password",
                {{"current_password", u.password}, {"new_password", "another good one"}}, u.token)
          .status,
      200);
  // The session that made the change survives, while the one on the second device is ended.
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", u.token).status, 200);
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", second.token).status, 401);
  u.password = "another good one";
  Login(u, "instance-3");
}

TEST_F(AuthTest, AccessTokensExpireWithTheServerClock) {
  User u = NewUser();
  // Moves the server's clock 901 seconds ahead, so expiry is tested without waiting. The refresh
  // token outlives that and yields an access token valid at the new time.
  Control("/_test/clock", {{"advance_seconds", 901}});
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", u.token).status, 401);
  Resp refreshed = api_->Post("/api/v1/auth/refresh", {{"refresh_token", u.refresh}});
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(api_->Get("/api/v1/nodes/root", refreshed.body["data"]["access_token"]).status, 200);
}

TEST_F(AuthTest, BadInputGetsTheErrorEnvelopeWithIdentifiers) {
  User u = NewUser();
  // `auth` decides whether the user's token is sent, so a row can test the input itself or the
  // missing sign-in.
  struct Case {
    std::string method, path, body;
    bool auth;
    int status;
  };
  // Ten bytes over 1 MiB: 1048576 + 10 = 1048586. The text is not JSON either, so expecting 413
  // and not 400 means that the size is judged before the content.
  std::string big(1024 * 1024 + 10, 'x');
  std::vector<Case> cases = {
      {"POST", "/api/v1/auth/login", "{not json", false, 400},
      {"POST", "/api/v1/auth/login", "[1,2]", false, 400},
      {"POST", "/api/v1/auth/login", R"({"email":5,"password":"x"})", false, 400},
      {"POST", "/api/v1/auth/login",
       R"({"email":"nobody@example.test","password":"x","device":{"client_instance_id":"i","name":"n"}})",
       false, 401},
      {"POST", "/api/v1/auth/register", R"({"email":"no-at-sign","password":"long enough pw"})",
       false, 400},
      {"GET", "/api/v1/nodes/root", "", false, 401},
      {"GET", "/api/v1/nodes/00000000-0000-4000-8000-000000000000", "", true, 404},
      {"GET", "/api/v1/no-such-endpoint", "", true, 404},
      {"POST", "/api/v1/directories", R"({"parent_id":7,"name":"x"})", true, 400},
      {"POST", "/api/v1/directories", big, true, 413},
      {"GET", "/api/v1/nodes/root/children?limit=0", "", true, 400},
      {"GET", "/api/v1/search?name=a&limit=abc", "", true, 400},
      {"GET", "/api/v1/recent?cursor=garbage", "", true, 400},
      {"PUT", "/api/v1/sync/cursor", R"({"acknowledged_sequence":"1"})", true, 400},
  };
  for (const Case& c : cases) {
    Resp r = api_->Send(c.method, c.path, c.body, c.auth ? u.token : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw;
    // The lookups below need an object with "error" in it, so a reply of another shape stops the
    // test here and is printed.
    ASSERT_TRUE(r.body.is_object() && r.body.contains("error")) << c.path << " " << r.raw;
    const Json& e = r.body["error"];
    // value() gives the empty default for a missing key, so an absent field and an empty one fail
    // alike.
    EXPECT_FALSE(e.value("code", "").empty()) << c.path;
    EXPECT_FALSE(e.value("trace_id", "").empty()) << c.path;
    EXPECT_FALSE(e.value("request_id", "").empty()) << c.path;
    // The identifiers in the headers must be the ones in the body, so a client can quote either
    // for the same request.
    EXPECT_EQ(r.Header("X-Request-ID"), e.value("request_id", "")) << c.path;
    EXPECT_EQ(r.Header("X-Trace-ID"), e.value("trace_id", "")) << c.path;
  }
}

}  // namespace
}  // namespace refserver_test
