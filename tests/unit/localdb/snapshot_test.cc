// Snapshot staging and its commit.
#include <thread>

#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::StoreTest;

// Drives a store through BeginSnapshot, StageSnapshotPage, CommitSnapshot and CompleteSnapshotAck,
// and checks what each step leaves in the state, the mappings, the staging area and the inbox.
// Staged records are kept apart from the live mappings until a commit replaces those with the list
// it is given and moves the position to the baseline. The failure tests begin from the same seeded
// live state and expect a refused or cancelled commit to leave it in place.
Node mapping(std::string id, std::string path, std::string kind = "file") {
  Node node;
  node.ID = std::move(id);
  node.ParentID = "root";
  // The key is copied before the next line moves the path away; in the other order it would be
  // taken from a moved-from string.
  node.PathKey = path;
  node.Path = std::move(path);
  node.Kind = std::move(kind);
  node.SizeBytes = 12;
  node.ModifiedNS = 1700000000123456789;
  node.SHA256 = std::string(64, 'a');
  node.FileIdentity = "2049:0:77";
  node.VersionID = "v1";
  node.LockVersion = 3;
  node.LastEventSequence = 40;
  node.Trashed = true;
  return node;
}

class SnapshotTest : public StoreTest {
 protected:
  // A live scope: one mapping, two inbox events, position 2.
  void SeedLiveState() {
    // A failed ASSERT leaves just this helper, and the calling test runs on.
    ASSERT_TRUE(store_->UpsertNode(ctx_, mapping("old", "old.txt")).has_value());
    std::vector<Event> events = {{1, "e1", "t", 1, "{}"}, {2, "e2", "t", 1, "{}"}};
    ASSERT_TRUE(store_->Receive(ctx_, events, "c2").has_value());
  }
};

TEST_F(SnapshotTest, BeginRecordsTheBoundaryAndClearsStaging) {
  SeedLiveState();
  std::vector<std::string> leftover = {R"({"id":"stale"})"};
  ASSERT_TRUE(store_->StageSnapshotPage(ctx_, leftover, "p2").has_value());
  ASSERT_TRUE(store_->BeginSnapshot(ctx_, "snap-1", 0, "feed-0").has_value());
  State state = *store_->State(ctx_);
  // The received and acknowledged positions stay at 2 and applied at 0. The feed cursor "c2" gives
  // way to "feed-0", and the staged page's cursor "p2" is cleared.
  EXPECT_EQ(state, (State{2, 2, 0, "feed-0", "snap-1", "", 0, "snapshotting"}));
  EXPECT_TRUE(store_->StagedNodes(ctx_)->empty());
  EXPECT_EQ(store_->Nodes(ctx_)->size(), 1u);
  EXPECT_EQ(store_->PendingEvents(ctx_, 10)->size(), 2u);

  // Each row breaks one rule: an empty identifier, a negative baseline, an empty cursor. A
  // baseline of 0 was accepted above.
  for (auto [id, baseline, cursor] : std::vector<std::tuple<std::string, int64_t, std::string>>{
           {"", 1, "c"}, {"s", -1, "c"}, {"s", 1, ""}}) {
    EXPECT_FAILS_WITH(store_->BeginSnapshot(ctx_, id, baseline, cursor),
                      "invalid snapshot boundary");
  }
  EXPECT_EQ(store_->State(ctx_)->SnapshotID, "snap-1");
}

TEST_F(SnapshotTest, PagesAreStagedWholeWithTheirCursor) {
  ASSERT_TRUE(store_->BeginSnapshot(ctx_, "snap", 5, "feed").has_value());
  const std::string first_n = R"({"id":"n","name":"first"})";
  // Same identifier as the first record, but with other key order and spacing: a later page
  // replaces by identifier and the text is kept as it came.
  const std::string later_n = R"({"name": "later",  "id": "n"})";
  std::vector<std::string> page1 = {first_n, R"({"id":"b"})"};
  std::vector<std::string> page2 = {later_n};
  ASSERT_TRUE(store_->StageSnapshotPage(ctx_, page1, "p2").has_value());
  ASSERT_TRUE(store_->StageSnapshotPage(ctx_, page2, "").has_value());
  EXPECT_EQ(*store_->StagedNodes(ctx_), (std::vector<std::string>{R"({"id":"b"})", later_n}));
  EXPECT_EQ(store_->State(ctx_)->SnapshotCursor, "");

  ASSERT_TRUE(store_->StageSnapshotPage(ctx_, page1, "p3").has_value());
  struct Case {
    std::string record;
    std::string error_prefix;
    bool has_cause;
  };
  for (const Case& c : std::vector<Case>{
           {"not json", "decode staged snapshot node: ", true},
           {"[1,2]", "decode staged snapshot node: ", true},
           {R"({"name":"x"})", "decode staged snapshot node: ", true},
           {R"({"id":7})", "decode staged snapshot node: ", true},
           {R"({"id":""})", "decode staged snapshot node", false},
       }) {
    // The good record comes first, so the page fails after a valid entry and that entry has to be
    // undone too.
    std::vector<std::string> page = {R"({"id":"fresh"})", c.record};
    auto result = store_->StageSnapshotPage(ctx_, page, "p9");
    ASSERT_FALSE(result.has_value()) << c.record;
    EXPECT_TRUE(result.error().Text().starts_with(c.error_prefix)) << result.error().Text();
    EXPECT_EQ(result.error().Causes().empty(), !c.has_cause) << c.record;
    // An empty identifier decodes without trouble, so there is no underlying error to attach and
    // the text ends without a colon.
    if (!c.has_cause) {
      EXPECT_EQ(result.error().Text(), "decode staged snapshot node");
    }
  }
  EXPECT_EQ(store_->StagedNodes(ctx_)->size(), 2u);  // "fresh" never got in
  EXPECT_EQ(store_->State(ctx_)->SnapshotCursor, "p3");
}

