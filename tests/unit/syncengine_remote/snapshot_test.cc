// Snapshot bootstrap: paging, resuming, expiry, the scope walk and the installation.
#include "syncengine/snapshot.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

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

class SnapshotTest : public SyncTest {
 public:
  // State() is read at the moment of the call, so a status, snapshot id or cursor stored just
  // before decides whether this run starts anew or resumes.
  base::Status Run() { return engine.snapshot(ctx, State()); }

  // Puts the file `from` in place of `to` as a save through a temporary file does: a new file
  // under the old name. (Windows renames onto no existing file, so the old one goes first; the
  // new one exists by then and cannot take its freed identity.)
  void ReplaceWith(const std::string& from, const std::string& to) {
    ASSERT_TRUE(platform::RemoveFile(Abs(to)));
    ASSERT_EQ(::rename(Abs(from).c_str(), Abs(to).c_str()), 0);
  }
};

TEST_F(SnapshotTest, BootstrapsANestedTreeOverSeveralPages) {
  // The baseline is the sequence the snapshot stands for; the three sequences, the cursor "c7" and
  // the acknowledgement checked below all come from this 7.
  server.baseline = 7;
  server.AddDirectory("a", "root", "Reports");
  server.AddFile("a1", "a", "summary.txt", "summary");
  server.AddDirectory("b", "a", "2024");
  server.AddFile("b1", "b", "q1.csv", "1,2,3");
  server.AddFile("c", "root", "top.txt", "");
  server.AddDirectory("t", "root", "Old", "trashed");
  server.AddFile("t1", "t", "kept-on-server.txt", "t");  // active below a trashed directory
  // Its parent id belongs to no node here, so a walk down from the root cannot reach it, although
  // the snapshot lists it.
  server.AddFile("orphan", "elsewhere", "orphan.txt", "o");
  server.AddFile("gone", "root", "trashed.txt", "g", "trashed");

  Bootstrap();

  // Tree marks directories with a slash and omits the sync root, while MappedPaths lists the root
  // as the empty path. That is why the second list is one entry longer.
  EXPECT_THAT(Tree(), ElementsAre("Reports/", "Reports/2024/", "Reports/2024/q1.csv",
                                  "Reports/summary.txt", "top.txt"));
  EXPECT_EQ(Read("Reports/2024/q1.csv"), "1,2,3");
  EXPECT_EQ(Read("Reports/summary.txt"), "summary");
  EXPECT_THAT(MappedPaths(), ElementsAre("", "Reports", "Reports/2024", "Reports/2024/q1.csv",
                                         "Reports/summary.txt", "top.txt"));
  auto q1 = Mapping("b1");
  ASSERT_TRUE(q1.has_value());
  EXPECT_EQ(q1->SHA256, server.nodes["b1"].SHA256);
  EXPECT_EQ(q1->VersionID, server.nodes["b1"].CurrentVersionID);
  // Modification time and file identity cannot come from the server; they show that the mapping
  // took its facts from the file written on disk.
  EXPECT_NE(q1->ModifiedNS, 0);
  EXPECT_FALSE(q1->FileIdentity.empty());

  localdb::State state = State();
  EXPECT_EQ(state.ReceivedSequence, 7);
  EXPECT_EQ(state.AcknowledgedSequence, 7);
  EXPECT_EQ(state.AppliedSequence, 7);
  EXPECT_EQ(state.ChangeCursor, "c7");
  // The snapshot id is dropped once the acknowledgement has succeeded;
  // FailedAcknowledgementLeavesTheSnapshotCommittedForARepeat shows it being kept until then.
  EXPECT_EQ(state.SnapshotID, "");
  // More than three page requests prove that parents and children really arrived on different
  // pages and were joined afterwards.
  EXPECT_GT(server.snapshot_requests.size(), 3u);
  EXPECT_THAT(server.acknowledgements, ElementsAre(std::pair<int64_t, std::string>(7, "snap-1")));
  EXPECT_EQ(Setting("snapshot_idempotency_key"), "");
  EXPECT_EQ(Setting("sync_warning"), "");
  EXPECT_EQ(Setting("sync_remote_root_name"), "Cloud");
}

// The key is stored before the creation request goes out. If the server did create a snapshot but
// the answer was lost, repeating the same key lets it recognise the request instead of making a
// second one.
TEST_F(SnapshotTest, FailedCreationKeepsItsKeyForTheNextAttempt) {
  server.create_snapshot_errors.push_back(APIFailure(503, "UNAVAILABLE"));
  auto first = Run();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Text(), StartsWith("create remote snapshot: remote UNAVAILABLE"));
  // A failed creation leaves no snapshot to resume, so the status does not move on to
  // "snapshotting".
  EXPECT_EQ(State().Status, "uninitialized");
  std::string key = Setting("snapshot_idempotency_key");
  EXPECT_EQ(key.size(), 36u);

  Bootstrap();
  EXPECT_THAT(server.snapshot_keys, ElementsAre(key, key));
  EXPECT_EQ(Setting("snapshot_idempotency_key"), "");
}

// The replacement happens inside the same call: the first page read answers 410, and the run goes
// on with snap-2. A new key is needed because the old one stands for the expired snapshot.
TEST_F(SnapshotTest, ExpiredSnapshotIsReplacedOnceUnderANewKey) {
  server.AddFile("f", "root", "f.txt", "f");
  server.snapshot_page_faults.push_back(APIFailure(410, "SNAPSHOT_EXPIRED"));
  Bootstrap();
  ASSERT_THAT(server.snapshot_keys, SizeIs(2));
  EXPECT_NE(server.snapshot_keys[0], server.snapshot_keys[1]);
  EXPECT_EQ(server.snapshot_ids, (std::vector<std::string>{"snap-1", "snap-2"}));
  EXPECT_EQ(Read("f.txt"), "f");
}

// One call replaces an expired snapshot once. The first fault hits snap-1 and the second hits
// snap-2, which ends the run with an error rather than creating snapshots without limit.
TEST_F(SnapshotTest, SecondExpiryEndsTheCall) {
  server.snapshot_page_faults = {APIFailure(410, "SNAPSHOT_EXPIRED"),
                                 APIFailure(410, "SNAPSHOT_EXPIRED")};
  auto done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), "snapshot expired again while rebuilding");
  EXPECT_EQ(State().Status, "snapshotting");
  // The replacement's id is already saved when the second expiry ends the call, which is what lets
  // the next cycle pick it up.
  EXPECT_EQ(State().SnapshotID, "snap-2");
  // The next cycle resumes the last snapshot instead of creating another one.
  Bootstrap();
  EXPECT_THAT(server.snapshot_ids, SizeIs(2));
  EXPECT_EQ(server.snapshot_requests.back().first, "snap-2");
}

