// Operation and transfer queues, their counts, and configuring or stopping a scope.
#include <algorithm>

#include "base/timefmt.h"
#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::StoreTest;

// Every identifying field is derived from id, so operations with different ids also differ in
// idempotency key, node and path. For "o1" the key is "key-o1" and the path "dir/o1". Tests can
// therefore enqueue several without tripping the UNIQUE constraints, and override just the field
// they care about.
Operation operation(std::string id, std::string request = "{}") {
  return Operation{id,    "key-" + id,        "update_node", "node-" + id, "dir/" + id, 4,
                   "ver", std::move(request), "fp",          "",           ""};
}

// The base version is "base", not empty, so a test that needs a new-file upload has to clear
// BaseVersionID itself. LocalPath is "/root/" plus the id, which lets a result made of paths be
// traced back to its row.
Transfer transfer(std::string id, std::string direction = "upload") {
  return Transfer{
      id, "op-" + id, std::move(direction), "/root/" + id, "node", "base", "", "sha", 100, 0, ""};
}

using QueueTest = StoreTest;

TEST_F(QueueTest, EnqueueValidatesAndStoresRequestsVerbatim) {
  // The uneven spaces, the key "b" before "a" and the escaped character would not all survive
  // parsing and writing the JSON again, so the equality check below proves the text is stored
  // untouched.
  const std::string request = "{ \"b\": 1,  \"a\": \"\\u00e9\" }";
  Operation op = operation("o1", request);
  op.Status = "succeeded";  // ignored: a new operation is pending
  op.Result = "{\"x\":1}";  // ignored as well
  ASSERT_TRUE(store_->Enqueue(ctx_, op).has_value());
  auto pending = store_->PendingOperations(ctx_, 10);
  ASSERT_TRUE(pending.has_value());
  // This has to be an ASSERT: front() on an empty vector is undefined, so the test must stop here
  // if nothing was listed.
  ASSERT_EQ(pending->size(), 1u);
  Operation expected = op;
  expected.Status = "pending";
  expected.Result = "{}";
  EXPECT_EQ(pending->front(), expected);
  // In LIKE, each underscore matches exactly one character and % matches a run of any length, even
  // none. A stamp ending in "05Z" passes, and so does one ending in "05.12Z".
  EXPECT_EQ(Raw().One("SELECT created_at LIKE '____-__-__T__:__:__%Z' FROM operations"), "1");

  // Six copies of an otherwise valid operation, each spoiled in one field, so a refusal can only
  // come from that field. The last one holds JSON that is cut off rather than missing.
  std::vector<Operation> invalid(6, operation("bad"));
  invalid[0].ID = "";
  invalid[1].IdempotencyKey = "";
  invalid[2].NodeID = "";
  invalid[3].Path = "";
  invalid[4].Request = "";
  invalid[5].Request = "{\"open\":";
  for (const Operation& bad : invalid) {
    EXPECT_FAILS_WITH(store_->Enqueue(ctx_, bad), "invalid local operation");
  }
  // Shares just the idempotency key with the stored operation; its id is new, so the key
  // constraint is the one that must fire.
  Operation same_key = operation("o2");
  same_key.IdempotencyKey = op.IdempotencyKey;
  EXPECT_FAILS_WITH(
      store_->Enqueue(ctx_, same_key),
      "persist local operation: UNIQUE constraint failed: operations.idempotency_key");
  // The key is replaced here because operation("o1") would repeat "key-o1" as well, and the
  // failure could then be reported for either column.
  Operation same_id = operation("o1");
  same_id.IdempotencyKey = "fresh";
  EXPECT_FAILS_WITH(store_->Enqueue(ctx_, same_id),
                    "persist local operation: UNIQUE constraint failed: operations.operation_id");
}

