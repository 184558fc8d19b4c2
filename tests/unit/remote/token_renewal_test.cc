// A token the server refuses is renewed once and the request sent again (its body too), and
// the server's clock is read from the "Date" of its answers.
#include <gtest/gtest.h>

#include <atomic>

#include "base/timefmt.h"
#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

// Plays a server that accepts a single token and counts how often the client asks for a new one
// and sends again. The renewal callback stores the new token on the client itself; its status and
// whether the token changed decide if the request is repeated. The clock test is separate: the
// server answers with a chosen "Date" and the client's offset is compared with it.
constexpr char kRefused[] = R"({"error":{"code":"UNAUTHENTICATED"}})";

// Refuses every token but "fresh".
Handler refusingStale(std::atomic<int>* refusals = nullptr) {
  // Captures the pointer by value, so the counter must outlive the server. It is atomic because
  // handlers run on the server's threads while the test reads it. A request without a token is
  // refused as well.
  return [refusals](const RecordedRequest& r, Connection& conn) {
    if (r.Header("Authorization") != "Bearer fresh") {
      if (refusals != nullptr) ++*refusals;
      conn.Write(JSONReply(401, kRefused));
      return;
    }
    conn.Write(JSONReply(200, R"({"data":{"id":"n1"}})"));
  };
}

TEST(TokenRenewalTest, RefusedTokenIsRenewedOnceAndTheRequestSentAgainWithItsBody) {
  ScriptServer server(refusingStale());
  auto client = NewClient(server, "stale");
  std::vector<std::string> renewed_for;
  client->SetTokenRenewal([&](const base::Context&, const std::string& refused) -> base::Status {
    // Keeps the token passed in, to show that the callback is told which token was refused, and
    // that it ran once.
    renewed_for.push_back(refused);
    client->SetAccessToken("fresh");
    return base::Ok();
  });
  Json body = "payload";
  std::string id;
  // The target receives the whole envelope, so it has to step through "data" itself.
  ResponseTarget target = [&](const Json& envelope) { id = envelope["data"]["id"]; };
  auto done = client->JSON(base::Context(), "POST", "/api/v1/x", &body, target, {}, true);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(renewed_for, std::vector<std::string>{"stale"});
  auto requests = server.Requests();
  // The first request carried "stale" and was refused; the second is the repeat. Its body is the
  // JSON string with its quotes, as sent the first time.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer fresh");
  EXPECT_EQ(requests[1].body, R"("payload")");
  EXPECT_EQ(id, "n1");

  // A streamed body that can start again is sent whole a second time.
  client->SetAccessToken("stale");
  auto streamed = client->request(base::Context(), "PUT", "/api/v1/parts/1",
                                  std::make_unique<StringBodySource>("0123456789"),
                                  "application/octet-stream", Header("Content-Length", "10"), true);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ((*streamed)->Status(), 200);
  // The server reads the full body before it refuses, so the source was already used up once. All
  // ten bytes here mean that it started again from the beginning.
  EXPECT_EQ(server.Last().body, "0123456789");
  EXPECT_EQ(renewed_for.size(), 2u);
}