TEST_F(SnapshotTest, PagingResumesFromTheSavedCursor) {
  for (int i = 0; i < 5; ++i)
    server.AddFile("f" + std::to_string(i), "root", fmt::format("{}.txt", i), "x");
  // The empty entry lets the first page through and the second request fails, so the run stops
  // with one page staged.
  server.snapshot_page_faults = {std::nullopt, APIFailure(500, "INTERNAL")};
  auto first = Run();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Text(), StartsWith("read remote snapshot: remote INTERNAL"));
  EXPECT_EQ(State().Status, "snapshotting");
  // The cursor is saved with each page taken in: after page one it points at "p2", the page that
  // failed.
  EXPECT_EQ(State().SnapshotCursor, "p2");

  // Clearing the log makes front() below the first request of the resumed run.
  server.snapshot_requests.clear();
  Bootstrap();
  EXPECT_THAT(server.snapshot_ids, SizeIs(1));
  ASSERT_FALSE(server.snapshot_requests.empty());
  EXPECT_EQ(server.snapshot_requests.front(),
            std::make_pair(std::string("snap-1"), std::string("p2")));
  // Five files and the root make six, so the page staged before the failure was kept and not lost
  // on resuming.
  EXPECT_THAT(MappedPaths(), SizeIs(6));
}

// A page that promises more must bring a new cursor. An empty one would start over and a repeated
// one would fetch the same page again, so either would keep the run paging without end.
TEST_F(SnapshotTest, PaginationThatDoesNotAdvanceFails) {
  for (const char* next : {"", "same"}) {
    server.snapshot_pages = [next](const std::string&, const std::string&) {
      remote::Page<remote::SyncNode> page;
      page.HasMore = true;
      page.NextCursor = next;
      return base::Result<remote::Page<remote::SyncNode>>(page);
    };
    // The status is set before State() is read, so the copy written back below carries it. The
    // saved cursor "same" makes the second case's answer equal to what was asked.
    SetStatus("snapshotting");  // resume the staged snapshot from its cursor
    auto state = State();
    state.SnapshotID = "snap-x";
    state.SnapshotCursor = "same";
    ASSERT_TRUE(store->SetState(ctx, state).has_value());
    auto done = Run();
    ASSERT_FALSE(done.has_value()) << next;
    EXPECT_EQ(done.error().Text(), "snapshot pagination did not advance");
  }
}

// The name becomes part of the test's name, so it has to be made of letters, digits or
// underscores; change spoils the root after the tree is built.
struct RootCase {
  const char* name;
  std::function<void(FakeServer&)> change;
};

class UnusableRootTest : public SnapshotTest, public ::testing::WithParamInterface<RootCase> {};

// The local file shares its path with a remote file of other content. Had anything been installed
// before the root was checked, the file would be overwritten or a copy would appear beside it.
TEST_P(UnusableRootTest, StopsWithScopeSelectionAndTouchesNothingLocal) {
  Write("mine.txt", "local only");
  server.AddFile("f", "root", "mine.txt", "remote");
  GetParam().change(server);

  auto done = Run();

  ASSERT_FALSE(done.has_value());
  const std::string reason = "所选云端同步目录已不存在、已进入回收站或不再是目录";
  EXPECT_EQ(done.error().Text(), reason);
  EXPECT_EQ(State().Status, "scope_selection_required");
  // The warning is the error text with a suffix telling the user that local content was kept and a
  // directory must be chosen again.
  EXPECT_EQ(Setting("sync_warning"), reason + "；本地内容已保留，请重新选择同步目录");
  EXPECT_THAT(Tree(), ElementsAre("mine.txt"));
  EXPECT_EQ(Read("mine.txt"), "local only");
  // Not even the root is mapped, so a later choice of directory starts without leftovers from this
  // one.
  EXPECT_THAT(MappedPaths(), IsEmpty());
  EXPECT_THAT(server.downloads, IsEmpty());
}

