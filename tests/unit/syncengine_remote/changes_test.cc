// The change feed: checking, storing, applying and acknowledging pages, and what each event does.
#include "syncengine/changes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "base/timefmt.h"
#include "sync_fixture.h"
#include "syncengine/fingerprint.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// After the bootstrap: docs/a.txt and b.txt mapped at baseline 10, change cursor "c10".
class ChangesTest : public SyncTest {
 public:
  // The server tree has to be complete before Bootstrap, which maps it. Downloads and
  // acknowledgements are cleared afterwards, so the tests see only what the feed causes. The
  // snapshot list is not cleared, which is why a single rebuild shows up as two entries.
  void SetUp() override {
    SyncTest::SetUp();
    server.baseline = 10;
    server.AddDirectory("docs", "root", "docs");
    server.AddFile("a", "docs", "a.txt", "alpha");
    server.AddFile("b", "root", "b.txt", "bravo");
    Bootstrap();
    server.downloads.clear();
    server.acknowledgements.clear();
  }

  // The node as the server now describes it, changed by `edit`.
  remote::SyncNode Changed(const std::string& id,
                           const std::function<void(remote::SyncNode&)>& edit) {
    // The edit goes into the server's own record, so a later snapshot agrees with the event built
    // from the returned copy.
    edit(server.nodes[id]);
    return server.nodes[id];
  }
  // Keeps the node's parent, name and trash state and gives it new bytes. The node is copied
  // first, so the arguments do not refer to the record that AddFile updates.
  void NewVersion(const std::string& id, const std::string& bytes) {
    remote::SyncNode node = server.nodes[id];
    server.AddFile(id, node.ParentID, node.Name, bytes, node.TrashState);
  }
  // Queues a single page with no further page announced. Tests about cursors or several pages
  // build their own with Page.
  void Feed(std::vector<remote::SyncEvent> events) {
    server.change_pages.push_back(Page(std::move(events), "c-next"));
  }
  base::Status Changes() { return engine.changes(ctx); }
  // Returns -1 when the store cannot be read, so that a failed read never passes for "nothing
  // pending".
  int64_t PendingCount() {
    auto pending = store->PendingEvents(ctx, 100);
    EXPECT_TRUE(pending.has_value());
    return pending ? static_cast<int64_t>(pending->size()) : -1;
  }
};

struct RefusedPageCase {
  const char* name;
  remote::SyncEvent event;
  std::string error;
};

class RefusedPageTest : public ChangesTest,
                        public ::testing::WithParamInterface<RefusedPageCase> {};

TEST_P(RefusedPageTest, StoresNothingAndAsksForAnUpgrade) {
  remote::SyncNode renamed = Changed("b", [](auto& n) { n.Name = "renamed.txt"; });
  // The valid rename at 11 stands ahead of the refused event at 12. Storing events one by one
  // while checking them would leave the rename behind, so b.txt in its place and nothing pending
  // show that the whole page is checked first.
  Feed({NodeEvent(11, "node.updated", renamed), GetParam().event});

  auto done = Changes();

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), GetParam().error);
  EXPECT_EQ(State().Status, "client_upgrade_required");
  // Sequence and cursor stay where the bootstrap left them, so reading on from "c10" starts at the
  // refused page again.
  EXPECT_EQ(State().ReceivedSequence, 10);
  EXPECT_EQ(State().ChangeCursor, "c10");
  EXPECT_EQ(PendingCount(), 0);
  EXPECT_TRUE(Exists("b.txt"));
  EXPECT_THAT(server.acknowledgements, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPageTest,
    ::testing::Values(RefusedPageCase{"UnknownType", SyncTest::RawEvent(12, "node.frobbed", "{}"),
                                      "unsupported event type node.frobbed at sequence 12"},
                      RefusedPageCase{"PayloadVersion2",
                                      SyncTest::RawEvent(12, "node.updated", "{}", 2),
                                      "unsupported payload version 2 at sequence 12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChangesTest, ExpiredCursorRebuildsInTheSameCall) {
  server.change_pages.push_back(base::Fail(APIFailure(410, "CURSOR_EXPIRED")));
  // Renamed without any event, so only a new snapshot can bring this name to the local tree.
  server.nodes["b"].Name = "moved-while-away.txt";
  ASSERT_TRUE(Changes().has_value());
  // One snapshot from the bootstrap in SetUp, one from the rebuild.
  EXPECT_THAT(server.snapshot_ids, SizeIs(2));
  EXPECT_EQ(State().Status, "online");
  EXPECT_THAT(Tree(), ElementsAre("docs/", "docs/a.txt", "moved-while-away.txt"));
}

TEST_F(ChangesTest, OtherFeedFailuresAreWrapped) {
  server.change_pages.push_back(base::Fail(APIFailure(500, "INTERNAL")));
  auto done = Changes();
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(), StartsWith("read remote changes: remote INTERNAL"));
  // A failing server is no reason to leave the online state; unlike an expired cursor it triggers
  // no rebuild either.
  EXPECT_EQ(State().Status, "online");
}

TEST_F(ChangesTest, PagesAreStoredAppliedAndAcknowledgedInTurn) {
  remote::SyncNode renamed = Changed("b", [](auto& n) { n.Name = "b2.txt"; });
  server.change_pages.push_back(Page({NodeEvent(11, "node.updated", renamed)}, "c11", true));
  // This event changes nothing in the local tree, but its sequence still has to be applied and
  // acknowledged.
  server.change_pages.push_back(
      Page({RawEvent(12, "conflict.created", R"({"conflict_id":"x"})")}, "c12"));
  ASSERT_TRUE(Changes().has_value());
  // The second request carries the cursor the first page returned, and each page is acknowledged
  // at its last sequence before the call ends.
  EXPECT_THAT(server.change_cursors, ElementsAre("c10", "c11"));
  EXPECT_THAT(server.acknowledgements, ElementsAre(std::make_pair(int64_t{11}, std::string()),
                                                   std::make_pair(int64_t{12}, std::string())));
  EXPECT_EQ(State().AppliedSequence, 12);
  EXPECT_EQ(State().ChangeCursor, "c12");
}

TEST_F(ChangesTest, PaginationThatDoesNotAdvanceFailsAfterApplyingThePage) {
  remote::SyncNode renamed = Changed("b", [](auto& n) { n.Name = "b2.txt"; });
  // Announces another page but returns the cursor it was requested with. Following it would fetch
  // the same page over and over.
  server.change_pages.push_back(Page({NodeEvent(11, "node.updated", renamed)}, "c10", true));
  auto done = Changes();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "change pagination did not advance");
  // The error comes only after the page's own events took effect, so the rename is applied and
  // acknowledged and is not lost with the failure.
  EXPECT_EQ(State().AppliedSequence, 11);
  EXPECT_THAT(server.acknowledgements, ElementsAre(std::make_pair(int64_t{11}, std::string())));
  EXPECT_TRUE(Exists("b2.txt"));
}

