// Node mappings, expected writes and pending-path checks.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::StoreTest;

// Copies the path into PathKey before moving it into Path, so the two start out equal. Tests that
// need them to differ set PathKey afterwards. ParentID stays empty, which later counts as having
// no parent.
Node mapping(std::string id, std::string path, int64_t sequence = 0) {
  Node node;
  node.ID = std::move(id);
  node.PathKey = path;
  node.Path = std::move(path);
  node.Kind = "file";
  node.LastEventSequence = sequence;
  return node;
}

// Joins the IDs in list order, each with a trailing comma, so one string comparison checks both
// membership and order. An empty list gives "".
std::string ids(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& node : nodes) out += node.ID + ",";
  return out;
}

using NodeMappingTest = StoreTest;

TEST_F(NodeMappingTest, NodesComeInPathKeyByteOrder) {
  // Stored out of key order, so returning rows as inserted would fail. The keys "docs", "docs/a"
  // and "docs/a/b" end up adjacent, with "docs2" after them.
  for (auto [id, key] : std::vector<std::pair<std::string, std::string>>{{"5", "docs2"},
                                                                         {"3", "docs/a"},
                                                                         {"1", ""},
                                                                         {"2", "docs"},
                                                                         {"6", "\xc3\xa9"},
                                                                         {"4", "docs/a/b"},
                                                                         {"7", "Z"}}) {
    ASSERT_TRUE(store_->UpsertNode(ctx_, mapping(id, key)).has_value());
  }
  // "/" (0x2f) sorts before "2" (0x32); upper case before lower; UTF-8 bytes last.
  EXPECT_EQ(ids(*store_->Nodes(ctx_)), "1,7,2,3,4,5,6,");
}

// Nodes() is the reference: row i of the scan must describe nodes[i], with its strings read
// through the list's Text() and its parent given as a row index instead of an ID.
TEST_F(NodeMappingTest, ScanRowsAreTheNodesFieldsInTheSameOrderWithParentRows) {
  std::vector<Node> stored;
  Node root = mapping("root", "");
  root.Kind = "directory";
  // No mapping has the ID "cloud", so even the root's parent is expected to read as unlisted, not
  // as none.
  root.ParentID = "cloud";
  stored.push_back(root);
  Node file = mapping("f", "Docs/\xc3\xa9t\xc3\xa9.txt", 4);
  // Path and key differ in case, so swapping the two columns would show. The parent "d" is stored
  // after this node, so a mapping is accepted before its parent exists.
  file.PathKey = "docs/\xc3\xa9t\xc3\xa9.txt";
  file.ParentID = "d";
  file.SizeBytes = 1 << 20;
  file.ModifiedNS = 1'700'000'000'123'456'789;
  file.SHA256 = std::string(64, 'a');
  file.FileIdentity = "2049:0:77";
  file.VersionID = "v4";
  file.LockVersion = 3;
  stored.push_back(file);
  Node directory = mapping("d", "Docs", 2);
  directory.PathKey = "docs";
  directory.Kind = "directory";
  directory.ParentID = "root";
  directory.FileIdentity = "2049:1:5";
  directory.LockVersion = 9;
  stored.push_back(directory);
  Node trashed = mapping("t", "", 5);
  // The 0x01 byte sorts this key after the root's empty key and before "docs", which makes it row
  // 1. Its ParentID is left empty, the one case of kNoParent here, and the size of -1 must come
  // back negative.
  trashed.PathKey = "\x01trashed t";
  trashed.Trashed = true;
  trashed.SizeBytes = -1;
  stored.push_back(trashed);
  Node orphan = mapping("o", "lost/orphan.txt", 6);
  orphan.ParentID = "gone";  // a parent id that names no mapping
  stored.push_back(orphan);
  for (const Node& node : stored) ASSERT_TRUE(store_->UpsertNode(ctx_, node).has_value());

  std::vector<Node> nodes = *store_->Nodes(ctx_);
  auto list = store_->NodeScanRows(ctx_);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->rows.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeScanList::Row& row = list->rows[i];
    Node read;  // the fields the scan reads; the parent as the row it names
    read.Path = list->Text(row.Path);
    read.PathKey = list->Text(row.PathKey);
    read.Kind = list->Text(row.Kind);
    read.FileIdentity = list->Text(row.FileIdentity);
    read.SizeBytes = row.SizeBytes;
    read.ModifiedNS = row.ModifiedNS;
    // Fields that the scan rows do not carry are reset to their defaults, as they are in the
    // freshly made Node above. One equality test then covers the rest.
    Node expected = nodes[i];
    expected.ID.clear();
    expected.ParentID.clear();
    expected.SHA256.clear();
    expected.VersionID.clear();
    expected.LockVersion = 0;
    expected.LastEventSequence = 0;
    expected.Trashed = false;
    EXPECT_EQ(read, expected) << "row " << i;

    // Works out the expected link from the full nodes: unlisted unless the parent ID is empty or
    // matches a row. The loop cannot override kNoParent, because UpsertNode refuses a node with an
    // empty ID.
    uint32_t parent = NodeScanList::kUnlistedParent;
    if (nodes[i].ParentID.empty()) parent = NodeScanList::kNoParent;
    for (uint32_t j = 0; j < nodes.size(); ++j) {
      if (nodes[j].ID == nodes[i].ParentID) parent = j;
    }
    EXPECT_EQ(row.Parent, parent) << "row " << i;
  }
  // Every kind of parent link is in the table above: none, unlisted, and two rows.
  std::set<uint32_t> links;
  for (const NodeScanList::Row& row : list->rows) links.insert(row.Parent);
  // By key order the rows are root 0, trashed 1, "docs" 2, the file 3 and the orphan 4. Their
  // parents are unlisted, none, 0, 2 and unlisted: four distinct values.
  EXPECT_EQ(links.size(), 4u);
  EXPECT_TRUE(links.contains(NodeScanList::kNoParent));
  EXPECT_TRUE(links.contains(NodeScanList::kUnlistedParent));
  // What a row leaves out is read by its path key.
  for (const Node& node : nodes) EXPECT_EQ(*store_->NodeByPathKey(ctx_, node.PathKey), node);
}