// Erasing the root leaves its file in the listing with a parent id that leads nowhere; the other
// two cases keep the node but make it unusable as a scope.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRootTest,
    ::testing::Values(RootCase{"Missing", [](FakeServer& s) { s.nodes.erase("root"); }},
                      RootCase{"Trashed",
                               [](FakeServer& s) { s.nodes["root"].TrashState = "trashed"; }},
                      RootCase{"AFile", [](FakeServer& s) { s.nodes["root"].Kind = "file"; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct MappingFailureCase {
  const char* name;
  std::function<void(FakeServer&)> tree;
  std::string error;
};

class MappingFailureTest : public SnapshotTest,
                           public ::testing::WithParamInterface<MappingFailureCase> {};

// Collisions are found while the scope is mapped, before the disk is touched: even directories
// that collide with nothing, such as "d" or "a", are not created.
TEST_P(MappingFailureTest, FailsEveryCycleAndStaysSnapshotting) {
  GetParam().tree(server);
  auto done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), GetParam().error);
  EXPECT_EQ(State().Status, "snapshotting");
  EXPECT_THAT(Tree(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappingFailureTest,
    ::testing::Values(
        MappingFailureCase{"CaseCollision",
                           [](FakeServer& s) {
                             // Both names fold to "report.txt", which Windows treats as one file
                             // in the same directory.
                             s.AddFile("n1", "root", "Report.txt", "1");
                             s.AddFile("n2", "root", "report.TXT", "2");
                           },
                           "Windows path collision between remote nodes n1 and n2"},
        MappingFailureCase{"FullCaseFoldingCollision",
                           [](FakeServer& s) {
                             s.AddDirectory("d", "root", "d");
                             // The literal is split because a hex escape swallows every hex digit
                             // after it, and the "e" would be read as part of \x9F. Full case
                             // folding turns ß into "ss", so both names become "strasse";
                             // lowercasing alone would leave them different.
                             s.AddFile("n1", "d",
                                       "Stra\xC3\x9F"
                                       "e",
                                       "1");  // Straße
                             s.AddFile("n2", "d", "STRASSE", "2");
                           },
                           "Windows path collision between remote nodes n1 and n2"},
        // A name not allowed locally leaves its node out; the collision after it still counts.
        MappingFailureCase{"BadNameBeforeALaterCollision",
                           [](FakeServer& s) {
                             // The walk meets the disallowed "CON" in "a" before the pair in "b".
                             // Leaving a node out must not end the search for collisions, or this
                             // tree would be half installed.
                             s.AddDirectory("a", "root", "a");
                             s.AddFile("acon", "a", "CON", "x");
                             s.AddDirectory("b", "root", "b");
                             s.AddFile("n1", "b", "Report.txt", "1");
                             s.AddFile("n2", "b", "report.TXT", "2");
                           },
                           "Windows path collision between remote nodes n1 and n2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A node whose name or path this device cannot hold stays out of the local tree with its
// subtree; everything else is installed and the warning names the node.
struct LeftOutCase {
  const char* name;
  std::function<void(FakeServer&)> tree;
  std::vector<std::string> local;  // the local tree after the installation
  std::string named;               // the path the warning names
};

class LeftOutNodeTest : public SnapshotTest, public ::testing::WithParamInterface<LeftOutCase> {};

// By convention "bad" is the node that cannot be held and "under" a child of it, where the case
// has one. The "ok" branch is added to each case to show that the rest still arrives.
TEST_P(LeftOutNodeTest, InstallsEverythingElseAndNamesIt) {
  GetParam().tree(server);
  server.AddDirectory("ok", "root", "ok");
  server.AddFile("ok1", "ok", "fine.txt", "fine");
  // Leaving nodes out is no error: the run succeeds and reaches "online", and the warning is the
  // sole trace.
  ASSERT_TRUE(Run());
  EXPECT_EQ(State().Status, "online");
  EXPECT_EQ(Tree(), GetParam().local);
  // The whole text is compared, so the warning names the topmost node left out and does not list
  // its children as well.
  EXPECT_EQ(Setting("sync_warning"), "已跳过无法同步的路径：" + GetParam().named);
  for (const char* id : {"bad", "under"}) EXPECT_FALSE(Mapping(id).has_value()) << id;
  EXPECT_EQ(Read("ok/fine.txt"), "fine");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftOutNodeTest,
    ::testing::Values(LeftOutCase{"ReservedName",
                                  [](FakeServer& s) { s.AddFile("bad", "root", "CON", "x"); },
                                  {"ok/", "ok/fine.txt"},
                                  "CON"},
                      LeftOutCase{"ReservedCharacter",
                                  [](FakeServer& s) {
                                    // The parent "d" has an allowed name and stays; the cut is
                                    // made at "d/a:b" and takes "inside.txt" with it, although
                                    // that name is fine by itself.
                                    s.AddDirectory("d", "root", "d");
                                    s.AddDirectory("bad", "d", "a:b");
                                    s.AddFile("under", "bad", "inside.txt", "x");
                                  },
                                  {"d/", "ok/", "ok/fine.txt"},
                                  "d/a:b"},
                      LeftOutCase{"TrailingPeriod",
                                  [](FakeServer& s) {
                                    s.AddDirectory("bad", "root", "name.");
                                    s.AddFile("under", "bad", "inside.txt", "x");
                                  },
                                  {"ok/", "ok/fine.txt"},
                                  "name."},
                      LeftOutCase{"PathTooLong",
                                  [](FakeServer& s) {
                                    // Each name is allowed on its own, as the first directory
                                    // shows by being installed. Joined they give 120 + 1 + 120 =
                                    // 241 characters below the sync root, and it is the full path
                                    // that does not fit.
                                    s.AddDirectory("d1", "root", std::string(120, 'a'));
                                    s.AddDirectory("bad", "d1", std::string(120, 'b'));
                                    s.AddFile("under", "bad", "c.txt", "x");
                                  },
                                  {std::string(120, 'a') + "/", "ok/", "ok/fine.txt"},
                                  std::string(120, 'a') + "/" + std::string(120, 'b')}),
    [](const auto& info) { return std::string(info.param.name); });

// A node that was mapped and can no longer be held is treated as gone from the local tree: an
// unchanged file is removed, and an edited one is moved to a recovery copy.
TEST_F(SnapshotTest, RebuildRemovesANodeRenamedToANameNotAllowedLocally) {
  server.AddFile("a", "root", "a.txt", "alpha");
  server.AddFile("b", "root", "b.txt", "beta");
  Bootstrap();
  Write("b.txt", "edited locally");
  server.nodes["a"].Name = "a?.txt";
  server.nodes["b"].Name = "b?.txt";
  // This status makes the next run build a new snapshot, which is how the changed names reach the
  // engine without the change feed.
  SetStatus("rebuild_required");
  Bootstrap();
  EXPECT_THAT(MappedPaths(), ElementsAre(""));
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));  // the edit is kept, the unchanged file goes
  EXPECT_EQ(Read(copies[0]), "edited locally");
  EXPECT_THAT(Tree(), ElementsAre(copies[0]));
  EXPECT_THAT(Setting("sync_warning"), StartsWith("已跳过无法同步的路径："));
  // Renamed again to names this device can hold, both come back.
  server.nodes["a"].Name = "a2.txt";
  server.nodes["b"].Name = "b2.txt";
  SetStatus("rebuild_required");
  Bootstrap();
  EXPECT_THAT(MappedPaths(), ElementsAre("", "a2.txt", "b2.txt"));
  // The warning describes the latest installation, so one that leaves nothing out clears it.
  EXPECT_EQ(Setting("sync_warning"), "");
}

// Renamed on the server while the feed was not followed, a file and a directory follow their
// nodes as the feed would have moved them: nothing is fetched again, and the user's edit inside
// the directory goes with it (the scan sends it), never into a recovery copy.
TEST_F(SnapshotTest, RebuildMovesRenamedNodesWithTheUsersEdits) {
  server.AddFile("a", "root", "a.txt", "alpha");
  server.AddDirectory("docs", "root", "docs");
  server.AddFile("x", "docs", "x.txt", "x");
  server.AddFile("same", "root", "same.txt", "same");
  Bootstrap();
  server.nodes["a"].Name = "b.txt";
  server.nodes["docs"].Name = "papers";
  Write("docs/x.txt", "edited locally");
  Write("docs/new.txt", "new locally");
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_THAT(Tree(),
              ElementsAre("b.txt", "papers/", "papers/new.txt", "papers/x.txt", "same.txt"));
  EXPECT_EQ(Read("b.txt"), "alpha");
  EXPECT_EQ(Read("papers/x.txt"), "edited locally");
  EXPECT_EQ(Read("papers/new.txt"), "new locally");
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_THAT(MappedPaths(), ElementsAre("", "b.txt", "papers", "papers/x.txt", "same.txt"));
}

// The user renamed a folder by letter case alone while the server renamed a file inside: a
// rebuild moves the file within the folder under its new spelling instead of fetching it again.
TEST_F(SnapshotTest, RebuildMovesAFileInAFolderTheUserRenamedByLetterCase) {
  server.AddDirectory("dir", "root", "data");
  server.AddFile("f", "dir", "Doc2.txt", "doc");
  Bootstrap();
  ASSERT_TRUE(RenameByCase("data", "DATA"));
  const std::string identity = fileIdentity(Abs("DATA/Doc2.txt")).value();
  server.nodes["f"].Name = "a3.bin";
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("DATA/", "DATA/a3.bin"));
  EXPECT_THAT(server.downloads, IsEmpty());
  ASSERT_TRUE(Mapping("f").has_value());
  EXPECT_EQ(Mapping("f")->FileIdentity, identity);
}

// The user renamed a file by letter case alone while the server renamed it, or moved it into a
// folder new to this device: a rebuild moves the file under its new spelling to the server's
// place, as it would under the old spelling, instead of fetching it there a second time.
TEST_F(SnapshotTest, RebuildMovesAFileTheUserRenamedByLetterCase) {
  for (bool into_new_folder : {false, true}) {
    SCOPED_TRACE(into_new_folder ? "moved into a new folder" : "renamed");
    const std::string id = into_new_folder ? "m" : "r";
    server.AddFile(id, "root", id + "-notes.txt", "notes " + id);
    Bootstrap();
    ASSERT_TRUE(RenameByCase(id + "-notes.txt", id + "-NOTES.TXT"));
    const std::string identity = fileIdentity(Abs(id + "-NOTES.TXT")).value();
    std::string there = id + "-b3.bin";
    if (into_new_folder) {
      server.AddDirectory("folder", "root", "folder");
      server.nodes[id].ParentID = "folder";
      there = "folder/" + there;
    }
    server.nodes[id].Name = id + "-b3.bin";
    server.downloads.clear();
    SetStatus("rebuild_required");

    Bootstrap();

    EXPECT_TRUE(Exists(there));
    EXPECT_FALSE(Exists(id + "-NOTES.TXT"));
    EXPECT_THAT(server.downloads, IsEmpty());
    ASSERT_TRUE(Mapping(id).has_value());
    EXPECT_EQ(Mapping(id)->FileIdentity, identity);
  }
}

// Renamed by letter case alone on the server (by another device) while this device did not
// follow the feed: a rebuild gives the local entries the server's spelling, as the feed would.
// Left in the old spelling, the scan took that spelling for the user's rename and sent it back,
// undoing the other device's rename.
TEST_F(SnapshotTest, RebuildTakesTheServersNewLetterCase) {
  server.AddFile("a", "root", "notes.txt", "notes");
  server.AddDirectory("docs", "root", "docs");
  server.AddFile("x", "docs", "x.txt", "x");
  Bootstrap();
  server.nodes["a"].Name = "NOTES.TXT";
  server.nodes["docs"].Name = "Docs";
  server.nodes["x"].Name = "X.txt";
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("Docs/", "Docs/X.txt", "NOTES.TXT"));
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_THAT(MappedPaths(), ElementsAre("", "Docs", "Docs/X.txt", "NOTES.TXT"));
  ASSERT_TRUE(engine.scan(ctx).has_value());
  auto pending = store->PendingOperations(ctx, 10);
  ASSERT_TRUE(pending.has_value());
  EXPECT_THAT(*pending, IsEmpty());
}

// A rebuild moved a file the server had moved into a folder and edited, set it aside there to
// put the new content in its place, and stopped. The next rebuild finds it under the temporary
// name at its new place: it goes on from there, as it would at the old place, and nothing is
// kept as a recovery copy of content that never changed here.
TEST_F(SnapshotTest, RebuildTakesBackAFileAStopLeftSetAsideAtItsNewPlace) {
  server.AddDirectory("b", "root", "b");
  server.AddFile("f", "root", "data.bin", "first");
  Bootstrap();
  const std::string aside = "b/.tarnwell-rename-0f3c2a1e-5d4b-4c3a-9e2f-1a2b3c4d5e6f";
  ASSERT_EQ(::rename(Abs("data.bin").c_str(), Abs(aside).c_str()), 0);
  server.nodes["f"].ParentID = "b";
  server.AddFile("f", "b", "data.bin", "second");
  SetStatus("rebuild_required");

  Bootstrap();
  ASSERT_TRUE(engine.scan(ctx).has_value());

  EXPECT_THAT(Tree(), ElementsAre("b/", "b/data.bin"));
  EXPECT_EQ(Read("b/data.bin"), "second");
  EXPECT_THAT(RecoveryCopies("b"), IsEmpty());
}

// A rebuild moved a file the server renamed (here by letter case only, and to a new name) and
// fetched its new content there, and a stop came before the mappings were saved. The next
// rebuild finds at the new place this engine's own download of the node's content: it is the
// node's file already, not something in the way to keep aside and fetch again.
TEST_F(SnapshotTest, RebuildTakesItsOwnDownloadAtTheNewPlaceAfterAStop) {
  server.AddFile("c", "root", "case.bin", "first");
  server.AddFile("r", "root", "old.bin", "first too");
  Bootstrap();
  for (const auto& [id, from, to] :
       {std::tuple<std::string, std::string, std::string>{"c", "case.bin", "CASE.BIN"},
        {"r", "old.bin", "new.bin"}}) {
    server.AddFile(id, "root", to, "second " + id);
    ASSERT_TRUE(store->ExpectedWrite(ctx, Key(to), id, 8, base::Sha256Hex("second " + id),
                                     base::Now() + kExpectedWriteLifetime));
    // Written before the old file goes, so that it cannot take the old file's freed identity.
    Write("download.tmp", "second " + id);
    ASSERT_TRUE(platform::RemoveFile(Abs(from)));
    ASSERT_EQ(::rename(Abs("download.tmp").c_str(), Abs(to).c_str()), 0);
  }
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("CASE.BIN", "new.bin"));
  EXPECT_EQ(Read("CASE.BIN"), "second c");
  EXPECT_EQ(Read("new.bin"), "second r");
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_EQ(Mapping("c")->FileIdentity, fileIdentity(Abs("CASE.BIN")).value());
}

// A rebuild that failed had fetched a file under the name the server gave it then; the server
// renamed it since, and the next rebuild finds the download where this engine put it (its note
// names that place). The user did not move it: it takes the node's new name, instead of being
// mapped where it is, which would have the scan send the old name back as the user's rename.
// With newer content on the server since, the old download is an earlier version, untouched:
// it goes, and the node's content is fetched (kept, the mapping would record the old content as
// the server's and the device would keep it for good).
TEST_F(SnapshotTest, RebuildRenamesItsOwnDownloadLeftAtTheNodesOldName) {
  Bootstrap();
  for (bool changed_since : {false, true}) {
    SCOPED_TRACE(changed_since ? "newer content since" : "same content");
    const std::string id = changed_since ? "m" : "n";
    Write("old.bin", "fetched");
    ASSERT_TRUE(store->ExpectedWrite(ctx, Key("old.bin"), id, 7, base::Sha256Hex("fetched"),
                                     base::Now() + kExpectedWriteLifetime));
    const std::string identity = fileIdentity(Abs("old.bin")).value();
    const std::string content = changed_since ? "newer content" : "fetched";
    server.AddFile(id, "root", "new.bin", content);
    server.downloads.clear();
    SetStatus("rebuild_required");

    Bootstrap();

    EXPECT_THAT(Tree(), ElementsAre("new.bin"));
    EXPECT_EQ(Read("new.bin"), content);
    ASSERT_TRUE(Mapping(id).has_value());
    EXPECT_EQ(Mapping(id)->SHA256, base::Sha256Hex(content));
    if (changed_since) {
      EXPECT_THAT(server.downloads, ElementsAre(id));
    } else {
      EXPECT_THAT(server.downloads, IsEmpty());
      EXPECT_EQ(Mapping(id)->FileIdentity, identity);
    }
    ASSERT_TRUE(platform::RemoveFile(Abs("new.bin")));
    server.nodes.erase(id);
    SetStatus("rebuild_required");
    Bootstrap();
  }
}

// A rebuild that failed had fetched a mapped file's newer version in its place; before the next
// rebuild the server renamed the node (and may have changed it again), or deleted it. The
// download is this engine's own, no local edit to keep aside: it follows the node, fetched again
// only when the server has newer content still, or goes with it.
TEST_F(SnapshotTest, RebuildTreatsItsOwnDownloadOfAMappedFileAsTheNodes) {
  enum class since { renamed, renamed_and_changed, deleted };
  for (since what : {since::renamed, since::renamed_and_changed, since::deleted}) {
    const std::string id(1, "rcd"[static_cast<int>(what)]);
    SCOPED_TRACE(id);
    server.AddFile(id, "root", "old.bin", "first");
    Bootstrap();
    Write("download.tmp", "second");
    ASSERT_TRUE(store->ExpectedWrite(ctx, Key("old.bin"), id, 6, base::Sha256Hex("second"),
                                     base::Now() + kExpectedWriteLifetime));
    ReplaceWith("download.tmp", "old.bin");
    const std::string content = what == since::renamed_and_changed ? "third" : "second";
    if (what == since::deleted) {
      server.nodes.erase(id);
    } else {
      server.AddFile(id, "root", "new.bin", content);
    }
    server.downloads.clear();
    SetStatus("rebuild_required");

    Bootstrap();

    EXPECT_THAT(RecoveryCopies(), IsEmpty());
    if (what == since::deleted) {
      EXPECT_THAT(Tree(), IsEmpty());
      continue;
    }
    EXPECT_THAT(Tree(), ElementsAre("new.bin"));
    EXPECT_EQ(Read("new.bin"), content);
    if (what == since::renamed_and_changed) {
      EXPECT_THAT(server.downloads, ElementsAre(id));
    } else {
      EXPECT_THAT(server.downloads, IsEmpty());
    }
    ASSERT_TRUE(platform::RemoveFile(Abs("new.bin")));
    server.nodes.erase(id);
    SetStatus("rebuild_required");
    Bootstrap();
  }
}

// The user saved a mapped file through a temporary file (a new identity at its place), or with a
// backup (the mapped file renamed away to "~" first), and the server renamed its node (or
// changed the name's letter case) before a rebuild. The saved file is the node's, edited, as the
// scan takes it: it takes the new name with the edit, for the scan to send, instead of being kept
// aside while the old content is fetched under the new name. A backup stays, a new file.
TEST_F(SnapshotTest, RebuildMovesAFileSavedThroughATemporaryFileWithItsNode) {
  for (bool backup : {false, true}) {
    for (const auto& [id, to] :
         {std::pair<std::string, std::string>{"r", "new.bin"}, {"c", "OLD.BIN"}}) {
      SCOPED_TRACE(to + (backup ? " with a backup" : ""));
      server.AddFile(id, "root", "old.bin", "first");
      Bootstrap();
      if (backup) {
        ASSERT_EQ(::rename(Abs("old.bin").c_str(), Abs("old.bin~").c_str()), 0);
        Write("old.bin", "edited");
      } else {
        Write("old.bin.tmp", "edited");
        ReplaceWith("old.bin.tmp", "old.bin");
      }
      server.AddFile(id, "root", to, "first");
      server.downloads.clear();
      SetStatus("rebuild_required");

      Bootstrap();

      if (backup) {
        EXPECT_THAT(Tree(), ElementsAre(to, "old.bin~"));
        EXPECT_EQ(Read("old.bin~"), "first");
      } else {
        EXPECT_THAT(Tree(), ElementsAre(to));
      }
      EXPECT_EQ(Read(to), "edited");
      EXPECT_THAT(RecoveryCopies(), IsEmpty());
      EXPECT_THAT(server.downloads, IsEmpty());
      for (const std::string& name : Tree()) ASSERT_TRUE(platform::RemoveFile(Abs(name)));
      server.nodes.erase(id);
      SetStatus("rebuild_required");
      Bootstrap();
    }
  }
}

// As above, but what took the renamed node's place is this engine's download of another node
// that the server put at the old name, left unmapped by a rebuild that failed: it is that node's
// file, not an edit of the renamed one, whose content stays the server's. (The removal of the
// renamed node's old place still keeps that download aside before fetching it again.)
TEST_F(SnapshotTest, RebuildLeavesAnotherNodesDownloadAtARenamedNodesPlace) {
  server.AddFile("r", "root", "old.bin", "first");
  Bootstrap();
  Write("download.tmp", "another file");
  ASSERT_TRUE(store->ExpectedWrite(ctx, Key("old.bin"), "m", 12, base::Sha256Hex("another file"),
                                   base::Now() + kExpectedWriteLifetime));
  ReplaceWith("download.tmp", "old.bin");
  server.AddFile("r", "root", "new.bin", "first");
  server.AddFile("m", "root", "old.bin", "another file");
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_EQ(Read("new.bin"), "first");
  EXPECT_EQ(Read("old.bin"), "another file");
  ASSERT_TRUE(Mapping("r").has_value());
  EXPECT_EQ(Mapping("r")->SHA256, base::Sha256Hex("first"));
}

// A download of a mapped file's next version failed (the disk was full) after the unchanged old
// file had gone to make way for it; a rebuild follows. The file missing is this engine's doing,
// not the user's deletion: it is fetched, instead of the scan sending a trash of a file another
// device may just have edited. A note older than the mapped file (this device sent a version
// since) proves nothing: then the user deleted it, and the deletion stays for the scan.
TEST_F(SnapshotTest, RebuildFetchesAFileItsOwnFailedDownloadLeftMissing) {
  for (bool noted_since : {true, false}) {
    const std::string id = noted_since ? "f" : "g";
    SCOPED_TRACE(id);
    server.AddFile(id, "root", id + ".bin", "first");
    Bootstrap();
    ASSERT_TRUE(platform::RemoveFile(Abs(id + ".bin")));
    const base::Time noted = noted_since ? base::Now() : base::Now() - std::chrono::hours(1);
    ASSERT_TRUE(store->ExpectedWrite(ctx, Key(id + ".bin"), id, 6, base::Sha256Hex("second"),
                                     noted + kExpectedWriteLifetime));
    server.downloads.clear();
    SetStatus("rebuild_required");

    Bootstrap();

    if (noted_since) {
      EXPECT_THAT(Tree(), ElementsAre(id + ".bin"));
      EXPECT_EQ(Read(id + ".bin"), "first");
      EXPECT_THAT(server.downloads, ElementsAre(id));
      ASSERT_TRUE(platform::RemoveFile(Abs(id + ".bin")));
      server.nodes.erase(id);
      SetStatus("rebuild_required");
      Bootstrap();
    } else {
      EXPECT_THAT(Tree(), IsEmpty());
      EXPECT_THAT(server.downloads, IsEmpty());
    }
  }
}

// This device's own new file, mapped without local facts (the user edited it after it was
// sent), renamed by letter case here and on the server alike: a rebuild finds it already under
// the new spelling. The edit stays where it is for the scan to send, instead of being kept aside
// by a removal of the old spelling and the old content fetched again.
TEST_F(SnapshotTest, RebuildKeepsAnEditedOwnFileRenamedByLetterCase) {
  Bootstrap();
  server.AddFile("n", "root", "X.BIN", "sent");
  localdb::Node sent = FileMapping("n", "x.bin", "sent");
  sent.VersionID = server.nodes["n"].CurrentVersionID;
  sent.FileIdentity.clear();
  sent.ModifiedNS = 0;
  ASSERT_TRUE(store->UpsertNode(ctx, sent).has_value());
  Write("X.BIN", "edited since it was sent");
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("X.BIN"));
  EXPECT_EQ(Read("X.BIN"), "edited since it was sent");
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_THAT(server.downloads, IsEmpty());
}

