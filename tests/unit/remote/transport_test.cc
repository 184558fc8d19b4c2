// The JSON exchange against a scripted server: envelopes, refusals, limits, redirects, header
// waits, cancellation, streamed bodies and connection reuse.
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

using namespace std::chrono_literals;

struct Fixed {
  std::string reply;
};

// Makes the one typed GET that most replies here are tested through. The default context is never
// cancelled; the cancellation tests pass their own.
base::Result<Node> getNode(Client& client, const base::Context& ctx = base::Context()) {
  return Data<Node>(ctx, client, "GET", "/api/v1/nodes/n1", {}, nullptr, true);
}

// An error reply becomes an APIError only when its body is an envelope with a usable error object,
// whatever the status: a 302 with a code is one, a 400 with an empty error object is not. Trace
// and request identifiers come from the body first, then from the X-Trace-ID and X-Request-ID
// headers, and stay blank in the text when neither has them.
TEST(TransportTest, DecodesRefusalsIntoAPIErrorsOrInvalidEnvelopes) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want_text;  // exact text, or a prefix ending in ": " for parse errors
    int want_status;        // 0: no APIError expected
  };
  // The last case is well-formed JSON with a code, so only its size can make it fail: the message
  // alone is 70000 bytes, against a limit of 65536.
  const Case cases[] = {
      {"header trace fallback",
       JSONReply(404, R"({"error":{"code":"NOT_FOUND","message":"gone"}})", {{"X-Trace-ID", "t1"}}),
       "remote NOT_FOUND (HTTP 404, trace t1, request )", 404},
      {"body identifiers win",
       JSONReply(409, R"({"error":{"code":"VERSION_CONFLICT","trace_id":"tb","request_id":"rb"}})",
                 {{"X-Trace-ID", "th"}, {"X-Request-ID", "rh"}}),
       "remote VERSION_CONFLICT (HTTP 409, trace tb, request rb)", 409},
      {"request header fallback",
       JSONReply(500, R"({"error":{"code":"INTERNAL","retryable":true}})",
                 {{"X-Request-ID", "r9"}}),
       "remote INTERNAL (HTTP 500, trace , request r9)", 500},
      {"html page", Reply(502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"),
       "remote HTTP 502 returned an invalid error envelope: ", 0},
      {"empty error object", JSONReply(400, R"({"error":{}})"),
       "remote HTTP 400 returned an invalid error envelope", 0},
      {"empty body", Reply(503, {}, ""), "remote HTTP 503 returned an invalid error envelope: ", 0},
      {"error not an object", JSONReply(400, R"({"error":"nope"})"),
       "remote HTTP 400 returned an invalid error envelope: ", 0},
      {"redirect page", Reply(302, {{"Location", "/api/v1/nodes/other"}}, "moved"),
       "remote HTTP 302 returned an invalid error envelope: ", 0},
      {"redirect with envelope",
       JSONReply(302, R"({"error":{"code":"MOVED"}})", {{"Location", "/api/v1/nodes/other"}}),
       "remote MOVED (HTTP 302, trace , request )", 302},
      {"envelope over 64 KiB",
       JSONReply(400, R"({"error":{"code":"BIG","message":")" + std::string(70000, 'm') + "\"}}"),
       "remote HTTP 400 returned an invalid error envelope: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request count below at one per case.
    ScriptServer server([&](const RecordedRequest&, Connection& conn) { conn.Write(c.reply); });
    auto client = NewClient(server);
    auto node = getNode(*client);
    ASSERT_FALSE(node);
    const std::string text = node.error().Text();
    // The ending of the expected text picks the comparison. After ": " comes a parser message
    // whose wording is not fixed, so the test only asks that something follows. The empty error
    // object parses without fault, has no such message and is compared exactly.
    if (c.want_text.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want_text) && text.size() > c.want_text.size()) << text;
    } else {
      EXPECT_EQ(text, c.want_text);
    }
    // Wrapped by a caller, the server error stays findable.
    base::Error wrapped = base::Error::Wrap(node.error(), "list cloud folder");
    // The search runs on the wrapped error, so it has to look through the added context to reach
    // the server's error.
    const APIError* api = FindAPIError(wrapped);
    if (c.want_status == 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status, c.want_status);
      EXPECT_EQ(api->Error(), c.want_text);
    }
    EXPECT_EQ(server.Requests().size(), 1u) << "redirects are never followed";
  }
}