TEST_F(QueueTest, CompleteOperationOnlyOnceAndOnlyWithAVerdict) {
  ASSERT_TRUE(store_->Enqueue(ctx_, operation("o1")).has_value());
  EXPECT_FAILS_WITH(store_->CompleteOperation(ctx_, "o1", "pending", "{}"),
                    "invalid operation result status");
  // Neither refused call may change the row: the valid completion below succeeds only if "o1" is
  // still pending.
  EXPECT_FAILS_WITH(store_->CompleteOperation(ctx_, "o1", "conflict", "not json"),
                    "invalid operation result json");
  const std::string result = "{\"code\": \"lock_mismatch\"}";
  ASSERT_TRUE(store_->CompleteOperation(ctx_, "o1", "conflict", result).has_value());
  // An operation that already has its verdict gets the same error as an id that was never
  // enqueued, because completion looks for a pending row.
  EXPECT_FAILS_WITH(store_->CompleteOperation(ctx_, "o1", "succeeded", "{}"),
                    "pending operation o1 not found");
  EXPECT_FAILS_WITH(store_->CompleteOperation(ctx_, "missing", "succeeded", "{}"),
                    "pending operation missing not found");
  // The first verdict and its JSON, including the space after the colon, must outlast the refused
  // second attempt.
  EXPECT_EQ(Raw().One("SELECT status || ' ' || CAST(result_json AS TEXT) FROM operations"),
            "conflict " + result);
  EXPECT_TRUE(store_->PendingOperations(ctx_, 50)->empty());
}

// Only the node's moves from that lock version that were not answered yet go.
TEST_F(QueueTest, DropPendingMovesTakesOnlyUnansweredMovesOfTheNodeFromThatVersion) {
  // The shared node "n" makes the rows comparable, while the separate ids keep their idempotency
  // keys unique.
  auto of_node = [](std::string id, std::string kind, int64_t lock) {
    Operation op = operation(id);
    op.Kind = std::move(kind);
    op.NodeID = "n";
    op.BaseLockVersion = lock;
    return op;
  };
  // "move" is the one row that meets every condition. Each of the others misses one: it gets a
  // verdict, has lock version 3, has another kind, or belongs to another node ("node-other node").
  for (const Operation& op :
       {of_node("move", "update_node", 4), of_node("answered", "update_node", 4),
        of_node("older", "update_node", 3), of_node("trash", "trash_node", 4),
        operation("other node")}) {
    ASSERT_TRUE(store_->Enqueue(ctx_, op).has_value());
  }
  ASSERT_TRUE(store_->CompleteOperation(ctx_, "answered", "conflict", "{}").has_value());
  ASSERT_TRUE(store_->DropPendingMoves(ctx_, "n", 4).has_value());
  // group_concat has no order of its own, so the inner query sorts first. "move" is the id missing
  // from the result.
  EXPECT_EQ(Raw().One("SELECT group_concat(operation_id, ',') FROM "
                      "(SELECT operation_id FROM operations ORDER BY operation_id)"),
            "answered,older,other node,trash");
}

TEST_F(QueueTest, PendingOperationsFollowTimeStampTextOrder) {
  // Sixty rows are more than the largest page, so the cap can be seen in the sizes below.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(store_->Enqueue(ctx_, operation("bulk" + std::to_string(100 + i))).has_value());
  }
  // Zero, a negative limit and 51 all fall back to a page of 50 instead of failing or returning
  // nothing; 5 is honoured as given.
  for (int limit : {0, -3, 51}) EXPECT_EQ(store_->PendingOperations(ctx_, limit)->size(), 50u);
  EXPECT_EQ(store_->PendingOperations(ctx_, 5)->size(), 5u);

  Raw().Exec("DELETE FROM operations");
  // Inserted in a different order from the expected one, so insertion order cannot make the test
  // pass by accident.
  for (const char* id : {"plain", "tenth", "twelfth", "same-b", "same-a"}) {
    ASSERT_TRUE(store_->Enqueue(ctx_, operation(id)).has_value());
  }
  // Stamps are compared as text, not as times. After "10:00:00", "." sorts before "Z", and after
  // ".1", "2" sorts before "Z". That gives .12Z, .1Z, then the plain second, the reverse of real
  // time. The two rows at 09:00 tie and fall back to the id.
  Raw().Exec(
      "UPDATE operations SET created_at = CASE operation_id "
      "WHEN 'plain' THEN '2024-05-01T10:00:00Z' "
      "WHEN 'tenth' THEN '2024-05-01T10:00:00.1Z' "
      "WHEN 'twelfth' THEN '2024-05-01T10:00:00.12Z' "
      "ELSE '2024-05-01T09:00:00Z' END");
  std::string order;
  // Kept in a variable because the loop below refers to the vector inside the result, which must
  // outlive it.
  auto listed = store_->PendingOperations(ctx_, 50);
  ASSERT_TRUE(listed.has_value());
  for (const Operation& op : *listed) order += op.ID + ",";
  EXPECT_EQ(order, "same-a,same-b,twelfth,tenth,plain,");
}

