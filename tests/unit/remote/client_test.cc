// Server address rules, the public share address and the path and token checks.
#include <gtest/gtest.h>

#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

// Checks Client at its edges: which addresses New accepts and what BaseURL then returns, which
// tokens ShareURL takes, and which paths and headers get as far as the network. The request tests
// run against a ScriptServer that answers 200 with {} to whatever arrives, and its list of
// recorded requests shows whether a refusal came before anything was sent. Failures are compared
// by their text, so rewording a message in the client breaks these tests.
struct AddressCase {
  std::string input;
  std::string want;  // the base address, or the error text
};

TEST(ClientNewTest, NormalisesOrRefusesAddresses) {
  const AddressCase cases[] = {
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"https://cloud.example.com/", "https://cloud.example.com"},
      {"  https://cloud.example.com/ \n", "https://cloud.example.com"},
      {"HTTPS://cloud.example.com:8443", "https://cloud.example.com:8443"},
      {"https://cloud.example.com?", "https://cloud.example.com"},
      {"http://localhost", "http://localhost"},
      {"http://LocalHost:8080/", "http://LocalHost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"https://cloud.example.com/tarnwell", "invalid server address"},
      {"https://cloud.example.com//", "invalid server address"},
      {"https://user:pw@cloud.example.com", "invalid server address"},
      {"https://cloud.example.com?x=1", "invalid server address"},
      {"https://cloud.example.com#top", "invalid server address"},
      {"cloud.example.com", "invalid server address"},
      {"localhost:8080", "invalid server address"},
      {"https://", "invalid server address"},
      {"https://cloud.example.com:80a", "invalid server address"},
      {"", "invalid server address"},
      {"http://127.0.0.2", "HTTPS is required for remote servers"},
      {"http://192.168.1.5", "HTTPS is required for remote servers"},
      {"http://cloud.example.com", "HTTPS is required for remote servers"},
      {"ftp://localhost", "HTTPS is required for remote servers"},
      {"https://[fe80::1%25eth0]:8443", "invalid server host"},
      {"https://host%25x.example.com", "invalid server host"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.input);
    // Address and error text share one string, so an address accepted by mistake shows its base in
    // the failure output.
    std::string got = client ? (*client)->BaseURL() : client.error().Text();
    EXPECT_EQ(got, c.want) << "address: " << c.input;
  }
}

TEST(ClientShareURLTest, AcceptsOnlyTokenCharacters) {
  auto client = Client::New("https://cloud.example.com/");
  ASSERT_TRUE(client);
  auto url = (*client)->ShareURL("aZ09-_x");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, "https://cloud.example.com/share/aZ09-_x");
  // The bytes c3 a9 are the UTF-8 form of an accented e: letters outside ASCII are refused just
  // like separators.
  for (std::string bad : {"", "a/b", "a b", "tok\xc3\xa9n", "a.b", "a?b"}) {
    auto refused = (*client)->ShareURL(bad);
    EXPECT_EQ(ErrorText(refused), "invalid public share token") << bad;
  }
}

TEST(ClientRequestTest, RefusesBadPathsAndMissingTokenWithoutTraffic) {
  ScriptServer server([](const RecordedRequest&, Connection& c) { c.Write(JSONReply(200, "{}")); });
  auto client = NewClient(server, "");
  base::Context ctx;
  // Each path breaks the form in its own way: another version, no slash after v1, a fragment, no
  // leading slash, a full URL, and a line break that would start a header of its own.
  for (std::string path : {"/api/v2/nodes", "/api/v1", "/api/v1/nodes#frag", "api/v1/x",
                           "http://evil/api/v1/", "/api/v1/a\r\nX: y"}) {
    // The last argument is false, so no token is asked for and the path alone decides the outcome.
    auto status = client->JSON(ctx, "GET", path, nullptr, nullptr, {}, false);
    EXPECT_EQ(ErrorText(status), "invalid API path") << path;
  }
  auto status = client->JSON(ctx, "GET", "/api/v1/nodes/root", nullptr, nullptr, {}, true);
  EXPECT_EQ(ErrorText(status), "authentication required");
  // Two kinds of bad length: -1 is a number but negative, while 12ab begins with digits and does
  // not end with them.
  auto bad_length =
      client->request(ctx, "PUT", "/api/v1/x", nullptr, "", Header("Content-Length", "-1"), false);
  EXPECT_EQ(ErrorText(bad_length), "invalid request content length");
  bad_length = client->request(ctx, "PUT", "/api/v1/x", nullptr, "",
                               Header("Content-Length", "12ab"), false);
  EXPECT_EQ(ErrorText(bad_length), "invalid request content length");
  // Covers all the calls above: none of them reached the server.
  EXPECT_EQ(server.Requests().size(), 0u);

  // An unauthenticated call goes out without any token.
  ASSERT_TRUE(client->JSON(ctx, "POST", "/api/v1/auth/refresh", nullptr, nullptr, {}, false));
  EXPECT_FALSE(server.Last().Has("Authorization"));
}

TEST(ClientRequestTest, SendsFixedHeadersCanonicalExtrasAndTheLatestToken) {
  ScriptServer server([](const RecordedRequest&, Connection& c) { c.Write(JSONReply(200, "{}")); });
  auto client = NewClient(server, "first");
  // Replaces the token given at creation, so the request shows that the client uses the current
  // one.
  client->SetAccessToken("second");
  Headers extra = Header("idempotency-key", "k1");
  extra["x-custom-thing"].push_back("a");
  extra["x-custom-thing"].push_back("b");
  // The caller's own value has to lose. The expected list below holds Bearer second alone, so the
  // forged one may not travel beside it either.
  extra["authorization"].push_back("Bearer forged");
  Json body = {{"name", "x"}};
  ASSERT_TRUE(
      client->JSON(base::Context(), "POST", "/api/v1/directories", &body, nullptr, extra, true));
  RecordedRequest r = server.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/directories");
  EXPECT_EQ(r.Header("X-Client-Platform"), std::string(kClientPlatform));
  EXPECT_EQ(r.Header("X-Client-Version"), "0.1.0");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Idempotency-Key"), "k1");
  EXPECT_EQ(r.Values("X-Custom-Thing"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Values("Authorization"), (std::vector<std::string>{"Bearer second"}));
  // HTTP libraries may add these two by themselves, so their absence is checked explicitly.
  EXPECT_FALSE(r.Has("User-Agent"));
  EXPECT_FALSE(r.Has("Expect"));
  EXPECT_EQ(Json::parse(r.body), body);

  // Without a request value there is neither body nor content type.
  ASSERT_TRUE(
      client->JSON(base::Context(), "GET", "/api/v1/nodes/root", nullptr, nullptr, {}, true));
  EXPECT_FALSE(server.Last().Has("Content-Type"));
  EXPECT_TRUE(server.Last().body.empty());
}

TEST(ClientRequestTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  ScriptServer server([](const RecordedRequest&, Connection& c) { c.Write(JSONReply(200, "{}")); });
  auto client = NewClient(server);
  // The line break would end If-Match and turn the rest into a second header. Unlike a bad path,
  // this is reported under the sending prefix, yet no request arrives.
  auto status = client->JSON(base::Context(), "GET", "/api/v1/x", nullptr, nullptr,
                             Header("If-Match", "\"1\"\r\nX-Evil: 1"), true);
  EXPECT_TRUE(ErrorText(status).starts_with("send HTTP request: ")) << ErrorText(status);
  EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
}  // namespace tarnwell::remote::testing