TEST_F(ChangesTest, PageBudgetEndsALongCatchUp) {
  // Page i returns cursor "c" + (10 + i), so the pages run from "c11" to "c111". With 100 pages
  // allowed per call the last one taken is page 100, which leaves the cursor at "c110" and one
  // page in the queue. Even an empty page is acknowledged.
  for (int i = 1; i <= 101; ++i)
    server.change_pages.push_back(Page({}, "c" + std::to_string(10 + i), true));
  auto done = Changes();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "change page budget exhausted; retry next cycle");
  EXPECT_THAT(server.acknowledgements, SizeIs(100));
  EXPECT_EQ(State().ChangeCursor, "c110");
}

TEST_F(ChangesTest, RenameMovesTheFileWithoutADownload) {
  // Only the case changes, so both names have the same path key; the file must not be taken for a
  // different entry that blocks its own new name.
  Feed({NodeEvent(11, "node.updated", Changed("b", [](auto& n) { n.Name = "B.txt"; }))});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_THAT(Tree(), ElementsAre("B.txt", "docs/", "docs/a.txt"));
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_EQ(Mapping("b")->Path, "B.txt");
  EXPECT_EQ(Mapping("b")->LastEventSequence, 11);
}

// A renamed file is taken over unread only when untouched since mapped; an edit of the same
// size (a new time) is read, found to be neither version, and kept.
// Only the name changed on the server: the edit moves with the file and stays as the user left
// it, for the scan to upload; the mapping keeps the server's content and the old local facts.
TEST_F(ChangesTest, RenameOfAFileEditedInPlaceKeepsTheEdit) {
  Write("b.txt", "BRAVO");
  // An edit made within the clock tick of the download could keep its time: set one apart.
  SetModifiedSeconds("b.txt", Mapping("b")->ModifiedNS / 1000000000 + 1);
  const int64_t mapped_time = Mapping("b")->ModifiedNS;
  Feed({NodeEvent(11, "node.updated", Changed("b", [](auto& n) { n.Name = "c.txt"; }))});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_EQ(Read("c.txt"), "BRAVO");
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_EQ(Mapping("b")->Path, "c.txt");
  EXPECT_EQ(Mapping("b")->SHA256, server.nodes["b"].SHA256);
  EXPECT_EQ(Mapping("b")->ModifiedNS, mapped_time);
}

// This device sent a new version of b.txt from its place, then the user deleted the file
// there, once plainly and once after an editor's save had renamed the mapped file to a backup
// name first (so the mapping's file identity is the backup's). The version's event is the
// device's own content: it neither brings the deleted file back nor lands on the backup; the
// mapping keeps no local facts, so the scan reports the deletion.
TEST_F(ChangesTest, OwnNewVersionOfAFileDeletedSinceStaysDeleted) {
  struct Case {
    const char* id;
    std::string path;
    bool backup;
    int64_t sequence;
  };
  for (const Case& c : {Case{"b", "b.txt", false, 11}, Case{"a", "docs/a.txt", true, 12}}) {
    SCOPED_TRACE(c.backup ? "saved with a backup first" : "edited in place");
    const std::string before = Read(c.path);
    if (c.backup) {
      ASSERT_EQ(::rename(Abs(c.path).c_str(), Abs(c.path + "~").c_str()), 0);
    }
    Write(c.path, "version two");
    RecordSentVersion(c.path, c.id, Mapping(c.id)->VersionID, "version two");
    ASSERT_TRUE(platform::RemoveFile(Abs(c.path)));
    NewVersion(c.id, "version two");
    server.downloads.clear();

    Feed({NodeEvent(c.sequence, "version.created", server.nodes[c.id])});
    ASSERT_TRUE(Changes().has_value());

    EXPECT_FALSE(Exists(c.path));
    if (c.backup) {
      EXPECT_EQ(Read(c.path + "~"), before);
    }
    EXPECT_THAT(RecoveryCopies(), IsEmpty());
    EXPECT_THAT(RecoveryCopies("docs"), IsEmpty());
    EXPECT_THAT(server.downloads, IsEmpty());
    ASSERT_TRUE(Mapping(c.id).has_value());
    EXPECT_EQ(Mapping(c.id)->SHA256, base::Sha256Hex("version two"));
    EXPECT_EQ(Mapping(c.id)->FileIdentity, "");
  }
}