TEST(TransportTest, SuccessBodiesWithinLimitsDecodeAndOthersFail) {
  std::string reply;
  // The handler reads the reply variable when a request arrives, so assigning it before each call
  // scripts that call's answer.
  ScriptServer server([&](const RecordedRequest&, Connection& conn) { conn.Write(reply); });
  auto client = NewClient(server);

  // A 204 has nothing to decode and still succeeds, leaving the Node with its default values.
  reply = Reply(204, {}, "");
  auto empty = getNode(*client);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->ID, "");
  EXPECT_EQ(empty->LockVersion, 0);

  // Decoding stops at the end of the first JSON value, so the trailing text does no harm, and the
  // unknown member "extra" is skipped.
  reply = JSONReply(200, R"({"data":{"id":"n1","lock_version":7,"extra":1}} trailing garbage)");
  auto trailing = getNode(*client);
  ASSERT_TRUE(trailing) << trailing.error().Text();
  EXPECT_EQ(trailing->ID, "n1");
  EXPECT_EQ(trailing->LockVersion, 7);

  // 9 MiB holding one JSON value: the value does not end within the limit.
  reply = JSONReply(200, R"({"data":{"id":"n1","name":")" + std::string(9 << 20, 'a') + "\"}}");
  // The reply is complete, valid JSON, so the size limit is what makes it fail. The message is cut
  // to 200 characters to keep a wrong result from flooding the log.
  auto huge = getNode(*client);
  EXPECT_TRUE(ErrorText(huge).starts_with("decode API response: "))
      << ErrorText(huge).substr(0, 200);

  // This is valid JSON, but a number stands where the ID string belongs; it must be refused rather
  // than converted.
  reply = JSONReply(200, R"({"data":{"id":5}})");
  auto mistyped = getNode(*client);
  EXPECT_TRUE(ErrorText(mistyped).starts_with("decode API response: ")) << ErrorText(mistyped);

  reply = JSONReply(200, "not json");
  EXPECT_TRUE(ErrorText(getNode(*client)).starts_with("decode API response: "));
}