TEST(TokenRenewalTest, RefusalStandsWhenRenewalFailsChangesNothingOrIsNotWanted) {
  struct Case {
    const char* name;
    std::function<base::Status(Client&)> renew;  // null: no renewal set
    int requests;
  };
  // A repeat needs a renewal that succeeds and a token that changed. Success with the same token
  // stops at 1 request, since sending it again would only be refused again. With "another stale"
  // the repeat goes out, is refused and ends there, at 2.
  const std::vector<Case> cases = {
      {"renewal fails", [](Client&) { return base::Fail("refresh desktop session: refused"); }, 1},
      {"token unchanged", [](Client&) { return base::Ok(); }, 1},
      {"no renewal", nullptr, 1},
      // A second refusal is the answer: one renewal per request.
      {"still refused",
       [](Client& c) {
         c.SetAccessToken("another stale");
         return base::Ok();
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> refusals{0};
    ScriptServer server(refusingStale(&refusals));
    auto client = NewClient(server, "stale");
    // An empty function means that no callback is installed, which is a case of its own.
    if (c.renew) {
      client->SetTokenRenewal(
          [&](const base::Context&, const std::string&) { return c.renew(*client); });
    }
    auto done = client->JSON(base::Context(), "GET", "/api/v1/x", nullptr, nullptr, {}, true);
    ASSERT_FALSE(done);
    const APIError* api = FindAPIError(done.error());
    ASSERT_NE(api, nullptr) << done.error().Text();
    // The caller gets the server's 401 in each case, even when the renewal failed with an error of
    // its own.
    EXPECT_EQ(api->Status, 401);
    // The server refuses every token used here, so the refusals equal the requests sent.
    EXPECT_EQ(refusals.load(), c.requests);
  }
}

TEST(TokenRenewalTest, SignOutIsNotRenewed) {
  std::atomic<int> refusals{0};
  ScriptServer server(refusingStale(&refusals));
  auto client = NewClient(server, "stale");
  int renewals = 0;
  client->SetTokenRenewal([&](const base::Context&, const std::string&) {
    ++renewals;
    client->SetAccessToken("fresh");
    return base::Ok();
  });
  // The callback would have supplied a valid token, so a failed call with no renewals shows that
  // sign-out does not use it.
  EXPECT_FALSE(client->Logout(base::Context()));
  EXPECT_EQ(renewals, 0);
  EXPECT_EQ(refusals.load(), 1);
}

TEST(ServerClockTest, OffsetFollowsTheDateOfTheLatestAnswer) {
  struct Case {
    const char* name;
    std::string date;
    std::chrono::seconds offset;  // expected, within a few seconds
  };
  auto httpDate = [](base::Time t) {
    // Through the RFC 3339 form: "2006-01-02T15:04:05Z" -> "Mon, 02 Jan 2006 15:04:05 GMT".
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{day};
    std::chrono::weekday weekday{day};
    // The text has fixed positions: in "2006-01-02T15:04:05Z" the day is at 8, the year at 0 and
    // the time at 11. Weekdays count from Sunday as 0, which matches the table; months count from
    // 1, hence the subtraction.
    std::string text = base::FormatRFC3339(t);
    return std::string(kDays[weekday.c_encoding()]) + ", " + text.substr(8, 2) + " " +
           kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " + text.substr(0, 4) + " " +
           text.substr(11, 8) + " GMT";
  };
  // The dates are fixed before any request is sent and hold whole seconds, so the measured offset
  // tends to fall a little below the nominal one. That is why the window below allows 3 s
  // downwards but 1 s upwards.
  const std::vector<Case> cases = {
      {"twenty minutes ahead", httpDate(base::Now() + std::chrono::minutes(20)),
       std::chrono::minutes(20)},
      {"an hour behind", httpDate(base::Now() - std::chrono::hours(1)), -std::chrono::hours(1)},
      {"in step", httpDate(base::Now()), std::chrono::seconds(0)},
      {"not a date", "yesterday", std::chrono::seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](const RecordedRequest&, Connection& conn) {
      conn.Write(Reply(204, {{"Date", c.date}}, ""));
    });
    auto client = NewClient(server);
    // Each case has a new client, so no offset carries over, and before the first answer it is
    // zero.
    EXPECT_EQ(client->ServerClockOffset(), std::chrono::nanoseconds(0));
    ASSERT_TRUE(client->JSON(base::Context(), "GET", "/api/v1/x", nullptr, nullptr, {}, true));
    auto offset = client->ServerClockOffset();
    EXPECT_LE(offset, c.offset + std::chrono::seconds(1));
    EXPECT_GE(offset, c.offset - std::chrono::seconds(3));
    // Must be exactly zero, although the date was cut to whole seconds: a difference that small is
    // not reported as an offset. An unreadable date leaves zero too.
    if (c.offset == std::chrono::seconds(0)) {
      EXPECT_EQ(offset, std::chrono::nanoseconds(0));
    }
  }
}

}  // namespace
}  // namespace tarnwell::remote::testing
