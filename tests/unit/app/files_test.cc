// Cloud file operations: local checks, fresh keys, the wire form of each call, batch trash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "base/uuid.h"
#include "localdb/store.h"
#include "scripted_app.h"

namespace tarnwell::app {
namespace {

using ::testing::HasSubstr;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ScriptedApp;
using ::testing::StartsWith;

constexpr char kNode[] = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
// Just the beginning of the message: a reference code follows it, so the tests compare with
// StartsWith.
constexpr char kGeneric[] = "操作失败，请重试；本地参考码：";

// Comparing the parsed form with the input accepts only text already in the parser's own form.
// Index 14 is the version digit, the 4 that begins "4f70" in kNode, so the key must be a random
// (version 4) UUID.
bool isFreshKey(const std::string& key) {
  return base::ParseUUID(key) == key && key.size() == 36 && key[14] == '4';
}

TEST(FilesTest, IdentifierChecksRefuseBeforeRefreshOrRequest) {
  // The token is due: anything that passes the check refreshes it first.
  ScriptedApp app(/*fresh_token=*/false);
  // The last refused text is kNode with one digit missing. The accepted ones are four spellings of
  // kNode: upper case, in braces, with the urn:uuid: prefix and without dashes.
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", false},
      {"{00000000-0000-0000-0000-000000000000}", false},
      {"not-a-uuid", false},
      {"", false},
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f", false},
      {"3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8", true},
      {"{3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8}", true},
      {"urn:uuid:3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", true},
      {"3f2a1b4c5d6e4f708192a3b4c5d6e7f8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Starts the counts afresh, so the numbers below belong to this identifier alone.
    app.server().Clear();
    auto favorite = app.app().SetFavorite(c.id, true);
    auto purge = app.app().PurgeNode(c.id);
    if (c.valid) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(favorite.has_value()) << favorite.error().Text();
      EXPECT_TRUE(purge.has_value()) << purge.error().Text();
      auto calls = app.Calls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].method, "PUT");
      EXPECT_EQ(calls[1].method, "DELETE");
      // Calls() holds just the PUT and the DELETE, while Count() takes in the refresh as well: 2
      // calls and at least 1 refresh make 3.
      EXPECT_GE(app.server().Count(), 3u);  // refreshed first
    } else {
      // Both operations refuse locally, but each has its own message, so the check cannot be
      // replaced by one shared text.
      ASSERT_FALSE(favorite.has_value());
      EXPECT_EQ(favorite.error().Text(), "文件或目录无效");
      ASSERT_FALSE(purge.has_value());
      EXPECT_EQ(purge.error().Text(), "回收站记录无效");
      EXPECT_EQ(app.server().Count(), 0u);
    }
  }
}

TEST(FilesTest, EachCallCarriesItsOwnFreshKeys) {
  ScriptedApp app;
  // The same folder is created twice on purpose: a key derived from the arguments would come out
  // equal both times and fail the comparison of set and call counts below.
  ASSERT_TRUE(app.app().CreateDirectory("parent", "Reports").has_value());
  ASSERT_TRUE(app.app().CreateDirectory("parent", "Reports").has_value());
  ASSERT_TRUE(app.app().CopyNode(kNode, "target").has_value());
  ASSERT_TRUE(app.app().RestoreNode(kNode).has_value());
  ASSERT_TRUE(app.app().PurgeNode(kNode).has_value());
  ASSERT_TRUE(app.app().RestoreVersion(kNode, "version-2", "version-3").has_value());
  ASSERT_TRUE(app.app().ResolveConflict("conflict-1", "keep_both", "server-v", "").has_value());
  auto calls = app.Calls();
  // The indexes below follow the order of the calls above: 0 and 1 create, 2 copies, 3 restores, 4
  // purges, 5 restores a version and 6 resolves the conflict.
  ASSERT_EQ(calls.size(), 7u);
  std::set<std::string> keys;
  for (const HttpRequest& call : calls) {
    SCOPED_TRACE(call.target);
    EXPECT_TRUE(isFreshKey(call.Header("idempotency-key"))) << call.Header("idempotency-key");
    keys.insert(call.Header("idempotency-key"));
  }
  // The set drops duplicates, so equal sizes mean that the seven keys are all different.
  EXPECT_EQ(keys.size(), calls.size());
  EXPECT_EQ(calls[0].Path(), "/api/v1/directories");
  EXPECT_EQ(nlohmann::json::parse(calls[0].body),
            (nlohmann::json{{"parent_id", "parent"}, {"name", "Reports"}}));
  EXPECT_EQ(calls[4].method, "DELETE");
  EXPECT_EQ(calls[4].Path(), std::string("/api/v1/trash/") + kNode);
  auto resolve = nlohmann::json::parse(calls[6].body);
  EXPECT_EQ(calls[6].Path(), "/api/v1/sync/conflicts/conflict-1/resolve");
  const std::string operation_id = resolve.value("operation_id", "");
  EXPECT_TRUE(isFreshKey(operation_id)) << operation_id;
  // Resolving a conflict uses two separate identifiers, one in the body and one in the header.
  // Queued batch operations differ: there one UUID serves as both.
  EXPECT_NE(operation_id, calls[6].Header("idempotency-key"));
  EXPECT_FALSE(resolve.contains("resolution_version_id"));
}

