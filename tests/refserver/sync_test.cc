// Snapshots, the change feed, operations and the notification stream.
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <thread>

#include "fixture.h"

namespace refserver_test {
namespace {

class SyncTest : public RefServerTest {
 protected:
  // The record is the server's description of the snapshot, with its cursor and baseline; nodes
  // holds the entries from all its pages, keyed by node id.
  struct Snapshot {
    Json record;
    std::map<std::string, Json> nodes;
  };
  // Creates a snapshot under the given key and reads it page by page. The limit changes only how
  // many requests that takes, not the result.
  Snapshot TakeSnapshot(const User& u, const std::string& key, int limit) {
    Snapshot out;
    Resp r = api_->Post("/api/v1/sync/snapshots", nullptr, u.token, Key(key));
    EXPECT_EQ(r.status, 201) << r.raw;
    out.record = r.body["data"];
    std::string cursor;
    for (int guard = 0; guard < 1000; ++guard) {
      std::string path = fmt::format("/api/v1/sync/snapshots/{}/nodes?limit={}",
                                     out.record["snapshot_id"].get<std::string>(), limit);
      if (!cursor.empty()) path += "&cursor=" + cursor;
      Resp page = api_->Get(path, u.token);
      EXPECT_EQ(page.status, 200) << page.raw;
      // Keying by id means that a node delivered twice counts once, so the size of the map is the
      // number of distinct nodes.
      for (const auto& n : page.body["data"]) out.nodes[n["id"]] = n;
      if (!page.body["page"]["has_more"].get<bool>()) break;
      // A cursor that stays the same while has_more is true would fetch the same page over and
      // over; this reports it.
      EXPECT_NE(page.body["page"]["next_cursor"], cursor);
      cursor = page.body["page"]["next_cursor"];
    }
    return out;
  }
  // Drops the sequence field so that two records of a node are compared by the rest of their
  // state. The node is taken by value, so the caller's record keeps the field.
  static Json Comparable(Json node) {
    node.erase("last_event_sequence");
    return node;
  }
  // Sends a single operation as a batch of one and returns its verdict. The request itself is
  // expected to give 200 even when the operation is refused; the outcome is in the verdict's
  // status.
  Json Operate(const User& u, const Json& op) {
    Resp r = api_->Post("/api/v1/sync/operations", {{"operations", Json::array({op})}}, u.token);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["data"].size(), 1u);
    return r.body["data"][0];
  }
};

TEST_F(SyncTest, SnapshotPlusLaterEventsEqualsTheCurrentTree) {
  User u = NewUser();
  std::string docs = Mkdir(u, u.root_id, "docs");
  std::string sub = Mkdir(u, docs, "sub");
  Json file = Upload(u, docs, "a.txt", "A");
  Mkdir(u, u.root_id, "gone");
  std::string key = NewKey();
  // A page size of 2 makes the five nodes take three pages, so paging is covered too. The five are
  // the root, "docs", "sub", "a.txt" and "gone".
  Snapshot base = TakeSnapshot(u, key, 2);
  EXPECT_EQ(base.nodes.size(), 5u);
  EXPECT_EQ(base.nodes[u.root_id]["trash_state"], "active");
  // The same key gives the same snapshot.
  Resp same = api_->Post("/api/v1/sync/snapshots", nullptr, u.token, Key(key));
  EXPECT_EQ(same.body["data"]["snapshot_id"], base.record["snapshot_id"]);

  // Changes after the baseline, through several kinds of calls.
  Json docs_node = Node(u, docs);
  api_->Patch("/api/v1/nodes/" + docs, {{"name", "Documents"}}, u.token,
              IfMatch(docs_node["lock_version"]));
  // With a base version this adds a version to the existing file, so the empty name is never sent.
  Upload(u, file["completed_node_id"], "", "AA", file["completed_version_id"]);
  api_->Delete("/api/v1/nodes/" + sub, u.token);
  Mkdir(u, u.root_id, "new");
  Operate(u, {{"kind", "create_directory"},
              {"operation_id", NewKey()},
              {"idempotency_key", NewKey()},
              {"parent_id", docs},
              {"name", "from-op"},
              {"node_id", NewKey()}});

  std::map<std::string, Json> tree = base.nodes;
  // Replays the feed from the cursor that came with the snapshot, as a client would. Pages of 3
  // make the replay cross page borders.
  for (const Json& e : AllChanges(u, base.record["change_cursor"], 3)) {
    ASSERT_EQ(e["payload_version"], 1);
    // A purge names only the node to drop. The other events handled here carry the complete node,
    // so storing the payload replaces the old state and no fields have to be merged.
    if (e["event_type"] == "node.purged") {
      tree.erase(e["payload"]["node_id"].get<std::string>());
    } else if (e["event_type"].get<std::string>().rfind("node.", 0) == 0 ||
               e["event_type"] == "version.created") {
      EXPECT_EQ(e["payload"]["last_event_sequence"], e["sequence"]);
      tree[e["payload"]["id"]] = e["payload"];
    }
  }
  Snapshot now = TakeSnapshot(u, NewKey(), 200);
  // The sizes have to be compared before the loop, because tree[id] inserts a null entry for an
  // unknown id. Five nodes plus "new" and "from-op" make seven; the trashed "sub" stays in the
  // replayed tree, as only a purge removes an entry.
  ASSERT_EQ(tree.size(), now.nodes.size());
  for (const auto& [id, node] : now.nodes) {
    EXPECT_EQ(Comparable(tree[id]), Comparable(node)) << id;
  }
  // Acknowledge the new baseline; beyond the feed is refused.
  EXPECT_EQ(api_->Put("/api/v1/sync/cursor",
                      {{"acknowledged_sequence", now.record["baseline_sequence"]},
                       {"snapshot_id", now.record["snapshot_id"]}},
                      u.token)
                .status,
            200);
  // This test makes only a handful of events, so 100000 lies far beyond the end of the feed.
  EXPECT_EQ(api_->Put("/api/v1/sync/cursor", {{"acknowledged_sequence", 100000}}, u.token).status,
            400);
}

TEST_F(SyncTest, FeedIsGaplessAndOrderedUnderConcurrentWriters) {
  User u = NewUser();
  constexpr int kThreads = 6, kEach = 15;
  // The workers only count failures, and the check is made after they have been joined; the
  // counter is atomic because all of them may raise it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own connection, so the requests can really overlap at the server
      // instead of taking turns on the fixture's client.
      Api api(server_->port());
      for (int i = 0; i < kEach; ++i) {
        Resp r = api.Post("/api/v1/directories",
                          {{"parent_id", u.root_id}, {"name", fmt::format("t{}-{}", t, i)}},
                          u.token, Key(NewKey()));
        if (r.status != 201) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Resp first = api_->Get("/api/v1/sync/changes?limit=7", u.token);
  // The watermark covers the whole feed and not the page: it is 6 * 15 = 90, although at most 7
  // events were asked for.
  EXPECT_EQ(first.body["high_watermark"], kThreads * kEach);
  std::vector<Json> events = AllChanges(u, "", 7);
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < events.size(); ++i) {
    // The sequences have to run 1, 2, 3 up to 90 with no gap or swap, whatever order the threads
    // ran in. They start at 1 because the user is new, so the numbering belongs to the user and
    // not to the server as a whole.
    EXPECT_EQ(events[i]["sequence"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(events[i]["event_type"], "node.created");
  }
}

TEST_F(SyncTest, ExpiredCursorsAndSnapshotsAreReported) {
  User u = NewUser();
  Mkdir(u, u.root_id, "x");
  Resp snap = api_->Post("/api/v1/sync/snapshots", nullptr, u.token, Key(NewKey()));
  std::string id = snap.body["data"]["snapshot_id"];
  std::string cursor = snap.body["data"]["change_cursor"];
  EXPECT_EQ(api_->Get("/api/v1/sync/changes?cursor=" + cursor, u.token).status, 200);
  // A cursor that cannot be understood is a bad request. One that was good but has expired gets
  // 410 below, which tells a client to take a new snapshot.
  EXPECT_EQ(api_->Get("/api/v1/sync/changes?cursor=bogus", u.token).status, 400);
  Control("/_test/expire", Json::object());
  Resp changes = api_->Get("/api/v1/sync/changes?cursor=" + cursor, u.token);
  EXPECT_EQ(changes.status, 410);
  EXPECT_EQ(changes.Code(), "CURSOR_EXPIRED");
  Resp nodes = api_->Get("/api/v1/sync/snapshots/" + id + "/nodes", u.token);
  EXPECT_EQ(nodes.Code(), "SNAPSHOT_EXPIRED");
  // A new snapshot works and expires with its lifetime.
  Resp fresh = api_->Post("/api/v1/sync/snapshots", nullptr, u.token, Key(NewKey()));
  std::string fresh_id = fresh.body["data"]["snapshot_id"];
  EXPECT_EQ(api_->Get("/api/v1/sync/changes?cursor=" +
                          fresh.body["data"]["change_cursor"].get<std::string>(),
                      u.token)
                .status,
            200);
  EXPECT_EQ(api_->Get("/api/v1/sync/snapshots/" + fresh_id + "/nodes", u.token).status, 200);
  // One second past an hour. The snapshot was readable just before, so its age is what makes the
  // next read fail.
  Control("/_test/clock", {{"advance_seconds", 3601}});
  u = Login(u);  // the access token expired with the clock as well
  EXPECT_EQ(api_->Get("/api/v1/sync/snapshots/" + fresh_id + "/nodes", u.token).Code(),
            "SNAPSHOT_EXPIRED");
}

TEST_F(SyncTest, OperationsGetOneVerdictEachAndReplayByKey) {
  User u = NewUser();
  // The same value serves as operation id and idempotency key, so sending the object again repeats
  // both.
  std::string op_id = NewKey();
  Json create = {{"kind", "create_directory"}, {"operation_id", op_id}, {"idempotency_key", op_id},
                 {"parent_id", u.root_id},     {"name", "made"},        {"node_id", NewKey()}};
  Json created = Operate(u, create);
  EXPECT_EQ(created["operation_id"], op_id);
  EXPECT_EQ(created["status"], "succeeded");
  EXPECT_EQ(created["name"], "made");
  EXPECT_EQ(Operate(u, create), created);  // replay: same verdict, no second directory
  std::string dir = created["node_id"];
  // The create was sent twice, and the single event shows that the replay wrote nothing.
  EXPECT_EQ(AllChanges(u, "").size(), 1u);
  EXPECT_EQ(created["event_sequence"], 1);

  std::string rename_id = NewKey();
  // The new directory is at lock version 1. This rename is based on that version and moves it to
  // 2, which the operations below build on.
  Json renamed = Operate(u, {{"kind", "update_node"},
                             {"operation_id", rename_id},
                             {"idempotency_key", rename_id},
                             {"node_id", dir},
                             {"base_lock_version", 1},
                             {"parent_id", u.root_id},
                             {"name", "renamed"}});
  EXPECT_EQ(renamed["status"], "succeeded");
  EXPECT_EQ(renamed["event_sequence"], 2);
  std::string stale_id = NewKey();
  // Still based on version 1 after the rename, so the operation is out of date and must not trash
  // the directory.
  Json stale = Operate(u, {{"kind", "trash_node"},
                           {"operation_id", stale_id},
                           {"idempotency_key", stale_id},
                           {"node_id", dir},
                           {"base_lock_version", 1}});
  EXPECT_EQ(stale["status"], "conflict");
  std::string dup_id = NewKey();
  // Differs from "renamed" only in case. Operations follow the same name rule as the directory
  // endpoint, but report it in the verdict and not as HTTP 409.
  Json dup = Operate(u, {{"kind", "create_directory"},
                         {"operation_id", dup_id},
                         {"idempotency_key", dup_id},
                         {"parent_id", u.root_id},
                         {"name", "RENAMED"},
                         {"node_id", NewKey()}});
  EXPECT_EQ(dup["status"], "conflict");
  EXPECT_EQ(dup["code"], "NAME_CONFLICT");
  std::string missing_id = NewKey();
  // A node that does not exist gives "rejected" and not "conflict": there is no newer state that
  // the client could merge with.
  Json missing = Operate(u, {{"kind", "trash_node"},
                             {"operation_id", missing_id},
                             {"idempotency_key", missing_id},
                             {"node_id", NewKey()}});
  EXPECT_EQ(missing["status"], "rejected");
  std::string odd_id = NewKey();
  // An unknown kind spoils only its own verdict; Operate still expects 200 for the request.
  EXPECT_EQ(Operate(u, {{"kind", "explode"}, {"operation_id", odd_id}})["status"], "rejected");

  // Makes one operation fail with a temporary error. The same object is then sent again under the
  // same key and succeeds, so a retryable verdict must not be stored and replayed like a final
  // one.
  Control("/_test/settings", {{"retryable_operations", 1}});
  std::string trash_id = NewKey();
  Json trash = {{"kind", "trash_node"},
                {"operation_id", trash_id},
                {"idempotency_key", trash_id},
                {"node_id", dir},
                {"base_lock_version", 2}};
  EXPECT_EQ(Operate(u, trash)["status"], "retryable_error");
  Json trashed = Operate(u, trash);
  EXPECT_EQ(trashed["status"], "succeeded");
  std::vector<Json> events = AllChanges(u, "");
  // Create, rename and trash make three events. The replay, the conflicts, the rejections and the
  // temporary failure must leave no trace in the feed.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["event_type"], "node.trashed");
  EXPECT_EQ(events[2]["payload"]["trash_state"], "trashed");
  EXPECT_EQ(trashed["event_sequence"], 3);
  // An empty batch has no operation to attach a verdict to, so the whole request is refused.
  EXPECT_EQ(api_->Post("/api/v1/sync/operations", {{"operations", Json::array()}}, u.token).status,
            400);
}

// Reads the stream until `want` events arrived or the server closes it.
std::vector<std::map<std::string, std::string>> ReadEvents(
    int port, const std::string& token, const std::string& last_id, size_t want,
    const std::function<void()>& after_open) {
  std::vector<std::map<std::string, std::string>> events;
  std::map<std::string, std::string> current;
  std::string buffer;
  bool opened = false;
  httplib::Client client("127.0.0.1", port);
  // If the stream stays silent for ten seconds the read ends, and the caller gets the events seen
  // so far, possibly fewer than it wanted.
  client.set_read_timeout(10, 0);
  httplib::Headers headers = {{"Authorization", "Bearer " + token},
                              {"Accept", "text/event-stream"}};
  if (!last_id.empty()) headers.emplace("Last-Event-ID", last_id);
  client.Get("/api/v1/notifications/stream", headers, [&](const char* data, size_t length) {
    // Chunks can end anywhere, even in the middle of a line, so the rest is kept in the buffer
    // until its newline arrives.
    buffer.append(data, length);
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // A blank line ends a block in the event stream format. Blocks without an event field, such
      // as one holding only a comment, are dropped and do not count towards want.
      if (line.empty()) {
        if (current.count("event")) events.push_back(current);
        current.clear();
        // The first finished block shows that the stream is open, so after_open runs then, and
        // only once. Changes made in it therefore come after the subscription. It runs inside this
        // client's callback, so it needs a client of its own.
        if (!opened) {
          opened = true;
          if (after_open) after_open();
        }
      } else if (line[0] != ':') {
        // Splits at the first separator, so "id: 7" stores 7 under id, and later colons stay part
        // of the value. Lines that start with a colon are comments and are skipped.
        size_t colon = line.find(": ");
        if (colon != std::string::npos) current[line.substr(0, colon)] = line.substr(colon + 2);
      }
    }
    // Returning false cancels the request, which would otherwise go on for as long as the server
    // keeps the stream open. The result can hold more than want if one chunk brought several
    // events.
    return events.size() < want;
  });
  return events;
}

TEST_F(SyncTest, NotificationStreamSendsIdsAndResumes) {
  User u = NewUser();
  int port = server_->port();
  auto events = ReadEvents(port, u.token, "", 1, [&] {
    Api api(port);
    api.Post("/api/v1/directories", {{"parent_id", u.root_id}, {"name", "ping"}}, u.token);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "sync");
  std::string id = events[0]["id"];
  ASSERT_FALSE(id.empty());
  // Changes made while disconnected are replayed after Last-Event-ID.
  Mkdir(u, u.root_id, "while-away");
  auto resumed = ReadEvents(port, u.token, id, 1, nullptr);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["event"], "sync");
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_GT(std::stoll(resumed[0]["id"]), std::stoll(id));
  // An identifier the server does not know gets one catch-up "sync" at once.
  auto unknown = ReadEvents(port, u.token, "12", 1, nullptr);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["event"], "sync");
  // Another user's changes are not announced to this one.
  User other = NewUser();
  // The other user's change is made first, so if it were announced here it would arrive ahead of
  // this user's own and be the one event returned.
  auto quiet = ReadEvents(port, u.token, resumed[0]["id"], 1, [&] {
    Api api(port);
    api.Post("/api/v1/directories", {{"parent_id", other.root_id}, {"name", "theirs"}},
             other.token);
    api.Post("/api/v1/directories", {{"parent_id", u.root_id}, {"name", "mine"}}, u.token);
  });
  ASSERT_EQ(quiet.size(), 1u);
  Resp feed = api_->Get("/api/v1/sync/changes", u.token);
  // The data has to name this user's latest sequence. After "ping", "while-away" and "mine" that
  // is 3, while the other user's first change would have number 1. Doubled braces are how fmt
  // writes literal ones.
  EXPECT_EQ(quiet[0]["data"],
            fmt::format("{{\"sequence\":{}}}", feed.body["high_watermark"].get<int64_t>()));
}

}  // namespace
}  // namespace refserver_test
