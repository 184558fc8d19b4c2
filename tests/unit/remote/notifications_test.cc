// The notification stream: request headers, response checks and the line rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "remote/event_stream.h"
#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

using namespace std::chrono_literals;

// Runs the notification client against a scripted server on loopback and compares what reaches the
// callback with expected text. The server sends raw bytes, so each test fixes the line ends, the
// headers and how the stream stops. Hints are flattened to strings joined with "|", which lets a
// whole stream be compared as one list. One test feeds the parser directly, because over a socket
// the split of the body into reads cannot be chosen.
std::string streamHead(const std::string& content_type = "text/event-stream") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nConnection: close\r\n\r\n";
}

// Blocks until the stream ends and returns one "Event|ID|Data" string per hint, so an event
// without id or data reads "sync||". It expects a clean end even when `status_out` is given;
// streams that should fail have to call the client directly.
std::vector<std::string> watch(Client& client, const std::string& last_id = "",
                               base::Status* status_out = nullptr) {
  std::vector<std::string> seen;
  auto status = client.WatchNotifications(base::Context(), last_id, [&](const StreamHint& h) {
    seen.push_back(h.Event + "|" + h.ID + "|" + h.Data);
  });
  if (status_out != nullptr) *status_out = status;
  EXPECT_TRUE(status) << status.error().Text();
  return seen;
}

TEST(NotificationStreamTest, ParsesEventsByTheLineRules) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  const std::string long_data(10000, 'd');
  // A hint needs both a non-empty event name and the blank line that closes it. "id: 1\ndata:
  // x\n\n" has no name and gives nothing; "event: b\ndata: y\n" has no blank line and is dropped
  // at the end of the stream. A field counts only with a space after the colon, so "event:sync"
  // names no event.
  const Case cases[] = {
      {"complete event", "event: sync\nid: 42\ndata: x\n\n", {"sync|42|x"}},
      {"crlf line ends", "event: sync\r\nid: 42\r\ndata: x\r\n\r\n", {"sync|42|x"}},
      {"no event line", "id: 1\ndata: x\n\n", {}},
      {"last data wins", "event: device\ndata: one\ndata: two\n\n", {"device||two"}},
      {"no space after colon", "event:sync\nid: 3\n\n", {}},
      {"comments and unknown fields",
       ": ping\n\nretry: 10\nevent: sync\nfoo: bar\n\n: x\n",
       {"sync||"}},
      {"fields reset between events", "event: a\nid: 1\ndata: d\n\nevent: b\n\n", {"a|1|d", "b||"}},
      {"unterminated event dropped", "event: a\n\nevent: b\ndata: y\n", {"a||"}},
      {"final line without line end", "event: a\n\nevent: b\n\n:tail", {"a||", "b||"}},
      {"line longer than the buffer",
       "event: sync\ndata: " + long_data + "\n\n",
       {"sync||" + long_data}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head announces no length, so closing the connection is what ends the body, and the
    // client must take that as a normal end. The handler reads `c` by reference, which holds
    // because the server is destroyed within the same turn of the loop.
    ScriptServer server([&](const RecordedRequest&, Connection& conn) {
      conn.Write(streamHead() + c.body);
      conn.Close();
    });
    auto client = NewClient(server);
    EXPECT_EQ(watch(*client), c.want);
  }
}

// The events do not depend on where the body was split: at every byte, and one byte at a time.
TEST(NotificationStreamTest, ParserGivesTheSameEventsForEverySplit) {
  // Only two of the five blocks give a hint. "event:no" lacks the space, "id: 1" has no event
  // name, and "event: tail" is never closed by a blank line. The second hint is "device||b": the
  // id 42 is not carried over from the first, and the later data line replaces the earlier one.
  const std::string stream =
      ": hi\r\nevent: sync\r\nid: 42\r\ndata: x\r\n\r\nevent: device\ndata: a\ndata: b\n\n"
      "event:no\n\nid: 1\n\nevent: tail\ndata: y";
  auto parse = [&](const std::vector<std::string_view>& pieces) {
    std::vector<std::string> seen;
    EventStreamParser parser(
        [&](const StreamHint& h) { seen.push_back(h.Event + "|" + h.ID + "|" + h.Data); });
    for (std::string_view piece : pieces) parser.Feed(piece);
    return seen;
  };
  const std::vector<std::string> want = {"sync|42|x", "device||b"};
  EXPECT_EQ(parse({stream}), want);
  // Both ends are included, so an empty piece is fed first at 0 and last at the full size. The
  // splits in between also fall between "\r" and "\n" and inside field names.
  for (size_t at = 0; at <= stream.size(); ++at) {
    std::string_view all(stream);
    EXPECT_EQ(parse({all.substr(0, at), all.substr(at)}), want) << "split at " << at;
  }
  std::vector<std::string_view> bytes;
  // The view is made before `substr`, so each piece points into `stream`. Calling `substr` on the
  // string itself would give a temporary and leave dangling views in the list.
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(parse(bytes), want);
}