// An editor saved b.txt with a backup (the mapped file renamed to b.txt~, a new file at b.txt),
// and the scan queued the new file's content as the node's next version. The server then
// renamed the node: the node goes on as the file at its place, which the queued upload sends,
// and moves with the rename; the backup stays where it is, a new file of its own.
TEST_F(ChangesTest, RenameAfterASaveWithBackupMovesTheFileQueuedAsTheNodesVersion) {
  ASSERT_EQ(::rename(Abs("b.txt").c_str(), Abs("b.txt~").c_str()), 0);
  Write("b.txt", "bravo two");
  RecordSentVersion("b.txt", "b", Mapping("b")->VersionID, "bravo two", "pending");
  Feed({NodeEvent(11, "node.updated", Changed("b", [](auto& n) { n.Name = "c.txt"; }))});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_THAT(Tree(), ElementsAre("b.txt~", "c.txt", "docs/", "docs/a.txt"));
  EXPECT_EQ(Read("c.txt"), "bravo two");
  EXPECT_EQ(Read("b.txt~"), "bravo");
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_EQ(Mapping("b")->Path, "c.txt");
}

TEST_F(ChangesTest, DirectoryMoveCarriesItsContents) {
  remote::SyncNode moved = Changed("docs", [](auto& n) { n.Name = "papers"; });
  Feed({NodeEvent(11, "node.updated", moved)});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_THAT(Tree(), ElementsAre("b.txt", "papers/", "papers/a.txt"));
  // The child has no event of its own; its mapping has to follow the directory's new path.
  EXPECT_EQ(Mapping("a")->Path, "papers/a.txt");
  EXPECT_THAT(server.downloads, IsEmpty());
}

TEST_F(ChangesTest, NewVersionReplacesAnUnchangedFile) {
  NewVersion("a", "alpha two");
  Feed({NodeEvent(11, "version.created", server.nodes["a"])});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(Read("docs/a.txt"), "alpha two");
  // The file still held the mapped content, so it is replaced without a copy being set aside.
  EXPECT_THAT(RecoveryCopies("docs"), IsEmpty());
  EXPECT_EQ(Mapping("a")->SHA256, server.nodes["a"].SHA256);
}

TEST_F(ChangesTest, FileEditedAfterItWasMappedSurvivesEveryRemoteChange) {
  struct Case {
    const char* name;
    // Called only when the case's page is built. It changes the server's node at that moment,
    // after a.txt has been mapped again and edited, and returns the event for the given sequence.
    std::function<remote::SyncEvent(ChangesTest&, int64_t)> event;
    // True when the server's version takes the path and the node stays mapped; false when the node
    // leaves the scope, so that path and mapping are both gone. The user's edit survives as a
    // recovery copy either way.
    bool remote_copy_at_path;
  };
  const std::vector<Case> cases = {
      {"NewVersion",
       [](ChangesTest& t, int64_t seq) {
         t.NewVersion("a", "server " + std::to_string(seq));
         return SyncTest::NodeEvent(seq, "version.created", t.server.nodes["a"]);
       },
       true},
      {"Trashed",
       [](ChangesTest& t, int64_t seq) {
         return SyncTest::NodeEvent(seq, "node.trashed",
                                    t.Changed("a", [](auto& n) { n.TrashState = "trashed"; }));
       },
       false},
      {"Purged",
       [](ChangesTest&, int64_t seq) {
         return SyncTest::RawEvent(seq, "node.purged", R"({"node_id":"a"})");
       },
       false},
      {"MovedOutOfScope",
       [](ChangesTest& t, int64_t seq) {
         // No node called "elsewhere" was added, so the new parent lies outside the synced tree.
         return SyncTest::NodeEvent(seq, "node.updated",
                                    t.Changed("a", [](auto& n) { n.ParentID = "elsewhere"; }));
       },
       false},
  };
  // Each case uses two sequences, one to map the file again and one for its event: 11 and 12 for
  // the first, 17 and 18 for the last. Reusing a number would make the event stale, and it would
  // be ignored.
  int64_t seq = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-map a.txt as the server has it, then the user edits it before the event arrives.
    server.AddFile("a", "docs", "a.txt", "alpha");
    server.nodes["a"].LastEventSequence = ++seq;
    server.change_pages.push_back(Page({NodeEvent(seq, "node.restored", server.nodes["a"])}, "c"));
    // Copies left by the previous case would break the count of exactly one below.
    for (const auto& copy : RecoveryCopies("docs"))
      std::filesystem::remove_all(Abs("docs/" + copy));
    // NewVersion leaves the server's text at this path. With it removed, the restore event has to
    // download "alpha" again.
    if (Exists("docs/a.txt")) std::filesystem::remove(Abs("docs/a.txt"));
    ASSERT_TRUE(Changes().has_value());
    // Confirms the starting point; without it a failed restore would look like a fault in the
    // event under test.
    ASSERT_EQ(Read("docs/a.txt"), "alpha");
    Write("docs/a.txt", std::string("edited by the user before ") + c.name);

    server.change_pages.push_back(Page({c.event(*this, ++seq)}, "c"));
    auto done = Changes();
    ASSERT_TRUE(done.has_value()) << done.error().Text();

    auto copies = RecoveryCopies("docs");
    ASSERT_THAT(copies, SizeIs(1));
    // The copy must hold the user's bytes, not the mapped "alpha" or the server's new text.
    EXPECT_EQ(Read("docs/" + copies[0]), std::string("edited by the user before ") + c.name);
    EXPECT_EQ(Exists("docs/a.txt"), c.remote_copy_at_path);
    EXPECT_EQ(Mapping("a").has_value(), c.remote_copy_at_path);
    // The warning says that local content has been kept at the path that follows, which is the
    // absolute path of the copy.
    EXPECT_EQ(Setting("sync_warning"), "本地内容已保留在 " + Abs("docs/" + copies[0]));
  }
}