// Idle connections belong to the client and not to the calling thread. The calls run strictly one
// after another, the second thread being joined before the next call, so a single connection is
// enough for all of them.
TEST(TransportTest, ReusesConnectionsAcrossCallsAndThreads) {
  ScriptServer server([](const RecordedRequest&, Connection& conn) {
    conn.Write(JSONReply(200, R"({"data":{"id":"n1"}})"));
  });
  auto client = NewClient(server);
  ASSERT_TRUE(getNode(*client));
  ASSERT_TRUE(getNode(*client));
  std::thread other([&] { EXPECT_TRUE(getNode(*client)); });
  other.join();
  // A success without a target is drained so its connection stays usable too.
  ASSERT_TRUE(client->JSON(base::Context(), "GET", "/api/v1/x", nullptr, nullptr, {}, true));
  ASSERT_TRUE(getNode(*client));
  // Two calls, one on the other thread, one without a target and a last one make five requests. A
  // connection left with unread bytes could not be used again and would show up as a second
  // accept.
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

TEST(TransportTest, ConcurrentCallsEachGetAnAnswer) {
  ScriptServer server([](const RecordedRequest& r, Connection& conn) {
    // The delay makes the six calls overlap, so answers handed to the wrong caller would be
    // noticed.
    std::this_thread::sleep_for(20ms);
    // The prefix "/api/v1/nodes/" is 14 characters long, so for "/api/v1/nodes/n3" the reply
    // carries the id "n3".
    conn.Write(JSONReply(200, R"({"data":{"id":")" + r.path.substr(14) + "\"}}"));
  });
  auto client = NewClient(server);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      std::string id = "n" + std::to_string(i);
      auto node =
          Data<Node>(base::Context(), *client, "GET", "/api/v1/nodes/" + id, {}, nullptr, true);
      // On failure the error text is compared with the id, so the mismatch report shows what went
      // wrong.
      EXPECT_EQ(node ? node->ID : node.error().Text(), id);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(TransportTest, HeaderWaitLimitAppliesOnlyUntilHeadersArrive) {
  ScriptServer server([](const RecordedRequest& r, Connection& conn) {
    if (r.path == "/api/v1/slow-headers") {
      // No answer is ever written. The handler returns as soon as the client drops the connection,
      // and after 3 seconds at the latest.
      conn.WaitPeerClosed(3s);
      return;
    }
    // Headers at once, then a body slower than the header limit.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n");
    // 400 ms is well past the 150 ms header limit, so a limit that also covered the body would
    // fail the second call.
    std::this_thread::sleep_for(400ms);
    // These are exactly the 17 bytes announced in Content-Length.
    conn.Write(R"({"data":{"id":1}})");
  });
  ClientOptions options;
  options.response_header_timeout = 150ms;
  auto client = NewClient(server, "tok", options);
  auto start = std::chrono::steady_clock::now();
  auto slow =
      client->JSON(base::Context(), "GET", "/api/v1/slow-headers", nullptr, nullptr, {}, true);
  EXPECT_EQ(ErrorText(slow), "send HTTP request: timeout awaiting response headers");
  // The bound lies below the 3 seconds the server holds the connection, which shows that the
  // client's own limit ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // The raw request returns once the headers are in, leaving the body unread, so the wait for the
  // body falls in ReadBodyLimited.
  auto slow_body =
      client->request(base::Context(), "GET", "/api/v1/slow-body", nullptr, "", {}, true);
  ASSERT_TRUE(slow_body) << slow_body.error().Text();
  auto body = ReadBodyLimited(**slow_body, 1000);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, R"({"data":{"id":1}})");
}

TEST(TransportTest, CancellationEndsAWaitingCallAndABodyRead) {
  ScriptServer server([](const RecordedRequest& r, Connection& conn) {
    if (r.path == "/api/v1/body") {
      // The header promises 100 bytes and only 3 follow, so a second read has to wait and can be
      // cancelled there.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    }
    conn.WaitPeerClosed(3s);
  });
  auto client = NewClient(server);
  {
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    // This path gets no response at all, so the stop request reaches the call while it waits for
    // headers.
    auto status = client->JSON(base::Context(stop.get_token()), "GET", "/api/v1/wait", nullptr,
                               nullptr, {}, true);
    canceller.join();
    EXPECT_EQ(ErrorText(status), "send HTTP request: context canceled");
    EXPECT_TRUE(!status && status.error().Is(base::ErrCancelled));
  }
  {
    std::stop_source stop;
    auto response = client->request(base::Context(stop.get_token()), "GET", "/api/v1/body", nullptr,
                                    "", {}, true);
    ASSERT_TRUE(response) << response.error().Text();
    char buffer[16];
    auto first = (*response)->Read(buffer, sizeof buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buffer, *first), "abc");
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    // The three bytes are already consumed; this read blocks until the stop request comes about
    // 100 ms later.
    auto next = (*response)->Read(buffer, sizeof buffer);
    canceller.join();
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().Is(base::ErrCancelled));
  }
  // A connection cut in the middle of a body is a read error, not a short success.
  ScriptServer cutter([](const RecordedRequest&, Connection& conn) {
    // Only the 8 bytes of the opening of the JSON value are sent out of the promised 100.
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        "100\r\n\r\n{\"data\":");
    conn.Close();
  });
  auto cut = getNode(*NewClient(cutter));
  EXPECT_TRUE(ErrorText(cut).starts_with("decode API response: ")) << ErrorText(cut);
}