TEST(NotificationStreamTest, SendsResumeHeadersAndChecksTheResponse) {
  // The handler sends whatever `reply` holds when a request arrives, so it must be set before each
  // call that needs a different answer.
  std::string reply;
  ScriptServer server([&](const RecordedRequest&, Connection& conn) {
    conn.Write(reply);
    conn.Close();
  });
  auto client = NewClient(server);
  reply = streamHead("text/event-stream; charset=utf-8") + "event: sync\n\n";
  EXPECT_EQ(watch(*client, "ev-7"), (std::vector<std::string>{"sync||"}));
  // The server records a request before it runs the handler, so once the client has its answer the
  // request is there to be read.
  RecordedRequest r = server.Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/notifications/stream");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("Last-Event-ID"), "ev-7");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  // With an empty last id the header must be left out altogether, not sent with an empty value.
  watch(*client);
  EXPECT_FALSE(server.Last().Has("Last-Event-ID"));

  // Parameters after the media type were accepted above, but another type is refused before an
  // event is delivered, so no callback is needed. The comparison is case-sensitive, and the error
  // quotes the type as it was sent.
  reply = streamHead("text/plain") + "event: sync\n\n";
  auto plain = client->WatchNotifications(base::Context(), "", nullptr);
  EXPECT_EQ(ErrorText(plain), "notification stream returned content type \"text/plain\"");
  reply = streamHead("Text/Event-Stream") + "event: sync\n\n";
  EXPECT_EQ(ErrorText(client->WatchNotifications(base::Context(), "", nullptr)),
            "notification stream returned content type \"Text/Event-Stream\"");

  // The status is judged before the content type: this JSON answer must surface as an APIError,
  // with the code from the body and the request id from the header, not as a content type error.
  reply = JSONReply(401, R"({"error":{"code":"UNAUTHORIZED"}})", {{"X-Request-ID", "r1"}});
  auto refused = client->WatchNotifications(base::Context(), "", nullptr);
  ASSERT_FALSE(refused);
  const APIError* api = FindAPIError(refused.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Code, "UNAUTHORIZED");
  EXPECT_EQ(api->RequestID, "r1");
}

TEST(NotificationStreamTest, DeliversHintsWhileOpenAndStopsOnCancellation) {
  ScriptServer server([](const RecordedRequest&, Connection& conn) {
    conn.Write(streamHead() + "event: sync\nid: 1\n\n");
    // Keeps the stream open after the single event, so the client has no end of body to return on
    // and only the cancellation can stop it in time.
    conn.WaitPeerClosed(5s);
  });
  auto client = NewClient(server);
  std::stop_source stop;
  std::vector<std::string> seen;
  auto start = std::chrono::steady_clock::now();
  auto status =
      client->WatchNotifications(base::Context(stop.get_token()), "", [&](const StreamHint& h) {
        seen.push_back(h.Event + "|" + h.ID);
        stop.request_stop();  // cancel once it arrived
      });
  EXPECT_EQ(seen, (std::vector<std::string>{"sync|1"}));
  EXPECT_EQ(ErrorText(status), "read notification stream: context canceled");
  EXPECT_TRUE(!status && status.error().Is(base::ErrCancelled));
  // Well below the 5 s the server would wait, which shows that the stop request ended the call and
  // not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // A connection that breaks mid-stream is a read failure.
  ScriptServer breaker([](const RecordedRequest&, Connection& conn) {
    // The one chunk is complete: hex c is 12, the length of "event: sync\n". The closing zero-size
    // chunk is absent, so the end of the connection counts as a break. No blank line follows the
    // event, so the null callback has nothing to receive.
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "c\r\nevent: sync\n\r\n");
    conn.Close();
  });
  auto broken = NewClient(breaker)->WatchNotifications(base::Context(), "", nullptr);
  EXPECT_TRUE(ErrorText(broken).starts_with("read notification stream: ")) << ErrorText(broken);
}

}  // namespace
}  // namespace tarnwell::remote::testing