// The user moved b.txt (to b.txt~, or into docs). A new version's download was to replace it
// there, and a stop came after the entry was set aside for it, before the mapping was saved:
// with the download in place (of the event's content, or of newer content the server had by
// then), or before it. Met again, the event finds the moved file where the download was
// announced: the entry set aside, still the mapped content (a version the server keeps), goes
// without a copy, and the server's content is where the user put the file; it never comes back
// at the old place.
TEST_F(ChangesTest, EntrySetAsideForAnOwnDownloadAStopInterruptedGoesWithoutACopy) {
  struct Case {
    const char* moved_to;
    bool placed;
    bool newer;  // the server had newer content than the event names
  };
  int64_t sequence = 10;
  for (const Case& c :
       {Case{"b.txt~", true, false}, Case{"b.txt~", false, false}, Case{"docs/b.txt", true, false},
        Case{"docs/b.txt", false, false}, Case{"docs/b.txt", true, true}}) {
    SCOPED_TRACE(std::string(c.moved_to) + (c.placed ? ", download placed" : ", before it") +
                 (c.newer ? ", newer" : ""));
    ASSERT_EQ(::rename(Abs("b.txt").c_str(), Abs(c.moved_to).c_str()), 0);
    const std::string folder = parentPath(c.moved_to);
    const std::string aside = (folder.empty() ? "" : folder + "/") + kRenamePrefix + "x";
    ASSERT_EQ(::rename(Abs(c.moved_to).c_str(), Abs(aside).c_str()), 0);
    const std::string named = "version " + std::to_string(sequence);
    NewVersion("b", named);
    remote::SyncNode event_node = server.nodes["b"];
    const std::string next = c.newer ? named + ", newer" : named;
    if (c.newer) NewVersion("b", next);
    ASSERT_TRUE(store->ExpectedWrite(ctx, Key(c.moved_to), "b", next.size(), base::Sha256Hex(next),
                                     base::Now() + kExpectedWriteLifetime));
    if (c.placed) Write(c.moved_to, next);
    server.downloads.clear();

    event_node.LastEventSequence = ++sequence;
    Feed({NodeEvent(sequence, "version.created", event_node)});
    auto done = Changes();
    ASSERT_TRUE(done.has_value()) << done.error().Text();

    std::vector<std::string> tree = {c.moved_to, "docs/", "docs/a.txt"};
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(Tree(), tree);
    EXPECT_EQ(Read(c.moved_to), next);
    EXPECT_EQ(server.downloads.empty(), c.placed && !c.newer);
    ASSERT_TRUE(Mapping("b").has_value());
    EXPECT_EQ(Mapping("b")->Path, "b.txt");  // the scan sends the move

    // Back as it was for the next case.
    ASSERT_EQ(::rename(Abs(c.moved_to).c_str(), Abs("b.txt").c_str()), 0);
    localdb::Node b = *Mapping("b");
    b.FileIdentity = fileIdentity(Abs("b.txt")).value();
    b.ModifiedNS = Info("b.txt").modified_ns;
    ASSERT_TRUE(store->UpsertNode(ctx, b));
  }
}

// This device sent new.txt as a new file; before its word came back the web moved the node into
// docs under another name. Its event finds the file sent still where it was: the server says
// (by the upload's session) that it completed into exactly this node, so the file moves to the
// node's place instead of the node being fetched beside it and the file sent again. A file with
// the same content whose session completed into another node (an editor's backup, say) is not
// taken for it: that node is fetched.
TEST_F(ChangesTest, OwnNewFileTheServerMovedIntoAnotherFolderFollowsIt) {
  struct Case {
    const char* id;
    bool completed_into_it;
  };
  int64_t sequence = 10;
  for (const Case& c : {Case{"n", true}, Case{"m", false}}) {
    SCOPED_TRACE(c.completed_into_it ? "completed into the node" : "into another node");
    const std::string content = std::string("sent as ") + c.id;
    Write("new.txt", content);
    const std::string identity = fileIdentity(Abs("new.txt")).value();
    const std::string transfer = RecordSentVersion("new.txt", "root", "", content);
    remote::UploadSession session;
    session.ID = "s-" + transfer;
    session.Status = "completed";
    session.CompletedNodeID = c.completed_into_it ? c.id : "other";
    server.upload_sessions[session.ID] = session;
    server.AddFile(c.id, "docs", std::string("moved-") + c.id + ".txt", content);
    server.downloads.clear();

    Feed({NodeEvent(++sequence, "node.created", server.nodes[c.id])});
    ASSERT_TRUE(Changes().has_value());

    ASSERT_TRUE(Mapping(c.id).has_value());
    EXPECT_EQ(Read(Mapping(c.id)->Path), content);
    if (c.completed_into_it) {
      EXPECT_FALSE(Exists("new.txt"));
      EXPECT_THAT(server.downloads, IsEmpty());
      EXPECT_EQ(Mapping(c.id)->FileIdentity, identity);
    } else {
      EXPECT_EQ(Read("new.txt"), content);
      EXPECT_THAT(server.downloads, ElementsAre(c.id));
      ASSERT_TRUE(platform::RemoveFile(Abs("new.txt")));
    }
  }
}