// The lock version travels in the If-Match header as a quoted tag, 7 becoming "7" with its quotes,
// and not in the body. Comparing whole documents shows that the body has the one changed field and
// nothing else.
TEST(FilesTest, RenameAndMoveSendOneFieldWithLockVersion) {
  ScriptedApp app;
  ASSERT_TRUE(app.app().RenameNode(kNode, 7, "new.txt").has_value());
  ASSERT_TRUE(app.app().MoveNode(kNode, 8, "other-parent").has_value());
  auto calls = app.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].Header("if-match"), "\"7\"");
  EXPECT_EQ(nlohmann::json::parse(calls[0].body), (nlohmann::json{{"name", "new.txt"}}));
  EXPECT_EQ(calls[1].Header("if-match"), "\"8\"");
  EXPECT_EQ(nlohmann::json::parse(calls[1].body), (nlohmann::json{{"parent_id", "other-parent"}}));
}

TEST(FilesTest, FailuresReachThePageThroughTheFilter) {
  // PATCH gets a proper API error, whose code and identifiers are shown to the user. Other
  // requests get status 200 with a body that is not JSON, which must end in the generic message
  // instead of a parser's text.
  ScriptedApp app(true, [](const HttpRequest& request) -> HttpReply {
    if (request.method == "PATCH") return testing::APIErrorReply(409, "VERSION_CONFLICT");
    return HttpReply{200, "not json", {}};
  });
  auto renamed = app.app().RenameNode(kNode, 3, "x");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().Text(), "VERSION_CONFLICT（Trace ID: trace-1，Request ID: request-1）");
  auto root = app.app().Root();
  ASSERT_FALSE(root.has_value());
  EXPECT_THAT(root.error().Text(), StartsWith(kGeneric));
  auto listed = app.app().ListNodes("parent", "");
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().Text(), StartsWith(kGeneric));
}

// Lock versions run from 1 to count, so none is the refused 0 and each node can be told from the
// others by its version too.
std::vector<BatchNode> distinctNodes(int count) {
  std::vector<BatchNode> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back({base::NewUUID(), i + 1});
  return nodes;
}

// Answers every submitted operation as applied.
HttpReply acceptOperations(const HttpRequest& request) {
  // Only the submission is answered here; other requests keep the default reply.
  if (request.Path() != "/api/v1/sync/operations") return testing::DefaultReply(request);
  nlohmann::json results = nlohmann::json::array();
  const nlohmann::json submitted = nlohmann::json::parse(request.body);
  for (const auto& operation : submitted.at("operations")) {
    // Each result repeats the operation's own identifiers, so it can be matched to what was
    // submitted. A missing field makes at() throw.
    results.push_back({{"operation_id", operation.at("operation_id")},
                       {"status", "succeeded"},
                       {"node_id", operation.at("node_id")}});
  }
  return testing::JSONReply(200, {{"data", results}});
}