// This device sent a new file and the server renamed it before its event came back (or before
// the answer to the upload arrived). A rebuild meets the node under its new name: the file sent
// is that node, so it takes the new name instead of being fetched a second time beside it (and
// then sent again as another new file). Still under way, the upload is not the node yet.
TEST_F(SnapshotTest, RebuildRenamesAnOwnNewFileTheServerRenamed) {
  enum class Sent { kDone, kAnswerLost, kUnderWay };
  Bootstrap();
  for (Sent sent : {Sent::kDone, Sent::kAnswerLost, Sent::kUnderWay}) {
    const std::string tag = std::to_string(static_cast<int>(sent));
    SCOPED_TRACE(tag);
    const std::string sent_name = "Doc" + tag + ".txt", renamed = "a" + tag + ".txt";
    Write(sent_name, "doc " + tag);
    const std::string identity = fileIdentity(Abs(sent_name)).value();
    const std::string transfer = RecordSentVersion(sent_name, "root", "", "doc " + tag,
                                                   sent == Sent::kDone ? "done" : "running");
    remote::UploadSession session;
    session.ID = "s-" + transfer;
    session.Status = sent == Sent::kAnswerLost ? "completed" : "uploading";
    session.CompletedNodeID = sent == Sent::kAnswerLost ? "n" + tag : "";
    server.upload_sessions[session.ID] = session;
    server.AddFile("n" + tag, "root", renamed, "doc " + tag);
    server.downloads.clear();
    SetStatus("rebuild_required");

    Bootstrap();

    ASSERT_TRUE(Mapping("n" + tag).has_value());
    if (sent == Sent::kUnderWay) {
      EXPECT_TRUE(Exists(sent_name));
      EXPECT_THAT(server.downloads, ElementsAre("n" + tag));
      continue;
    }
    EXPECT_FALSE(Exists(sent_name));
    EXPECT_EQ(Read(renamed), "doc " + tag);
    EXPECT_THAT(server.downloads, IsEmpty());
    EXPECT_EQ(Mapping("n" + tag)->FileIdentity, identity);
  }
}