// This device sent a new version of b.txt; then the user renamed the file by letter case only
// and saved it with a backup (B.TXT renamed to B.TXT~, a new B.TXT written). The version's event
// is this device's own content, sent from another spelling of the same place: the new B.TXT is
// an edit on top of it, not a conflict, and stays for the scan to send.
TEST_F(ChangesTest, EditOnTopOfAnOwnVersionSentUnderAnotherSpellingIsKept) {
  std::ofstream(Abs("b.txt"), std::ios::trunc) << "version two";
  RecordSentVersion("b.txt", "b", Mapping("b")->VersionID, "version two");
  ASSERT_EQ(::rename(Abs("b.txt").c_str(), Abs("B.TXT").c_str()), 0);
  ASSERT_EQ(::rename(Abs("B.TXT").c_str(), Abs("B.TXT~").c_str()), 0);
  Write("B.TXT", "version three");
  NewVersion("b", "version two");
  server.downloads.clear();

  Feed({NodeEvent(11, "version.created", server.nodes["b"])});
  ASSERT_TRUE(Changes().has_value());

  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_EQ(Read("B.TXT"), "version three");
  EXPECT_EQ(Read("B.TXT~"), "version two");
  EXPECT_THAT(server.downloads, IsEmpty());
}

// A note of an earlier download of the node (older content, kept after that download was
// mapped) is no proof that a file holding that content is this engine's download of the node
// now. Taken for it, the mapping would record the old content as the server's, and the device
// would keep it for good while every other copy moves on.
TEST_F(ChangesTest, AnOlderDownloadNoteDoesNotMakeAFileTheNodesOwnDownload) {
  const base::Time now = base::Now();
  ASSERT_TRUE(store->ExpectedWrite(ctx, Key("old.txt"), "b", 3, base::Sha256Hex("old"),
                                   now + kExpectedWriteLifetime - std::chrono::minutes(5)));
  ASSERT_TRUE(store->ExpectedWrite(ctx, Key("b.txt"), "b", 5, base::Sha256Hex("three"),
                                   now + kExpectedWriteLifetime));
  ASSERT_TRUE(platform::RemoveFile(Abs("b.txt")));
  Write("elsewhere.txt", "old");
  NewVersion("b", "three");
  server.downloads.clear();

  Feed({NodeEvent(11, "version.created", server.nodes["b"])});
  ASSERT_TRUE(Changes().has_value());

  EXPECT_EQ(Mapping("b")->SHA256, base::Sha256Hex("three"));
  EXPECT_EQ(Read("b.txt"), "three");
  EXPECT_EQ(Read("elsewhere.txt"), "old");
}

// The same node mapped here, with the note of the download it was mapped from still kept: a
// later download fetched newer content than its event, and the user moved the file before a stop
// let its mapping be saved. The note of the mapped content names nothing new, so the newer
// download is still found where the user put it instead of being fetched a second time.
TEST_F(ChangesTest, AMappedDownloadsOwnNoteDoesNotHideTheNewerDownloadTheUserMoved) {
  const base::Time now = base::Now();
  ASSERT_TRUE(store->ExpectedWrite(ctx, Key("b.txt"), "b", 5, base::Sha256Hex("bravo"),
                                   now + kExpectedWriteLifetime));
  ASSERT_TRUE(store->ExpectedWrite(ctx, Key("b.txt"), "b", 5, base::Sha256Hex("newer"),
                                   now + kExpectedWriteLifetime));
  ASSERT_TRUE(store->ExpectedWrite(ctx, Key("kept.txt"), "b", 5, base::Sha256Hex("bravo"),
                                   now + kExpectedWriteLifetime));
  ASSERT_TRUE(platform::RemoveFile(Abs("b.txt")));
  Write("moved.txt", "newer");
  NewVersion("b", "two");
  server.downloads.clear();

  Feed({NodeEvent(11, "version.created", server.nodes["b"])});
  ASSERT_TRUE(Changes().has_value());

  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_EQ(Read("moved.txt"), "newer");
  EXPECT_EQ(Mapping("b")->SHA256, base::Sha256Hex("newer"));
  EXPECT_EQ(Mapping("b")->FileIdentity, fileIdentity(Abs("moved.txt")).value());
}

TEST_F(ChangesTest, UnchangedFilesLeavingTheScopeAreRemoved) {
  // Two ways out of the scope, the trash and a parent outside it. Neither file was edited, so both
  // are deleted without a recovery copy.
  Feed({NodeEvent(11, "node.trashed", Changed("b", [](auto& n) { n.TrashState = "trashed"; })),
        NodeEvent(12, "node.updated", Changed("a", [](auto& n) { n.ParentID = "outside"; }))});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_THAT(Tree(), ElementsAre("docs/"));
  // The empty path is the mapping of the sync root itself.
  EXPECT_THAT(MappedPaths(), ElementsAre("", "docs"));
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
}

TEST_F(ChangesTest, StaleEventsAreIgnored) {
  server.nodes["b"].Name = "b-later.txt";
  server.nodes["b"].LastEventSequence = 12;
  // The expired cursor serves as a way to force a rebuild, which maps b with the sequence set on
  // the server's node above.
  server.change_pages.push_back(base::Fail(APIFailure(410, "CURSOR_EXPIRED")));
  ASSERT_TRUE(Changes().has_value());  // rebuilt: b is mapped with sequence 12
  ASSERT_EQ(Mapping("b")->LastEventSequence, 12);
  remote::SyncNode old = server.nodes["b"];
  old.Name = "b-earlier.txt";
  // One event older than the mapping and one of the same age. The second must be ignored too,
  // because a mapping at 12 already includes what event 12 did.
  Feed({NodeEvent(11, "node.updated", old), NodeEvent(12, "node.updated", old)});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_TRUE(Exists("b-later.txt"));
  EXPECT_FALSE(Exists("b-earlier.txt"));
  // Ignored events still count as applied, otherwise the feed would stop at them.
  EXPECT_EQ(State().AppliedSequence, 12);
}