TEST_F(SnapshotTest, CommitSwapsMappingsAndPositionInOneStep) {
  SeedLiveState();
  ASSERT_TRUE(store_->BeginSnapshot(ctx_, "snap", 90, "feed-90").has_value());
  std::vector<std::string> page = {R"({"id":"a"})"};
  ASSERT_TRUE(store_->StageSnapshotPage(ctx_, page, "").has_value());
  std::vector<Node> mappings = {mapping("root", "", "directory"), mapping("a", "A.txt")};
  // The helper made the key equal to the path; making them differ lets the comparison below notice
  // swapped columns.
  mappings[1].PathKey = "a.txt";
  ASSERT_TRUE(store_->CommitSnapshot(ctx_, mappings).has_value());

  // The baseline 90 becomes the received, acknowledged and applied position, in place of 2, 2 and
  // 0. The snapshot identifier and baseline stay until CompleteSnapshotAck clears them.
  EXPECT_EQ(*store_->State(ctx_), (State{90, 90, 90, "feed-90", "snap", "", 90, "catching_up"}));
  EXPECT_EQ(*store_->Nodes(ctx_), mappings);  // every column round-trips
  EXPECT_TRUE(store_->StagedNodes(ctx_)->empty());
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM inbox"), "0");

  ASSERT_TRUE(store_->CompleteSnapshotAck(ctx_).has_value());
  EXPECT_EQ(*store_->State(ctx_), (State{90, 90, 90, "feed-90", "", "", 0, "online"}));
}

TEST_F(SnapshotTest, FailedCommitKeepsEverythingAsItWas) {
  SeedLiveState();
  std::vector<Node> one = {mapping("x", "x")};
  // Not snapshotting.
  auto wrong_status = store_->CommitSnapshot(ctx_, one);
  ASSERT_FALSE(wrong_status.has_value());
  EXPECT_TRUE(wrong_status.error().Is(ErrNotFound));
  EXPECT_EQ(wrong_status.error().Text(),
            "read snapshot boundary before commit: no rows in result set");

  ASSERT_TRUE(store_->BeginSnapshot(ctx_, "snap", 9, "feed").has_value());
  State snapshotting = *store_->State(ctx_);
  // The error names n2, so n1 was already installed when the shared key clashed, and the rollback
  // has to remove it and bring "old" back.
  std::vector<Node> clash = {mapping("n1", "same"), mapping("n2", "same")};
  EXPECT_FAILS_WITH(store_->CommitSnapshot(ctx_, clash),
                    "install snapshot node n2: UNIQUE constraint failed: nodes.path_key");
  std::vector<Node> bad_kind = {mapping("n1", "a", "symlink")};
  auto refused = store_->CommitSnapshot(ctx_, bad_kind);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("install snapshot node n1: CHECK constraint"));

  // BeginSnapshot refuses an empty identifier, so SetState is used to reach this state with the
  // status still "snapshotting".
  State no_id = snapshotting;
  no_id.SnapshotID = "";
  ASSERT_TRUE(store_->SetState(ctx_, no_id).has_value());
  EXPECT_FAILS_WITH(store_->CommitSnapshot(ctx_, one), "snapshot boundary is missing");

  ASSERT_EQ(store_->Nodes(ctx_)->size(), 1u);
  EXPECT_EQ(store_->Nodes(ctx_)->front().ID, "old");
  EXPECT_EQ(store_->PendingEvents(ctx_, 10)->size(), 2u);
  EXPECT_EQ(store_->State(ctx_)->Status, "snapshotting");
}

TEST_F(SnapshotTest, CancelledCommitRollsBack) {
  SeedLiveState();
  ASSERT_TRUE(store_->BeginSnapshot(ctx_, "snap", 9, "feed").has_value());
  std::vector<Node> many;
  // The list must keep the commit busy for longer than the 30 ms wait below; if it finished first,
  // the expected failure would not come.
  for (int i = 0; i < 100000; ++i)
    many.push_back(mapping("n" + std::to_string(i), std::to_string(i)));
  base::CancelScope scope(ctx_);
  base::Status outcome;
  std::thread committer([&] { outcome = store_->CommitSnapshot(scope.Get(), many); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  scope.Cancel();
  // The thread writes the outcome, so it may be read only after the join.
  committer.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().Is(base::ErrCancelled)) << outcome.error().Text();
  ASSERT_EQ(store_->Nodes(ctx_)->size(), 1u);
  EXPECT_EQ(store_->State(ctx_)->Status, "snapshotting");
  EXPECT_EQ(store_->PendingEvents(ctx_, 10)->size(), 2u);
}

}  // namespace
}  // namespace tarnwell::localdb