// This device sent a new file, the answer was lost, and the user then renamed it by letter case
// only; meanwhile another device saved a newer version. A rebuild meets the node new to the
// mappings with the file sent under the new spelling: what was sent is a version the server
// keeps, so the newer content replaces it without a recovery copy.
TEST_F(SnapshotTest, RebuildReplacesAnOwnUploadRenamedByLetterCaseSince) {
  Bootstrap();
  Write("notes.bin", "sent");
  RecordSentVersion("notes.bin", "root", "", "sent");
  ASSERT_EQ(::rename(Abs("notes.bin").c_str(), Abs("NOTES.BIN").c_str()), 0);
  server.AddFile("n", "root", "notes.bin", "newer, from another device");
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  ASSERT_EQ(Tree().size(), 1u);
  EXPECT_EQ(Read(Tree().front()), "newer, from another device");
}

// The same when the server moved the new file into another folder: the file sent follows it
// there, once the server's word on the upload's session names this node.
TEST_F(SnapshotTest, RebuildMovesAnOwnNewFileTheServerMovedIntoAnotherFolder) {
  server.AddDirectory("d", "root", "Folder");
  Bootstrap();
  Write("sent.txt", "sent");
  const std::string identity = fileIdentity(Abs("sent.txt")).value();
  const std::string transfer = RecordSentVersion("sent.txt", "root", "", "sent");
  remote::UploadSession session;
  session.ID = "s-" + transfer;
  session.Status = "completed";
  session.CompletedNodeID = "m";
  server.upload_sessions[session.ID] = session;
  server.AddFile("m", "d", "there.txt", "sent");
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("Folder/", "Folder/there.txt"));
  EXPECT_THAT(server.downloads, IsEmpty());
  ASSERT_TRUE(Mapping("m").has_value());
  EXPECT_EQ(Mapping("m")->FileIdentity, identity);
}