// The node of each operation in the queue's own order: the text of its time stamp, then its
// identifier. Fractions are written without trailing zeros, so a stamp whose fraction is a
// prefix of the next one's sorts after it: with Windows's 100 ns clock, operations queued a few
// microseconds apart now and then come back out of their queueing order.
std::vector<std::string> nodesInQueueOrder(const std::string& database) {
  std::vector<std::string> nodes;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << database << ": " << sqlite3_errmsg(db);
    // SQLite usually hands out a handle even when opening fails, and it has to be closed then as
    // well.
    sqlite3_close(db);
    return nodes;
  }
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT node_id FROM operations ORDER BY created_at,operation_id", -1,
                         &query, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  // After a failed prepare the query is still null: the loop is skipped, and finalizing null does
  // nothing.
  while (query != nullptr && sqlite3_step(query) == SQLITE_ROW) {
    // The text belongs to SQLite and lasts until the next step, so it is copied into the vector at
    // once.
    nodes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return nodes;
}

TEST(BatchTrashTest, SizeAndNodeChecks) {
  ScriptedApp app(true, acceptOperations);
  auto with = [](std::vector<BatchNode> nodes, BatchNode bad) {
    nodes.push_back(std::move(bad));
    return nodes;
  };
  // The two entries with this identifier have lock versions 1 and 2, so the refusal shows that the
  // identifier alone decides what counts as a repeat.
  const std::string repeated = base::NewUUID();
  struct Case {
    const char* name;
    std::vector<BatchNode> nodes;
    const char* message;
  } cases[] = {
      {"no nodes", {}, "请选择 1 到 50 个文件或目录"},
      {"51 nodes", distinctNodes(51), "请选择 1 到 50 个文件或目录"},
      {"empty identifier", {{"", 1}}, "批量操作包含无效或重复节点"},
      {"lock version 0", {{base::NewUUID(), 0}}, "批量操作包含无效或重复节点"},
      {"negative lock version", {{base::NewUUID(), -1}}, "批量操作包含无效或重复节点"},
      {"repeated identifier", with({{repeated, 1}}, {repeated, 2}), "批量操作包含无效或重复节点"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trashed = app.app().BatchTrash(c.nodes);
    ASSERT_FALSE(trashed.has_value());
    EXPECT_EQ(trashed.error().Text(), c.message);
    EXPECT_EQ(app.server().Count(), 0u);
  }
  // Only the first occurrence of the repeated node was queued, and it waits there.
  auto status = app.app().Status();
  ASSERT_TRUE(status.has_value());
  // This is the total over all six cases. The 51 valid nodes added nothing to it, so the size is
  // checked before the first node is queued.
  EXPECT_EQ(status->PendingOperations, 1);
}

TEST(BatchTrashTest, FiftyNodesQueuedAsTrashOperationsAndSubmitted) {
  // Fifty is the largest batch accepted; the test above has 51 refused.
  ScriptedApp app(true, acceptOperations);
  auto nodes = distinctNodes(50);
  auto trashed = app.app().BatchTrash(nodes);
  ASSERT_TRUE(trashed.has_value()) << trashed.error().Text() << "\n" << app.Log();
  auto calls = app.Calls();
  ASSERT_EQ(calls.size(), 50u);
  // Submitted one by one in the queue's order, each node once.
  const std::vector<std::string> order = nodesInQueueOrder(app.ProfilePath());
  // Submitted operations keep their rows, so the order can still be read after the batch is done.
  ASSERT_EQ(order.size(), 50u);
  std::map<std::string, int64_t> lock_versions;
  for (const BatchNode& node : nodes) lock_versions[node.ID] = node.LockVersion;
  for (size_t i = 0; i < calls.size(); ++i) {
    auto operations = nlohmann::json::parse(calls[i].body).at("operations");
    ASSERT_EQ(operations.size(), 1u);
    const auto& operation = operations[0];
    std::vector<std::string> keys;
    // The JSON object yields its keys in alphabetical order, so the expected list must be sorted
    // too. Comparing the full list also catches a field too many.
    for (const auto& item : operation.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"base_lock_version", "idempotency_key", "kind",
                                              "node_id", "operation_id"}));
    EXPECT_EQ(operation.at("kind"), "trash_node");
    EXPECT_EQ(operation.at("node_id"), order[i]);
    ASSERT_EQ(lock_versions.count(order[i]), 1u) << order[i];
    EXPECT_EQ(operation.at("base_lock_version"), lock_versions[order[i]]);
    // Removing the entry makes a second submission of the same node fail the count check above.
    lock_versions.erase(order[i]);
    EXPECT_EQ(operation.at("operation_id"), operation.at("idempotency_key"));
    EXPECT_TRUE(isFreshKey(operation.at("operation_id")));
  }
  auto status = app.app().Status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->PendingOperations, 0);
  EXPECT_EQ(status->AttentionCount, 0);
}