TEST_F(NodeMappingTest, NodeByIDReportsAMissingMappingAsNotFound) {
  // Both lookups must fail with the same kind and text, so a caller can tell a missing mapping by
  // ErrNotFound whichever way it asked.
  for (auto missing : {store_->NodeByID(ctx_, "nope"), store_->NodeByPathKey(ctx_, "nope")}) {
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().Is(ErrNotFound));
    EXPECT_EQ(missing.error().Text(), "read local node mapping: no rows in result set");
  }
}

TEST_F(NodeMappingTest, UpsertDropsMappingsFromOlderEvents) {
  Node stored = mapping("n", "a", 7);
  stored.VersionID = "v7";
  ASSERT_TRUE(store_->UpsertNode(ctx_, stored).has_value());
  // The same parent and a new one take different statements.
  struct step {
    int64_t sequence;
    const char* parent;
    bool replaced;
  };
  // The row starts at sequence 7 without a parent. 6 is older and dropped, while 7 shows that an
  // equal sequence still replaces. 9 changes the parent and 10 keeps it; 5 is older and brings a
  // new parent, so the statement for a changed parent must drop it too.
  for (auto [sequence, parent, replaced] : std::vector<step>{{6, "", false},
                                                             {7, "", true},
                                                             {8, "", true},
                                                             {9, "p2", true},
                                                             {10, "p2", true},
                                                             {5, "p3", false}}) {
    Node update = mapping("n", "b" + std::to_string(sequence), sequence);
    update.VersionID = "v" + std::to_string(sequence);
    if (*parent != '\0') update.ParentID = parent;
    // A dropped update still reports success, so reading the row back is what tells the two
    // outcomes apart.
    ASSERT_TRUE(store_->UpsertNode(ctx_, update).has_value());
    Node now = *store_->NodeByID(ctx_, "n");
    EXPECT_EQ(now, replaced ? update : stored) << "sequence " << sequence;
    // Follows the row as it changes, so the last step, sequence 5, is compared with what sequence
    // 10 wrote.
    if (replaced) stored = update;
  }
}

TEST_F(NodeMappingTest, UpsertRefusesInvalidMappingsAndTakenPathKeys) {
  Node no_id = mapping("", "a");
  Node bad_kind = mapping("n", "a");
  bad_kind.Kind = "symlink";
  EXPECT_FAILS_WITH(store_->UpsertNode(ctx_, no_id), "invalid node mapping");
  EXPECT_FAILS_WITH(store_->UpsertNode(ctx_, bad_kind), "invalid node mapping");

  ASSERT_TRUE(store_->UpsertNode(ctx_, mapping("n1", "a")).has_value());
  // A conflict on the path key is an error, not a replacement: an upsert overwrites the row with
  // its own ID, and n2 must not push out n1.
  EXPECT_FAILS_WITH(store_->UpsertNode(ctx_, mapping("n2", "a")),
                    "upsert local node mapping: UNIQUE constraint failed: nodes.path_key");
  EXPECT_EQ(ids(*store_->Nodes(ctx_)), "n1,");
}