// On the server a file moved out of a folder that was then removed, and another took the name
// of a removed file, while the user made a new folder in the removed one: a rebuild moves the
// files first and removes after, as the feed would have, so neither is fetched again and the
// kept folder holds only what the user made there.
TEST_F(SnapshotTest, RebuildMovesEntriesBeforeItRemovesWhatTheyLeaveOrTake) {
  server.AddDirectory("d", "root", "Doc2");
  server.AddFile("f", "d", "data.txt", "data");
  server.AddFile("x", "root", "x.txt", "x");
  server.AddFile("y", "root", "y.txt", "y");
  Bootstrap();
  MakeDirectory("Doc2/b");
  const std::string data_identity = fileIdentity(Abs("Doc2/data.txt")).value();
  const std::string y_identity = fileIdentity(Abs("y.txt")).value();
  server.nodes["f"].ParentID = "root";
  server.nodes["d"].TrashState = "trashed";
  server.nodes["x"].TrashState = "trashed";
  server.nodes["y"].Name = "x.txt";
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(server.downloads, IsEmpty());
  ASSERT_TRUE(Mapping("f").has_value());
  EXPECT_EQ(Mapping("f")->FileIdentity, data_identity);
  ASSERT_TRUE(Mapping("y").has_value());
  EXPECT_EQ(Mapping("y")->FileIdentity, y_identity);
  EXPECT_EQ(Read("x.txt"), "y");
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_THAT(Tree(), ElementsAre(copies[0] + "/", copies[0] + "/b/", "data.txt", "x.txt"));
}