TEST_F(QueueTest, TransfersStartPendingAndMoveOnlyThroughKnownStatuses) {
  Transfer queued = transfer("t1");
  queued.Status = "done";
  queued.SessionID = "s-from-caller";
  queued.CompletedBytes = 99;
  ASSERT_TRUE(store_->QueueTransfer(ctx_, queued).has_value());
  // Status, session and completed bytes are reset when a transfer is queued; every other field
  // must come back as the caller gave it.
  Transfer expected = queued;
  expected.Status = "pending";
  expected.SessionID = "";
  expected.CompletedBytes = 0;
  EXPECT_EQ(*store_->PendingTransfers(ctx_), std::vector<Transfer>{expected});

  // One spoiled field per copy, as with the operations. "sideways" shows that Direction is checked
  // against known values and not just for being empty.
  std::vector<Transfer> invalid(4, transfer("bad"));
  invalid[0].ID = "";
  invalid[1].OperationID = "";
  invalid[2].LocalPath = "";
  invalid[3].Direction = "sideways";
  for (const Transfer& bad : invalid) {
    EXPECT_FAILS_WITH(store_->QueueTransfer(ctx_, bad), "invalid transfer");
  }

  ASSERT_TRUE(store_->UpdateTransfer(ctx_, "t1", "session-9", "running", 40).has_value());
  Transfer running = store_->PendingTransfers(ctx_)->front();
  EXPECT_EQ(running.SessionID, "session-9");
  EXPECT_EQ(running.Status, "running");
  EXPECT_EQ(running.CompletedBytes, 40);
  // "failed" is not a transfer status; the ones accepted in these tests are pending, running, done
  // and attention.
  EXPECT_FAILS_WITH(store_->UpdateTransfer(ctx_, "t1", "", "failed", 0), "invalid transfer status");

  // The status is valid here, so the failure can only come from the unknown id.
  auto missing = store_->UpdateTransfer(ctx_, "nope", "", "done", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().Text(), ErrNotFound.Text());  // unwrapped
}

TEST_F(QueueTest, DiscardRemovesOnlyUnfinishedTransfers) {
  // Each id is also the status the transfer is moved to, so the ids left in the table tell which
  // statuses survived.
  for (const char* id : {"pending", "running", "done", "attention"}) {
    ASSERT_TRUE(store_->QueueTransfer(ctx_, transfer(id, "download")).has_value());
    ASSERT_TRUE(store_->UpdateTransfer(ctx_, id, "", id, 0).has_value());
  }
  // "never" was not queued at all. It gets the same ErrNotFound as the finished rows, so a caller
  // cannot tell the two cases apart.
  for (auto [id, removed] : std::vector<std::pair<std::string, bool>>{{"pending", true},
                                                                      {"running", true},
                                                                      {"done", false},
                                                                      {"attention", false},
                                                                      {"never", false}}) {
    auto result = store_->DiscardTransfer(ctx_, id);
    EXPECT_EQ(result.has_value(), removed) << id;
    if (!removed) {
      EXPECT_TRUE(result.error().Is(ErrNotFound)) << id;
    }
  }
  EXPECT_EQ(Raw().One("SELECT group_concat(id) FROM (SELECT id FROM transfers ORDER BY id)"),
            "attention,done");
}