TEST(BatchTrashTest, RefusedBatchLeavesEarlierNodesQueuedForTheNextSubmission) {
  ScriptedApp app(true, acceptOperations);
  const BatchNode first{base::NewUUID(), 4};
  const BatchNode second{base::NewUUID(), 5};
  // The repeat stands last, so two nodes are already queued when the batch is refused. Nothing is
  // sent, as submission would come after the whole batch had been queued.
  auto refused = app.app().BatchTrash({first, second, first});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "批量操作包含无效或重复节点");
  EXPECT_EQ(app.server().Count(), 0u);
  {
    // Opens the profile's database a second time beside the app; the inner scope ends this use
    // before the next batch.
    auto store = localdb::Store::Open(base::Context::Background(), app.ProfilePath());
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    auto pending = (*store)->PendingOperations(base::Context::Background(), 50);
    ASSERT_TRUE(pending.has_value());
    ASSERT_EQ(pending->size(), 2u);
    std::set<std::string> paths;
    for (const localdb::Operation& operation : *pending) {
      paths.insert(operation.Path);
      EXPECT_EQ(operation.Kind, "trash_node");
      EXPECT_EQ(operation.ID, operation.IdempotencyKey);
      EXPECT_EQ(operation.Path, "ui:" + operation.NodeID);
      // The lock versions 4 and 5 tell the nodes apart, so the check does not depend on the order
      // in which the store returns them.
      EXPECT_EQ(operation.BaseLockVersion, operation.NodeID == first.ID ? 4 : 5);
      auto document = nlohmann::json::parse(operation.Request);
      // The stored request already contains the operation's identifier, so it is fixed at queueing
      // and not first chosen at submission.
      EXPECT_EQ(document.at("operation_id"), operation.ID);
    }
    EXPECT_EQ(paths, (std::set<std::string>{"ui:" + first.ID, "ui:" + second.ID}));
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // The next batch sends the waiting ones as well.
  ASSERT_TRUE(app.app().BatchTrash({{base::NewUUID(), 1}}).has_value());
  // Two waiting operations and the new one make three calls, since each operation goes out in a
  // request of its own.
  EXPECT_EQ(app.Calls().size(), 3u);
  EXPECT_EQ(app.app().Status()->PendingOperations, 0);
}

TEST(BatchTrashTest, SignedOutOrFailedSubmissionShowsTheGenericMessage) {
  ScriptedApp app(true, [](const HttpRequest& request) {
    if (request.Path() == "/api/v1/sync/operations") return HttpReply{500, "oops", {}};
    return testing::DefaultReply(request);
  });
  auto failed = app.app().BatchTrash({{base::NewUUID(), 1}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith(kGeneric));
  // A failed submission does not undo the queueing: the operation remains for a later attempt,
  // although the user saw an error.
  EXPECT_EQ(app.app().Status()->PendingOperations, 1);

  ASSERT_TRUE(app.app().Logout().has_value());
  // An empty batch would normally get the message about 1 to 50 entries. The generic one here
  // shows that the sign-in is checked before the size.
  auto signed_out = app.app().BatchTrash({});
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_THAT(signed_out.error().Text(), StartsWith(kGeneric));
  // The actual reason goes to the log, while the user sees just the generic text.
  EXPECT_THAT(app.Log(), HasSubstr("not logged in"));
}

}  // namespace
}  // namespace tarnwell::app