// On the server a folder was renamed and put into a new folder of its old name. A rebuild moves
// the folder there through a temporary name (a folder cannot go into itself) instead of failing
// at it on every attempt, and nothing inside is fetched again.
TEST_F(SnapshotTest, RebuildMovesAFolderIntoANewFolderOfItsOldName) {
  server.AddDirectory("n1", "root", "notes");
  server.AddFile("f", "n1", "b.bin", "inside");
  Bootstrap();
  const std::string identity = fileIdentity(Abs("notes/b.bin")).value();
  server.AddDirectory("n2", "root", "notes");
  server.nodes["n1"].Name = "a";
  server.nodes["n1"].ParentID = "n2";
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("notes/", "notes/a/", "notes/a/b.bin"));
  EXPECT_THAT(server.downloads, IsEmpty());
  ASSERT_TRUE(Mapping("f").has_value());
  EXPECT_EQ(Mapping("f")->FileIdentity, identity);
}

// The user renamed an empty synced folder; the scan queued the rename, which is not sent yet,
// and the user then put a new file in the folder. A rebuild meets the folder under its old
// name: it is the folder the scan already took it for, not a new one that got a freed identity,
// so it is neither made again at the old name nor, when the rename comes back, kept aside with
// the new file.
TEST_F(SnapshotTest, RebuildFindsAFolderWhoseQueuedRenameIsNotSentYet) {
  server.AddDirectory("d", "root", "Doc2");
  Bootstrap();
  ASSERT_EQ(::rename(Abs("Doc2").c_str(), Abs("data").c_str()), 0);
  ASSERT_TRUE(engine.scan(ctx).has_value());  // queues the rename
  Write("data/x.bin", "new in the renamed folder");
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("data/", "data/x.bin"));
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  ASSERT_TRUE(Mapping("d").has_value());
  EXPECT_EQ(Mapping("d")->FileIdentity, fileIdentity(Abs("data")).value());
}

// Renamed by letter case alone, or moved and then edited, on this device, and so on the server by
// this device's own operations, before they came back in the feed: in the rebuild the entries
// are already where the snapshot puts them. Nothing is removed, kept aside or fetched again, and
// the edit stays for the scan.
TEST_F(SnapshotTest, RebuildFindsEntriesTheUserRenamedOrMovedInPlace) {
  server.AddFile("a", "root", "a.txt", "alpha");
  server.AddFile("b", "root", "b.txt", "bravo");
  server.AddDirectory("docs", "root", "docs");
  server.AddFile("x", "docs", "x.txt", "x");
  Bootstrap();
  ASSERT_TRUE(RenameByCase("a.txt", "A.txt"));
  ASSERT_TRUE(RenameByCase("docs", "Docs"));
  ASSERT_EQ(::rename(Abs("b.txt").c_str(), Abs("Docs/b.txt").c_str()), 0);
  std::ofstream(Abs("Docs/b.txt"), std::ios::app) << ", edited";
  Write("Docs/new.txt", "new locally");
  server.nodes["a"].Name = "A.txt";
  server.nodes["docs"].Name = "Docs";
  server.nodes["b"].ParentID = "docs";
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_THAT(Tree(), ElementsAre("A.txt", "Docs/", "Docs/b.txt", "Docs/new.txt", "Docs/x.txt"));
  EXPECT_EQ(Read("A.txt"), "alpha");
  EXPECT_EQ(Read("Docs/b.txt"), "bravo, edited");
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_THAT(MappedPaths(), ElementsAre("", "A.txt", "Docs", "Docs/b.txt", "Docs/x.txt"));
}

// This device sent a new version of a file and the user deleted the file before the version
// came back, here in a rebuild: plainly, and after an editor's save renamed the mapped file to a
// backup first. Neither the deleted file comes back nor does the version land on the backup.
TEST_F(SnapshotTest, RebuildLeavesDeletedTheFileOfAnOwnNewVersion) {
  server.AddFile("a", "root", "a.txt", "alpha");
  server.AddFile("b", "root", "b.txt", "bravo");
  Bootstrap();
  ASSERT_EQ(::rename(Abs("b.txt").c_str(), Abs("b.txt~").c_str()), 0);
  for (const auto& [id, path] : {std::pair{"a", "a.txt"}, std::pair{"b", "b.txt"}}) {
    Write(path, std::string(path) + " two");
    RecordSentVersion(path, id, Mapping(id)->VersionID, std::string(path) + " two");
    ASSERT_TRUE(platform::RemoveFile(Abs(path)));
    server.AddFile(id, "root", path, std::string(path) + " two");
  }
  server.downloads.clear();
  SetStatus("rebuild_required");

  Bootstrap();

  EXPECT_THAT(Tree(), ElementsAre("b.txt~"));
  EXPECT_EQ(Read("b.txt~"), "bravo");
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_THAT(MappedPaths(), ElementsAre("", "a.txt", "b.txt"));
  EXPECT_EQ(Mapping("a")->FileIdentity, "");
  EXPECT_EQ(Mapping("b")->FileIdentity, "");
}

TEST_F(SnapshotTest, AdoptsExistingContentAndLeavesOutNodesThatDisappeared) {
  Write("have.txt", "already here");
  server.AddFile("have", "root", "have.txt", "already here");
  server.AddFile("lost", "root", "lost.txt", "deleted before its download");
  // The node stays in the listing while its content is gone, as when a file is deleted between the
  // snapshot and its download.
  server.content.erase("lost");
  Bootstrap();
  // The list records attempts, so "lost" appears although it brought no file. "have.txt" is
  // missing from it because equal content on disk is adopted without fetching.
  EXPECT_THAT(server.downloads, ElementsAre("lost"));
  EXPECT_THAT(MappedPaths(), ElementsAre("", "have.txt"));
  EXPECT_THAT(Tree(), ElementsAre("have.txt"));
}