// A cancellation that races the end of a call, at every moment of it, leaves the call with its
// answer or cancelled, and never hangs (a stop callback still running while its transfer went
// away could, with mingw-w64's libstdc++).
TEST(TransportTest, CancellationRacingTheEndOfACallNeverHangs) {
  ScriptServer server([](const RecordedRequest&, Connection& conn) {
    conn.Write(JSONReply(200, R"({"data":{"id":"n1"}})"));
  });
  auto client = NewClient(server);
  // The delay grows by 25 microseconds a round, from 0 to 4975, to move the stop request across
  // the whole length of a call.
  for (int round = 0; round < 200; ++round) {
    std::stop_source stop;
    std::thread canceller([&stop, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 25));
      stop.request_stop();
    });
    auto status = getNode(*client, base::Context(stop.get_token()));
    canceller.join();
    // Both outcomes are right, depending on who wins the race; an error other than a cancellation
    // is not.
    if (status) {
      EXPECT_EQ(status->ID, "n1");
    } else {
      EXPECT_TRUE(status.error().Is(base::ErrCancelled)) << status.error().Text();
    }
  }
}

// A body of unknown length that must travel with the declared length, not chunked.
class CountingSource : public BodySource {
 public:
  explicit CountingSource(size_t total) : left_(total) {}
  // Hands out at most the bytes still owed, and returns 0 once they are gone, which ends the body.
  base::Result<size_t> Read(char* buffer, size_t size) override {
    size_t n = std::min(size, left_);
    std::fill(buffer, buffer + n, 'z');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST(TransportTest, StreamsRequestBodiesWithDeclaredOrChunkedLength) {
  ScriptServer server(
      [](const RecordedRequest&, Connection& conn) { conn.Write(Reply(204, {}, "")); });
  auto client = NewClient(server);
  // The extra 5 bytes keep the total, 3145733, from being a whole number of megabytes, so a lost
  // last piece would show in the size.
  const size_t total = 3 * 1024 * 1024 + 5;
  // The source cannot tell its length, so the Content-Length header passed with the call is what
  // makes the client send a declared length.
  auto declared = client->request(
      base::Context(), "PUT", "/api/v1/uploads/u/parts/1", std::make_unique<CountingSource>(total),
      "application/octet-stream", Header("Content-Length", std::to_string(total)), true);
  ASSERT_TRUE(declared) << declared.error().Text();
  RecordedRequest r = server.Last();
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(total));
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body.size(), total);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");

  // With no Content-Length given, the same kind of source has to go out chunked, and the recorded
  // body must still be the plain 1000 bytes.
  auto chunked = client->request(base::Context(), "POST", "/api/v1/x",
                                 std::make_unique<CountingSource>(1000), "", {}, true);
  ASSERT_TRUE(chunked) << chunked.error().Text();
  EXPECT_TRUE(server.Last().chunked);
  EXPECT_EQ(server.Last().body, std::string(1000, 'z'));
}

TEST(TransportTest, ReportsServersThatCannotBeReached) {
  std::string url;
  {
    // The server lives only inside this block. Its URL stays well-formed after that, so creating
    // the client succeeds and the failure appears when the request is sent.
    ScriptServer gone([](const RecordedRequest&, Connection&) {});
    url = gone.URL();
  }
  auto client = Client::New(url);
  ASSERT_TRUE(client);
  (*client)->SetAccessToken("t");
  auto status = (*client)->JSON(base::Context(), "GET", "/api/v1/x", nullptr, nullptr, {}, true);
  EXPECT_TRUE(ErrorText(status).starts_with("send HTTP request: ")) << ErrorText(status);
}

}  // namespace
}  // namespace tarnwell::remote::testing