TEST_F(NodeMappingTest, DeleteNodeRemovesTheSubtreeOnly) {
  for (auto [id, path] : std::vector<std::pair<std::string, std::string>>{{"root", ""},
                                                                          {"docs", "docs"},
                                                                          {"a", "docs/a"},
                                                                          {"b", "docs/a/b"},
                                                                          {"docs2", "docs2"},
                                                                          {"y", "docsx/y"},
                                                                          {"other", "Docs/x"}}) {
    Node node = mapping(id, path);
    // With keys set to the IDs, "docs/a" and "docs/a/b" can be found below "docs" by Path but not
    // by key. They have no ParentID either, so the path alone ties them to it.
    node.PathKey = id;  // keys need not follow paths here
    ASSERT_TRUE(store_->UpsertNode(ctx_, node).has_value());
  }
  // Children whose paths have not followed their moved parent yet go with it too.
  for (auto [id, parent] :
       std::vector<std::pair<std::string, std::string>>{{"c", "docs"}, {"d", "c"}}) {
    // The path "old/c" says nothing about "docs", so "c" is reached through its parent ID, and "d"
    // through "c": the parent links must be followed to any depth.
    Node node = mapping(id, "old/" + id);
    node.ParentID = parent;
    ASSERT_TRUE(store_->UpsertNode(ctx_, node).has_value());
  }
  ASSERT_TRUE(store_->DeleteNode(ctx_, "docs").has_value());
  // "docs2" and "docsx/y" share the letters but not the "docs/" prefix, and "Docs/x" differs in
  // case, so all three stay, along with the root.
  EXPECT_EQ(ids(*store_->Nodes(ctx_)), "docs2,other,root,y,");

  // Deleting an unmapped ID succeeds, so a repeated delete does no harm. The root is refused, and
  // the count of four shows that the refusal removed nothing.
  EXPECT_TRUE(store_->DeleteNode(ctx_, "never-mapped").has_value());
  EXPECT_FAILS_WITH(store_->DeleteNode(ctx_, "root"), "cannot remove local root mapping");
  EXPECT_EQ(store_->Nodes(ctx_)->size(), 4u);
}

TEST_F(NodeMappingTest, UpdatePathsIsAllOrNothing) {
  ASSERT_TRUE(store_->UpsertNode(ctx_, mapping("a", "a", 5)).has_value());
  ASSERT_TRUE(store_->UpsertNode(ctx_, mapping("b", "b", 5)).has_value());
  ASSERT_TRUE(store_->UpdatePaths(ctx_, {}).has_value());

  // The second move collides with the first; the first is undone with it.
  std::vector<Node> clash = {mapping("a", "c"), mapping("b", "c")};
  // The error names the node whose move failed, "b". Reading "a" back at its old path proves the
  // rollback.
  EXPECT_FAILS_WITH(store_->UpdatePaths(ctx_, clash),
                    "update path for node b: UNIQUE constraint failed: nodes.path_key");
  EXPECT_EQ(store_->NodeByID(ctx_, "a")->Path, "a");

  Node a_moved = mapping("a", "c");
  a_moved.Kind = "directory";  // only path and key are written
  // "ghost" has no mapping: its move is passed over without an error and without creating a row,
  // and "b" after it still moves. The moves carry sequence 0 against the stored 5, so the sequence
  // rule of UpsertNode does not apply here.
  std::vector<Node> moves = {a_moved, mapping("ghost", "g"), mapping("b", "d")};
  ASSERT_TRUE(store_->UpdatePaths(ctx_, moves).has_value());
  Node a = *store_->NodeByID(ctx_, "a");
  EXPECT_EQ(a.Path, "c");
  EXPECT_EQ(a.Kind, "file");
  EXPECT_EQ(a.LastEventSequence, 5);
  EXPECT_EQ(store_->NodeByID(ctx_, "b")->PathKey, "d");
  EXPECT_EQ(store_->Nodes(ctx_)->size(), 2u);
}