// New files are fetched in groups whose notes share one commit: each note must still be in the
// store before its download starts, and each fetched file must end in its own mapping.
TEST_F(SnapshotTest, ManyNewFilesAreNotedBeforeTheirDownloadsAndLostOnesAreLeftOut) {
  const int kFiles = 70;  // more than two groups
  for (int i = 0; i < kFiles; ++i) {
    server.AddFile(fmt::format("f{:02}", i), "root", fmt::format("file-{:02}.txt", i),
                   fmt::format("content of {}", i * 7));
  }
  server.content.erase("f05");
  server.content.erase("f40");
  std::vector<std::string> unnoted;
  // This hook sees the store as it is when a download begins. It expects exactly one note for the
  // node, carrying the key of the path being written.
  server.before_download = [&](const std::string& id, const std::string& path) {
    auto notes = store->ExpectedWritesOf(ctx, id);
    // Cutting root.size() + 1 characters removes the root and the separator, leaving a relative
    // path such as "file-03.txt" to compare with the note.
    if (!notes || notes->size() != 1 ||
        notes->front().PathKey != Key(path.substr(root.size() + 1))) {
      unnoted.push_back(id);
    }
  };
  Bootstrap();
  EXPECT_THAT(unnoted, IsEmpty());
  EXPECT_EQ(server.downloads.size(), static_cast<size_t>(kFiles));
  auto mapped = MappedPaths();
  // 70 files and the root make 71; less the two lost files that is 69, or kFiles - 1.
  ASSERT_THAT(mapped, SizeIs(kFiles - 1));  // the root, without the two lost files
  EXPECT_FALSE(Exists("file-05.txt") || Exists("file-40.txt"));
  for (int i = 0; i < kFiles; ++i) {
    if (i == 5 || i == 40) continue;
    auto mapping = Mapping(fmt::format("f{:02}", i));
    ASSERT_TRUE(mapping.has_value()) << i;
    // Each file has its own content, for example "content of 21" for f03, so results swapped
    // within a group would show here.
    EXPECT_EQ(Read(mapping->Path), fmt::format("content of {}", i * 7));
    EXPECT_EQ(mapping->Path, fmt::format("file-{:02}.txt", i));
    // The identity is read again from disk and must match the stored one, which catches facts
    // given to a neighbour's mapping.
    EXPECT_EQ(mapping->FileIdentity, *fileIdentity(Abs(mapping->Path))) << i;
    EXPECT_NE(mapping->ModifiedNS, 0);
  }
}

// A failed download in the middle of a group ends the installation; the files fetched before it
// are adopted by the next attempt instead of being fetched again or kept as copies.
TEST_F(SnapshotTest, AFailureInsideAGroupResumesWithoutFetchingTwice) {
  for (int i = 0; i < 40; ++i) {
    server.AddFile(fmt::format("f{:02}", i), "root", fmt::format("file-{:02}.txt", i),
                   fmt::format("bytes {}", i));
  }
  server.download_errors.emplace("f35", APIFailure(500, "INTERNAL"));
  auto first = Run();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error().Text(), StartsWith("materialize snapshot node f35: download changed"));
  EXPECT_EQ(State().Status, "snapshotting");
  // The failing download is the last one attempted, so everything before it in the list was
  // fetched completely.
  std::vector<std::string> fetched(server.downloads.begin(), server.downloads.end() - 1);
  EXPECT_EQ(server.downloads.back(), "f35");
  for (const std::string& id : fetched) {
    // "f07" gives "file-07.txt" by its digits, while stoi drops the zero to match the unpadded
    // content "bytes 7".
    EXPECT_EQ(Read("file-" + id.substr(1) + ".txt"),
              "bytes " + std::to_string(std::stoi(id.substr(1))));
  }

  server.download_errors.clear();
  server.downloads.clear();
  Bootstrap();
  EXPECT_THAT(MappedPaths(), SizeIs(41));
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_THAT(Tree(), SizeIs(40));
  for (const std::string& id : fetched) {
    // Files already on disk with the right content are adopted, including those fetched in the
    // same group as the failure, so none is requested again.
    EXPECT_THAT(server.downloads, ::testing::Not(::testing::Contains(id)));
  }
}

// A server error ends the installation and names the node, unlike content that no longer exists,
// which is skipped. Trace and request are blank in the text because the simulated failure carries
// neither.
TEST_F(SnapshotTest, OtherMaterializationFailuresNameTheNode) {
  server.AddFile("f", "root", "f.txt", "f");
  server.download_errors.emplace("f", APIFailure(500, "INTERNAL"));
  auto done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(),
            "materialize snapshot node f: download changed file: remote INTERNAL (HTTP 500, trace "
            ", request )");
  EXPECT_EQ(State().Status, "snapshotting");
}

TEST_F(SnapshotTest, BlankRootNameIsShownAsTheRootDirectory) {
  // An ordinary trim of ASCII blanks would leave the three-byte ideographic space and show the
  // user an apparently empty name.
  server.nodes["root"].Name = " \t\xE3\x80\x80";  // spaces, a tab and an ideographic space
  Bootstrap();
  EXPECT_EQ(Setting("sync_remote_root_name"), "根目录");
}

// The mappings are committed before the server is told. A failed acknowledgement therefore undoes
// nothing; the kept snapshot id tells the next cycle what it still has to acknowledge.
TEST_F(SnapshotTest, FailedAcknowledgementLeavesTheSnapshotCommittedForARepeat) {
  server.AddFile("f", "root", "f.txt", "f");
  server.acknowledge_error = APIFailure(503, "UNAVAILABLE");
  auto done = Run();
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(), StartsWith("acknowledge snapshot: remote UNAVAILABLE"));
  EXPECT_EQ(State().Status, "catching_up");
  EXPECT_EQ(State().SnapshotID, "snap-1");
  EXPECT_THAT(MappedPaths(), ElementsAre("", "f.txt"));

  server.acknowledge_error.reset();
  // A whole engine cycle is run here, as repeating the acknowledgement belongs to catching up and
  // not to building a snapshot.
  ASSERT_TRUE(engine.RunOnce(ctx).has_value());
  EXPECT_EQ(State().Status, "online");
  // The sequence is 0 because this test leaves the server's baseline unset.
  EXPECT_EQ(server.acknowledgements.front(), std::make_pair(int64_t{0}, std::string("snap-1")));
  // The key served this snapshot: a later rebuild must not be answered with it again.
  EXPECT_EQ(Setting("snapshot_idempotency_key"), "");
  SetStatus("rebuild_required");
  ASSERT_TRUE(engine.RunOnce(ctx).has_value());
  // Two keys in total also show that the repeated acknowledgement created no snapshot of its own:
  // one belongs to the first run and one to the rebuild.
  ASSERT_THAT(server.snapshot_keys, SizeIs(2));
  EXPECT_NE(server.snapshot_keys[0], server.snapshot_keys[1]);
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