// Uploads refused for good wait in "attention" without a session; a conflict keeps its session
// and stays, and so does anything that is not an upload.
TEST_F(QueueTest, RequeueTakesUpOnlyRefusedUploads) {
  // The other rows differ from "refused" in one respect each: a session, the direction or the
  // status.
  struct Row {
    const char* id;
    const char* direction;
    const char* session;
    const char* status;
  };
  for (const Row& row :
       {Row{"refused", "upload", "", "attention"}, Row{"conflict", "upload", "S-1", "attention"},
        Row{"download", "download", "", "attention"}, Row{"done", "upload", "", "done"}}) {
    ASSERT_TRUE(store_->QueueTransfer(ctx_, transfer(row.id, row.direction)).has_value());
    // Queueing always starts a transfer as pending without a session, so both have to be set by a
    // second call.
    ASSERT_TRUE(store_->UpdateTransfer(ctx_, row.id, row.session, row.status, 0).has_value());
  }
  auto requeued = store_->RequeueRefusedUploads(ctx_);
  ASSERT_TRUE(requeued.has_value());
  // The result is the number of transfers put back to pending.
  EXPECT_EQ(*requeued, 1);
  auto pending = store_->PendingTransfers(ctx_);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).ID, "refused");
  // "conflict" and "download" are still in attention; "done" does not count.
  EXPECT_EQ(*store_->AttentionCount(ctx_), 2);
}

TEST_F(QueueTest, PendingTransfersAreOrderedAndCapped) {
  // Starting at 1000 keeps all ids the same length, so their text order matches their numeric
  // order: t1000 to t1104.
  for (int i = 0; i < 105; ++i) {
    ASSERT_TRUE(store_->QueueTransfer(ctx_, transfer("t" + std::to_string(1000 + i))).has_value());
  }
  // One shared stamp leaves the id to decide the order. The next two statements then make the last
  // id the oldest and take the first out of the pending set.
  Raw().Exec("UPDATE transfers SET updated_at='2024-01-01T00:00:00Z'");
  Raw().Exec("UPDATE transfers SET updated_at='2023-01-01T00:00:00Z' WHERE id='t1104'");
  Raw().Exec("UPDATE transfers SET status='done' WHERE id='t1000'");
  auto listed = store_->PendingTransfers(ctx_);
  // 104 transfers are still pending and the cap is 100: t1104 comes first for its older stamp,
  // then t1001 to t1099 fill the other 99 places. t1100 to t1103 are cut off.
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ(listed->at(0).ID, "t1104");
  EXPECT_EQ(listed->at(1).ID, "t1001");
  EXPECT_EQ(listed->back().ID, "t1099");
}

// What reached the server as a new file in one directory with one content: a session opened,
// or done recently. Edits, other directories, other contents and old or unsent uploads are not.
TEST_F(QueueTest, SentNewFileUploadsNamesOnlyWhatReachedTheServer) {
  struct row {
    std::string id, parent, base, sha, session, status, updated_at;
  };
  // "running" and "done" should be found. "refused" has a session, so it is its attention status
  // that keeps it out.
  const std::vector<row> rows = {
      {"running", "dir", "", "sha", "s1", "running", "2030-01-01T00:00:00Z"},
      {"done", "dir", "", "sha", "s2", "done", "2030-01-01T00:00:00Z"},
      {"unsent", "dir", "", "sha", "", "pending", "2030-01-01T00:00:00Z"},
      {"old", "dir", "", "sha", "s3", "done", "2020-01-01T00:00:00Z"},
      {"edit", "dir", "v1", "sha", "s4", "done", "2030-01-01T00:00:00Z"},
      {"elsewhere", "other", "", "sha", "s5", "done", "2030-01-01T00:00:00Z"},
      {"content", "dir", "", "other", "s6", "done", "2030-01-01T00:00:00Z"},
      {"refused", "dir", "", "sha", "s7", "attention", "2030-01-01T00:00:00Z"},
  };
  for (const row& r : rows) {
    Transfer t = transfer(r.id);
    t.RemoteNodeID = r.parent;
    t.BaseVersionID = r.base;
    t.ExpectedSHA256 = r.sha;
    ASSERT_TRUE(store_->QueueTransfer(ctx_, t).has_value());
    ASSERT_TRUE(store_->UpdateTransfer(ctx_, r.id, r.session, r.status, 0).has_value());
    // Written last and directly, so that no later call to the store can replace the chosen stamp.
    Raw().Exec("UPDATE transfers SET updated_at='" + r.updated_at + "' WHERE id='" + r.id + "'");
  }
  // The cutoff lies between the fixed 2020 and 2030 stamps, so the outcome does not depend on the
  // clock.
  auto since = base::ParseRFC3339("2025-01-01T00:00:00Z");
  ASSERT_TRUE(since.has_value());
  auto sent = store_->SentNewFileUploads(ctx_, "dir", "sha", *since);
  ASSERT_TRUE(sent.has_value());
  // Sorting keeps the check independent of the order in which the store returns the paths.
  std::sort(sent->begin(), sent->end());
  EXPECT_EQ(*sent, (std::vector<std::string>{"/root/done", "/root/running"}));
}