TEST_F(NodeMappingTest, NotesOfOneNodeAreFoundAtAnyPathAndMatchedOnlyForIt) {
  const std::string digest(64, 'e');
  const auto day = base::Now() + std::chrono::hours(24);
  EXPECT_TRUE(store_->ExpectedWritesOf(ctx_, "n1")->empty());
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "a", "n1", 1, digest, day));
  ASSERT_TRUE(
      store_->ExpectedWrite(ctx_, "b", "n1", 2, std::string(64, 'f'), day + std::chrono::hours(1)));
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "c", "n2", 3, digest, day + std::chrono::hours(2)));
  auto notes = store_->ExpectedWritesOf(ctx_, "n1");
  ASSERT_TRUE(notes);
  // A map keyed by path makes the comparison independent of the order in which the notes are
  // returned. Expiry is compared as formatted text, since the table stores whole seconds.
  std::map<std::string, std::string> found;  // path key -> size, digest and expiry
  for (const localdb::ExpectedWriteNote& note : *notes) {
    EXPECT_EQ(note.NodeID, "n1");
    found[note.PathKey] = std::to_string(note.SizeBytes) + " " + note.SHA256.substr(0, 1) + " " +
                          base::FormatRFC3339(note.ExpiresAt);
  }
  EXPECT_EQ(found, (std::map<std::string, std::string>{
                       {"a", "1 e " + base::FormatRFC3339(day)},
                       {"b", "2 f " + base::FormatRFC3339(day + std::chrono::hours(1))}}));
  EXPECT_EQ(*store_->NodesWithExpectedWrites(ctx_), (std::unordered_set<std::string>{"n1", "n2"}));
  EXPECT_EQ(*store_->ExpectedWriteNodeAt(ctx_, "c"), "n2");
  // A path without a note answers with an empty node ID, not with an error.
  EXPECT_EQ(*store_->ExpectedWriteNodeAt(ctx_, "none"), "");

  // Asking for one node's content: another node's note at the path is not it, and no answer
  // uses the note up.
  EXPECT_FALSE(*store_->HasExpectedWriteOf(ctx_, "c", "n1", 3, digest));
  EXPECT_FALSE(*store_->HasExpectedWriteOf(ctx_, "c", "n2", 4, digest));
  EXPECT_TRUE(*store_->HasExpectedWriteOf(ctx_, "c", "n2", 3, digest));
  EXPECT_TRUE(*store_->HasExpectedWriteOf(ctx_, "c", "n2", 3, digest));
  EXPECT_EQ(*store_->NodesWithExpectedWrites(ctx_), (std::unordered_set<std::string>{"n1", "n2"}));
  // By content alone, for any node: size and digest both.
  EXPECT_EQ(*store_->ExpectedWriteKeysWithContent(ctx_, 3, digest), std::vector<std::string>{"c"});
  // "a" and "c" share the digest, so the size picks between them. "b" has size 2 but another
  // digest, so the query below for size 2 finds nothing.
  EXPECT_EQ(*store_->ExpectedWriteKeysWithContent(ctx_, 1, digest), std::vector<std::string>{"a"});
  EXPECT_TRUE(store_->ExpectedWriteKeysWithContent(ctx_, 2, digest)->empty());
}

TEST_F(NodeMappingTest, ExpectedWritesMatchOnceAndOnlyExactly) {
  const std::string digest(64, 'e');
  auto expiry = base::Now() + std::chrono::hours(24);
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "k", "n1", 10, digest, expiry).has_value());
  // Each underscore in LIKE stands for exactly one character, so this pins a fixed-width UTC time
  // without fractions. LIKE yields 1 when it matches.
  EXPECT_EQ(Raw().One("SELECT expires_at"
                      " LIKE '____-__-__T__:__:__Z' FROM expected_writes"),
            "1");

  // Each of these three misses has one thing wrong: the size, the digest's case or the key. None
  // may use up the note, because the exact match after them needs it; that match removes it, so
  // asking again fails.
  EXPECT_FALSE(*store_->MatchExpectedWrite(ctx_, "k", 11, digest));
  EXPECT_FALSE(*store_->MatchExpectedWrite(ctx_, "k", 10, std::string(64, 'E')));
  EXPECT_FALSE(*store_->MatchExpectedWrite(ctx_, "other", 10, digest));
  EXPECT_TRUE(*store_->MatchExpectedWrite(ctx_, "k", 10, digest));
  EXPECT_FALSE(*store_->MatchExpectedWrite(ctx_, "k", 10, digest));

  // A new note for the same key replaces the old one; clearing needs the same node.
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "k", "n1", 1, digest, expiry).has_value());
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "k", "n2", 2, digest, expiry).has_value());
  ASSERT_TRUE(store_->ClearExpectedWrite(ctx_, "k", "n1").has_value());
  // "n22" is node "n2" followed by size 2: the second note replaced the first, and clearing for
  // "n1" succeeded without touching it.
  EXPECT_EQ(Raw().One("SELECT node_id || size_bytes FROM expected_writes"), "n22");
  ASSERT_TRUE(store_->ClearExpectedWrite(ctx_, "k", "n2").has_value());
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM expected_writes"), "0");

  // An expired note is still honoured.
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "old", "n", 3, digest, base::Time{}).has_value());
  EXPECT_TRUE(*store_->MatchExpectedWrite(ctx_, "old", 3, digest));
}