// A directory just made on the server holds nothing yet: what goes into it comes as events of
// its own. One that enters the scope any other way (moved in, restored) brings content that has
// no events here, and asks for a rebuild.
TEST_F(ChangesTest, NewDirectoryIsCreatedAndAsksForARebuildOnlyWhenItBringsContent) {
  int64_t sequence = 11;
  for (const char* type : {"node.created", "node.updated", "node.restored"}) {
    SCOPED_TRACE(type);
    const std::string id = std::string("n-") + type;
    server.AddDirectory(id, "root", std::string("New folder ") + type);
    // The status is put back to "online" in each round, because a round that asks for a rebuild
    // would leave its status to the next one.
    localdb::State state = State();
    state.Status = "online";
    ASSERT_TRUE(store->SetState(ctx, state));
    Feed({NodeEvent(sequence++, type, server.nodes[id])});
    ASSERT_TRUE(Changes().has_value());
    EXPECT_TRUE(Exists(std::string("New folder ") + type));
    EXPECT_EQ(Mapping(id)->Path, std::string("New folder ") + type);
    // The directory is created and mapped in all three rounds; only the status tells whether a
    // rebuild is wanted.
    EXPECT_EQ(State().Status, std::string(type) == "node.created" ? "online" : "rebuild_required");
  }
}

TEST_F(ChangesTest, CycleRebuildsForANewDirectoryBeforeItsLocalWork) {
  server.AddDirectory("n", "root", "New folder");
  server.AddFile("n1", "n", "inside.txt", "inside");
  // Only the directory gets an event. inside.txt has none, so it can arrive only through the
  // rebuild's snapshot.
  Feed({NodeEvent(11, "node.updated", server.nodes["n"])});
  // A full cycle rather than a bare changes() call: the latter only records that a rebuild is
  // needed, the cycle carries it out.
  ASSERT_TRUE(engine.RunOnce(ctx).has_value());
  EXPECT_THAT(server.snapshot_ids, SizeIs(2));
  EXPECT_EQ(State().Status, "online");
  EXPECT_EQ(Read("New folder/inside.txt"), "inside");
}

TEST_F(ChangesTest, NewFileIsDownloadedAndMapped) {
  server.AddFile("n", "docs", "new.txt", "fresh");
  Feed({NodeEvent(11, "node.created", server.nodes["n"])});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(Read("docs/new.txt"), "fresh");
  EXPECT_EQ(Mapping("n")->LastEventSequence, 11);
  // A file that enters the scope brings nothing beneath it, so no rebuild is requested.
  EXPECT_EQ(State().Status, "online");
}

TEST_F(ChangesTest, FileGoneBeforeItsDownloadLosesItsMapping) {
  NewVersion("b", "newer");
  // The node stays listed but its bytes are gone, as when a file is deleted between the event and
  // the download.
  server.content.erase("b");
  Feed({NodeEvent(11, "version.created", server.nodes["b"])});
  ASSERT_TRUE(Changes().has_value());
  // The outdated "bravo" goes together with the mapping, and the event still counts as applied, so
  // the feed is not held up by a file that no longer exists.
  EXPECT_FALSE(Exists("b.txt"));
  EXPECT_FALSE(Mapping("b").has_value());
  EXPECT_EQ(State().AppliedSequence, 11);
}

struct RootFateCase {
  const char* name;
  // Takes the fixture because two of the cases change the root node on the server before they
  // build their event.
  std::function<remote::SyncEvent(ChangesTest&)> event;
  // The first half of the warning; the test appends the part that is the same for every case.
  std::string reason;
};

class RootFateTest : public ChangesTest, public ::testing::WithParamInterface<RootFateCase> {};