TEST_F(QueueTest, CountsSplitQueuedWorkFromAttention) {
  for (const char* id : {"p1", "p2", "c", "r", "a", "s"}) {
    ASSERT_TRUE(store_->Enqueue(ctx_, operation(id)).has_value());
  }
  // "p1" and "p2" are left out on purpose and stay pending.
  for (auto [id, verdict] : std::vector<std::pair<std::string, std::string>>{
           {"c", "conflict"}, {"r", "rejected"}, {"a", "attention"}, {"s", "succeeded"}}) {
    ASSERT_TRUE(store_->CompleteOperation(ctx_, id, verdict, "{}").has_value());
  }
  for (const char* status : {"pending", "running", "done", "attention"}) {
    ASSERT_TRUE(store_->QueueTransfer(ctx_, transfer(status)).has_value());
    ASSERT_TRUE(store_->UpdateTransfer(ctx_, status, "", status, 0).has_value());
  }
  auto counts = store_->QueueCounts(ctx_);
  ASSERT_TRUE(counts.has_value());
  // Two operations without a verdict, and the pending and running transfers.
  EXPECT_EQ(counts->operations, 2);
  EXPECT_EQ(counts->transfers, 2);
  // Three operations (conflict, rejected, attention) plus one transfer in attention. Succeeded and
  // done work appears in neither count.
  EXPECT_EQ(*store_->AttentionCount(ctx_), 4);
}

// Adds a scope full of leftovers, used to see what configuring and stopping a scope remove, keep
// or refuse.
class ScopeTest : public StoreTest {
 protected:
  // Leaves data behind but nothing unfinished: the operation has a verdict and the transfer is
  // done, so ConfigureScope still accepts the store. A failed ASSERT in here ends just this
  // helper, not the test that called it.
  void FillPreviousScope() {
    std::vector<Event> events = {{1, "e1", "t", 1, "{}"}};
    ASSERT_TRUE(store_->Receive(ctx_, events, "c1").has_value());
    Node node;
    node.ID = "n";
    node.Path = node.PathKey = "a";
    node.Kind = "file";
    ASSERT_TRUE(store_->UpsertNode(ctx_, node).has_value());
    ASSERT_TRUE(store_->ExpectedWrite(ctx_, "a", "n", 1, "d", base::Now()).has_value());
    std::vector<std::string> staged = {R"({"id":"s"})"};
    ASSERT_TRUE(store_->StageSnapshotPage(ctx_, staged, "").has_value());
    ASSERT_TRUE(store_->Enqueue(ctx_, operation("conflicted")).has_value());
    ASSERT_TRUE(store_->CompleteOperation(ctx_, "conflicted", "conflict", "{}").has_value());
    ASSERT_TRUE(store_->QueueTransfer(ctx_, transfer("finished")).has_value());
    ASSERT_TRUE(store_->UpdateTransfer(ctx_, "finished", "", "done", 100).has_value());
    ASSERT_TRUE(store_->SetSetting(ctx_, "sync_warning", "old warning").has_value());
    ASSERT_TRUE(store_->SetSetting(ctx_, "snapshot_idempotency_key", "k").has_value());
  }
};