TEST_F(NodeMappingTest, MovedNotesGoWithTheEntryAndWhatIsBelowIt) {
  const std::string digest(64, 'e');
  const auto day = base::Now() + std::chrono::hours(24);
  for (auto [key, node] : std::vector<std::pair<std::string, std::string>>{
           {"d", "n1"}, {"d/f", "n2"}, {"d/e/g", "n3"}, {"d2", "n4"}, {"x/f", "old"}}) {
    ASSERT_TRUE(store_->ExpectedWrite(ctx_, key, node, 1, digest, day));
  }
  // The prefix "d" becomes "x" at every depth, so "d/e/g" turns into "x/e/g". "d/f" lands on the
  // occupied "x/f", where n2 must replace "old".
  ASSERT_TRUE(store_->MoveExpectedWrites(ctx_, "d", "x"));
  // The sibling "d2" stays; the note already at "x/f" gives way to the one moved there.
  EXPECT_EQ(Raw().One("SELECT group_concat(path_key || '=' || node_id, ',') FROM "
                      "(SELECT * FROM expected_writes ORDER BY path_key)"),
            "d2=n4,x=n1,x/e/g=n3,x/f=n2");
}

TEST_F(NodeMappingTest, PendingPathFollowsUnfinishedOperationsAndTransfers) {
  // The single check and the list read once per scan must agree at every step.
  auto pending = [&] {
    // The two arguments serve different tables: operations are matched by the path relative to the
    // root, transfers by the full local path.
    bool one = *store_->HasPendingPath(ctx_, "docs/a.txt", "/root/docs/a.txt");
    PendingPaths all = *store_->AllPendingPaths(ctx_);
    bool listed = std::ranges::count(all.operations, "docs/a.txt") > 0 ||
                  std::ranges::count(all.transfers, "/root/docs/a.txt") > 0;
    EXPECT_EQ(listed, one);
    return one;
  };
  EXPECT_FALSE(pending());
  for (const char* verdict : {"conflict", "rejected", "attention", "succeeded"}) {
    std::string id = std::string("op-") + verdict;
    Operation op{id, id, "update_node", "n", "docs/a.txt", 0, "", "{}", "", "", ""};
    ASSERT_TRUE(store_->Enqueue(ctx_, op).has_value());
    EXPECT_TRUE(pending()) << verdict << " while pending";
    // Only an unanswered move names its node as moving.
    EXPECT_EQ(store_->AllPendingPaths(ctx_)->moved_nodes, std::vector<std::string>{"n"});
    // An answer other than "succeeded" keeps the path pending, yet any of the four empties
    // moved_nodes: the path and the moving node are released at different times.
    ASSERT_TRUE(store_->CompleteOperation(ctx_, id, verdict, "{}").has_value());
    EXPECT_EQ(pending(), std::string(verdict) != "succeeded") << verdict;
    EXPECT_TRUE(store_->AllPendingPaths(ctx_)->moved_nodes.empty());
    if (std::string(verdict) != "succeeded") {
      // Settles the operation directly in the table. Left unfinished, it would keep the path
      // pending and the final "succeeded" round could not see it released.
      Raw().Exec("UPDATE operations SET status='succeeded'");
    }
  }
  // Paths compare exactly, not by key.
  Operation other_case{"o2", "o2", "k", "n", "Docs/a.txt", 0, "", "{}", "", "", ""};
  // This operation stays unfinished for the rest of the test, so the transfer checks below also
  // rely on its path not matching.
  ASSERT_TRUE(store_->Enqueue(ctx_, other_case).has_value());
  EXPECT_FALSE(pending());

  Transfer upload{"t", "o", "upload", "/root/docs/a.txt", "", "", "", "", 5, 0, ""};
  ASSERT_TRUE(store_->QueueTransfer(ctx_, upload).has_value());
  // One transfer is taken through the statuses in turn. "done" comes last and releases the path;
  // "attention" still holds it, as it does for operations.
  for (const char* status : {"pending", "running", "attention", "done"}) {
    ASSERT_TRUE(store_->UpdateTransfer(ctx_, "t", "", status, 0).has_value());
    EXPECT_EQ(pending(), std::string(status) != "done") << status;
  }
}

}  // namespace
}  // namespace tarnwell::localdb