TEST_P(RootFateTest, StopsTheScopeWithoutRemovingAnythingLocal) {
  Feed({GetParam().event(*this)});
  // Losing the remote root is an outcome, not an error: the call succeeds and the status carries
  // the news.
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(State().Status, "scope_selection_required");
  // The common ending says that local content has been kept and asks the user to select a sync
  // directory again.
  EXPECT_EQ(Setting("sync_warning"), GetParam().reason + "；本地内容已保留，请重新选择同步目录");
  // The event is applied and acknowledged, unlike a revocation of this device, which stays
  // pending.
  EXPECT_EQ(State().AppliedSequence, 11);
  EXPECT_THAT(server.acknowledgements, ElementsAre(std::make_pair(int64_t{11}, std::string())));
  EXPECT_THAT(Tree(), ElementsAre("b.txt", "docs/", "docs/a.txt"));
  // The root, docs, a.txt and b.txt: the mappings stay along with the files.
  EXPECT_THAT(MappedPaths(), SizeIs(4));
  // The cycle ends before any local work.
  ASSERT_TRUE(engine.RunOnce(ctx).has_value());
  EXPECT_THAT(Tree(), ElementsAre("b.txt", "docs/", "docs/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootFateTest,
    ::testing::Values(RootFateCase{"Purged",
                                   [](ChangesTest&) {
                                     return SyncTest::RawEvent(11, "node.purged",
                                                               R"({"node_id":"root"})");
                                   },
                                   "所选云端同步目录已被永久删除"},
                      RootFateCase{"Trashed",
                                   [](ChangesTest& t) {
                                     return SyncTest::NodeEvent(11, "node.trashed",
                                                                t.Changed("root", [](auto& n) {
                                                                  n.TrashState = "trashed";
                                                                }));
                                   },
                                   "所选云端同步目录已不可用"},
                      RootFateCase{"BecameAFile",
                                   [](ChangesTest& t) {
                                     // A root that is no longer a directory cannot hold a synced
                                     // tree, so it counts as unavailable just like a trashed one.
                                     return SyncTest::NodeEvent(
                                         11, "node.updated",
                                         t.Changed("root", [](auto& n) { n.Kind = "file"; }));
                                   },
                                   "所选云端同步目录已不可用"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChangesTest, RootRenameUpdatesItsDisplayName) {
  // The root is mapped at the empty path and has no local name to change, so its new name goes
  // into a setting.
  Feed({NodeEvent(11, "node.updated", Changed("root", [](auto& n) { n.Name = "Team"; }))});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(Setting("sync_remote_root_name"), "Team");
  EXPECT_EQ(Mapping("root")->LastEventSequence, 11);
  EXPECT_EQ(State().Status, "online");
}

TEST_F(ChangesTest, RevocationOfThisDeviceStopsSyncAndStaysUnapplied) {
  // The first revocation names another device and the second event has no effect here, so both
  // pass. Only the third names this device.
  Feed({RawEvent(11, "device.revoked", R"({"device_id":"someone-else"})"),
        RawEvent(12, "conflict.resolved", "{}"),
        RawEvent(13, "device.revoked", R"({"device_id":"device-1"})")});
  auto done = Changes();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "apply sync event 13 (event-13): this device has been revoked");
  EXPECT_EQ(State().Status, "reauth_required");
  // Events 11 and 12 were applied one at a time before 13 failed, so the applied sequence stops
  // just short of the revocation.
  EXPECT_EQ(State().AppliedSequence, 12);
  // A page is acknowledged only once all of it is applied, so not even 11 and 12 are reported.
  EXPECT_THAT(server.acknowledgements, IsEmpty());
  // Stopped: a cycle does nothing, not even contacting the server.
  int calls = server.calls;
  ASSERT_TRUE(engine.RunOnce(ctx).has_value());
  // The call counter has not moved, so the status alone ended the cycle before any request.
  EXPECT_EQ(server.calls, calls);
}

TEST_F(ChangesTest, RevocationNamingNoDeviceRevokesNobody) {
  // With an empty DeviceID a plain comparison would match the device_id missing from the payload,
  // "" against "", and revoke this device by mistake.
  engine.DeviceID = "";
  Feed({RawEvent(11, "device.revoked", "{}")});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(State().Status, "online");
  EXPECT_EQ(State().AppliedSequence, 11);
}

TEST_F(ChangesTest, EventsThatCannotBeAppliedHoldBackTheFeed) {
  struct Case {
    const char* name;
    remote::SyncEvent event;
    std::string error;
  };
  // The node a.txt placed under b, which is a mapped file: the parent is inside the scope but
  // cannot contain anything.
  remote::SyncNode under_file = server.nodes["a"];
  under_file.ParentID = "b";
  // A default node has no ID, so the payload decodes but names no node to apply it to.
  remote::SyncNode anonymous;
  const std::vector<Case> cases = {
      {"ParentIsAFile", NodeEvent(11, "node.updated", under_file),
       "apply sync event 11 (event-11): changed node parent inside sync scope is not a directory"},
      {"NoIdentity", NodeEvent(11, "node.updated", anonymous),
       "apply sync event 11 (event-11): node event has no identity"},
      {"BadPayload", RawEvent(11, "node.updated", "[1]"),
       "apply sync event 11 (event-11): decode node event payload: "},
      {"BadTombstone", RawEvent(11, "node.purged", "\"x\""),
       "apply sync event 11 (event-11): decode purge tombstone: "},
      {"BadRevocation", RawEvent(11, "device.revoked", "[]"),
       "apply sync event 11 (event-11): decode revocation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh fixture: the failed event stays stored and would be tried first in
    // the next case.
    TearDown();
    SetUp();
    Feed({c.event});
    auto first = Changes();
    ASSERT_FALSE(first.has_value());
    // Only the start is compared, because in the decoding cases the rest is the decoder's own
    // wording.
    EXPECT_THAT(first.error().Text(), StartsWith(c.error));
    EXPECT_EQ(State().AppliedSequence, 10);
    // Received is 11 and applied still 10. That gap is the mark of an event that was stored but
    // not yet carried out.
    EXPECT_EQ(State().ReceivedSequence, 11);
    // The stored event is tried again first, and fails again.
    auto again = engine.applyPending(ctx);
    // applyPending works from the store alone and fetches no page, so this failure comes from the
    // event stored earlier.
    ASSERT_FALSE(again.has_value());
    EXPECT_THAT(again.error().Text(), StartsWith(c.error));
    EXPECT_THAT(Tree(), ElementsAre("b.txt", "docs/", "docs/a.txt"));
  }
}

// Nodes this device cannot hold are left out of the local tree with their subtrees; the feed
// goes on past them, and the warning names the item so that it can be renamed in the cloud.
TEST_F(ChangesTest, NodesThisDeviceCannotHoldAreLeftOutAndTheFeedGoesOn) {
  // Valid as a name on its own. Two such levels make 120 + 1 + 120 = 241 units, one over the limit
  // for a relative path, so only the inner directory is refused.
  const std::string deep = std::string(120, 'd');
  struct Case {
    const char* name;
    std::function<void(ChangesTest&)> add;  // adds node "odd" to the server
    std::string named;                      // the path the warning names
  };
  const std::vector<Case> cases = {
      {"ReservedCharacter", [](ChangesTest& t) { t.server.AddDirectory("odd", "root", "a:b"); },
       "a:b"},
      {"ReservedDeviceName", [](ChangesTest& t) { t.server.AddFile("odd", "docs", "CON", "x"); },
       "docs/CON"},
      {"PathTooLong",
       [&deep](ChangesTest& t) {
         t.server.AddDirectory("deep", "root", deep);
         t.server.AddDirectory("odd", "deep", std::string(120, 'e'));
       },
       deep + "/" + std::string(120, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.add(*this);
    // A valid name below a refused parent. It has to be left out because of where it sits, not
    // because of what it is called.
    server.AddFile("odd-child", "odd", "inside.txt", "inside");
    // An ordinary file at the end of the page; its arrival shows that the feed got past the
    // refused nodes.
    server.AddFile("later", "docs", "later.txt", "later");
    std::vector<remote::SyncEvent> events;
    for (const char* id : {"deep", "odd", "odd-child", "later"}) {
      // "deep" exists only in the PathTooLong case. The list runs from parent to child, so a
      // parent's event comes before those of its children.
      if (!server.nodes.contains(id)) continue;
      // Numbers the events without gaps from 11: up to 13 in the first two cases and up to 14 in
      // the third.
      events.push_back(
          NodeEvent(11 + static_cast<int64_t>(events.size()), "node.created", server.nodes[id]));
    }
    Feed(events);
    auto done = Changes();
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    EXPECT_EQ(State().AppliedSequence, 10 + static_cast<int64_t>(events.size()));
    EXPECT_FALSE(Mapping("odd").has_value());
    EXPECT_FALSE(Mapping("odd-child").has_value());
    EXPECT_EQ(Read("docs/later.txt"), "later");
    // The warning says that a path which cannot be synced was skipped. It names the refused node
    // only, not the child left out along with it.
    EXPECT_EQ(Setting("sync_warning"), "已跳过无法同步的路径：" + c.named);
    // Neither the refused file nor the child is even fetched.
    EXPECT_THAT(server.downloads, ElementsAre("later"));
  }
}

TEST_F(ChangesTest, MappedNodeRenamedToANameNotAllowedLocallyLeavesAndComesBack) {
  Write("docs/a.txt", "edited here");  // kept aside when it leaves
  // "aux.txt" is a reserved device name and "docs?" holds a reserved character, so both renames
  // lead to names that cannot exist here.
  Feed({NodeEvent(11, "node.updated", Changed("b", [](auto& n) { n.Name = "aux.txt"; })),
        NodeEvent(12, "node.updated", Changed("docs", [](auto& n) { n.Name = "docs?"; }))});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(State().AppliedSequence, 12);
  // Only the root is left: a.txt lost its mapping together with its directory, without an event of
  // its own.
  EXPECT_THAT(MappedPaths(), ElementsAre(""));
  EXPECT_FALSE(Exists("b.txt"));
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));
  // The directory was set aside as one piece, so the edited file lies inside the copy under its
  // old name.
  EXPECT_EQ(Read(copies[0] + "/a.txt"), "edited here");
  // Two nodes were skipped, but only the later one is named.
  EXPECT_EQ(Setting("sync_warning"), "已跳过无法同步的路径：docs?");

  // Renamed to names this device can hold: the file is fetched again, the directory arrives
  // as any directory entering the scope, through a rebuild.
  Feed({NodeEvent(13, "node.updated", Changed("b", [](auto& n) { n.Name = "b.txt"; })),
        NodeEvent(14, "node.updated", Changed("docs", [](auto& n) { n.Name = "docs"; }))});
  // A full cycle, because the returning directory asks for a rebuild and changes() alone would
  // stop at the request.
  ASSERT_TRUE(engine.RunOnce(ctx).has_value());
  EXPECT_EQ(State().Status, "online");
  EXPECT_EQ(Read("b.txt"), "bravo");
  // The server's version is back at the path; the user's edit remains in the recovery copy only.
  EXPECT_EQ(Read("docs/a.txt"), "alpha");
  EXPECT_THAT(MappedPaths(), ElementsAre("", "b.txt", "docs", "docs/a.txt"));
  EXPECT_EQ(Setting("sync_skipped_remote"), "");  // the warning names the recovery copy now
  EXPECT_THAT(Setting("sync_warning"), StartsWith("本地内容已保留在 "));
}

TEST_F(ChangesTest, LeftOutNodeThatIsTrashedIsNoLongerNamed) {
  server.AddFile("odd", "root", "nul.txt", "x");
  Feed({NodeEvent(11, "node.created", server.nodes["odd"])});
  ASSERT_TRUE(Changes().has_value());
  EXPECT_EQ(Setting("sync_warning"), "已跳过无法同步的路径：nul.txt");
  // The node was never mapped, so there is nothing local to remove. The event still has to clear
  // the record of the skipped path, or the warning would stay for good.
  Feed({NodeEvent(12, "node.trashed", Changed("odd", [](auto& n) { n.TrashState = "trashed"; }))});
  ASSERT_TRUE(Changes().has_value());
  ASSERT_TRUE(engine.scan(ctx).has_value());  // the scan writes the warning of the cycle
  EXPECT_EQ(Setting("sync_warning"), "");
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