TEST_F(ScopeTest, ConfigureWipesThePreviousScope) {
  FillPreviousScope();
  // FillPreviousScope puts nothing in work_items, so without this row the check for an empty table
  // would prove nothing.
  Raw().Exec(
      "INSERT INTO work_items(id,sequence,node_id,kind,payload_json) "
      "VALUES ('w',1,'n','k','{}')");
  // The spaces around the path are deliberate: the settings below expect them unchanged. The empty
  // remote name is accepted, unlike an empty root.
  ASSERT_TRUE(store_->ConfigureScope(ctx_, " /home/ann/Sync ", "remote-1", "").has_value());

  // The received sequence and the cursor "c1" go too, so the new scope starts from nothing.
  EXPECT_EQ(*store_->State(ctx_), (State{0, 0, 0, "", "", "", 0, "uninitialized"}));
  // Each Raw() call opens a new connection; this one is kept for the whole loop.
  auto raw = Raw();
  for (const char* table : {"work_items", "inbox", "snapshot_nodes", "expected_writes", "nodes",
                            "operations", "transfers"}) {
    EXPECT_EQ(raw.One(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  for (auto [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"sync_scope_version", "2"},
                                                        {"sync_warning", ""},
                                                        {"snapshot_idempotency_key", ""},
                                                        {"sync_root", " /home/ann/Sync "},
                                                        {"sync_remote_root_id", "remote-1"},
                                                        {"sync_remote_root_name", ""}}) {
    EXPECT_EQ(*store_->Setting(ctx_, key), value) << key;
  }
}

TEST_F(ScopeTest, ConfigureRefusesWhileWorkIsUnfinished) {
  // A local root made of blanks counts as missing, even though blanks around a real path are kept.
  EXPECT_FAILS_WITH(store_->ConfigureScope(ctx_, "  ", "r", "n"),
                    "sync scope requires local and remote roots");
  EXPECT_FAILS_WITH(store_->ConfigureScope(ctx_, "/l", "", "n"),
                    "sync scope requires local and remote roots");

  FillPreviousScope();
  // The count below is 1 although two operations are stored: "conflicted" already has its verdict
  // and does not block.
  ASSERT_TRUE(store_->Enqueue(ctx_, operation("waiting")).has_value());
  EXPECT_FAILS_WITH(store_->ConfigureScope(ctx_, "/l", "r", "n"),
                    "sync scope has 1 unfinished items");
  ASSERT_TRUE(store_->CompleteOperation(ctx_, "waiting", "succeeded", "{}").has_value());
  ASSERT_TRUE(store_->QueueTransfer(ctx_, transfer("stuck")).has_value());
  // A transfer in attention still blocks a new scope, whereas an operation with a conflict verdict
  // does not.
  ASSERT_TRUE(store_->UpdateTransfer(ctx_, "stuck", "", "attention", 0).has_value());
  EXPECT_FAILS_WITH(store_->ConfigureScope(ctx_, "/l", "r", "n"),
                    "sync scope has 1 unfinished items");

  // Nothing of the previous scope was touched.
  EXPECT_EQ(store_->Nodes(ctx_)->size(), 1u);
  EXPECT_EQ(store_->State(ctx_)->ReceivedSequence, 1);
  EXPECT_EQ(*store_->Setting(ctx_, "sync_warning"), "old warning");
}

TEST_F(ScopeTest, StopForgetsTheRootsButKeepsTheData) {
  ASSERT_TRUE(store_->StopScope(ctx_).has_value());
  // On a fresh store, stopping writes the three root settings as empty values and adds no others.
  EXPECT_EQ(Raw().One("SELECT group_concat(key || '=' || value) FROM "
                      "(SELECT * FROM settings ORDER BY key)"),
            "sync_remote_root_id=,sync_remote_root_name=,sync_root=");
  EXPECT_EQ(store_->State(ctx_)->Status, "paused");

  ASSERT_TRUE(store_->ConfigureScope(ctx_, "/l", "r", "name").has_value());
  // Filled after configuring, because ConfigureScope would wipe these rows.
  FillPreviousScope();
  ASSERT_TRUE(store_->StopScope(ctx_).has_value());
  EXPECT_EQ(*store_->Setting(ctx_, "sync_root"), "");
  EXPECT_EQ(*store_->Setting(ctx_, "sync_remote_root_name"), "");
  EXPECT_EQ(*store_->Setting(ctx_, "sync_scope_version"), "2");
  EXPECT_EQ(store_->Nodes(ctx_)->size(), 1u);
  EXPECT_EQ(store_->State(ctx_)->ReceivedSequence, 1);
  // The conflicted operation is still waiting for attention after the stop; the finished transfer
  // adds nothing.
  EXPECT_EQ(*store_->AttentionCount(ctx_), 1);
}

}  // namespace
}  // namespace tarnwell::localdb
