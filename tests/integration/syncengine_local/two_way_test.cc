// Two-way sync through whole cycles on two devices and the real reference server: both folders
// end equal to the server's tree, and no content written on either side is ever lost.
#include <gmock/gmock.h>

#include "two_way_fixture.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::SizeIs;

TEST_F(TwoWayTest, ChangesOnEitherSideReachTheOther) {
  // Nested trees travel level by level.
  Mkdirs(a_, "Docs/Sub/Deep");
  Write(a_, "Docs/Sub/Deep/deep.txt", "deep content");
  Write(a_, "Docs/a.txt", "alpha");
  Write(a_, "top.txt", "top");
  Mkdirs(b_, "Photos");
  Write(b_, "Photos/p.jpg", std::string(100, 'p'));  // several parts
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(b_.Abs("Docs/Sub/Deep/deep.txt")), "deep content");
  EXPECT_EQ(ReadFile(a_.Abs("Photos/p.jpg")), std::string(100, 'p'));

  // Edits, renames and case-only renames.
  Write(b_, "Docs/a.txt", "alpha, edited on B");
  Move(a_, "top.txt", "renamed.txt");
  Move(b_, "Photos", "Pictures");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(a_.Abs("Docs/a.txt")), "alpha, edited on B");
  EXPECT_TRUE(fs::exists(b_.Abs("renamed.txt")));
  EXPECT_TRUE(fs::exists(a_.Abs("Pictures/p.jpg")));

  MoveByCase(b_, "renamed.txt", "Renamed.txt");
  MoveByCase(a_, "Docs", "docs");
  ASSERT_TRUE(Converge());
  EXPECT_THAT(LocalTree(a_), Contains(Key("Renamed.txt")));
  EXPECT_THAT(LocalTree(b_), Contains(Key("docs/a.txt")));
  EXPECT_THAT(ServerTree(), Not(Contains(Key("Docs"))));

  // Moves across directories, and deletions.
  Move(a_, "docs/a.txt", "docs/Sub/a.txt");
  fs::remove_all(b_.Abs("Pictures"));
  Mkdirs(b_, "New");
  Write(b_, "New/x.txt", "x");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(b_.Abs("docs/Sub/a.txt")), "alpha, edited on B");
  EXPECT_FALSE(fs::exists(a_.Abs("Pictures")));
  EXPECT_EQ(ReadFile(a_.Abs("New/x.txt")), "x");
  EXPECT_EQ(LocalTree(a_), ServerTree());
  ExpectNothingLost();
}

TEST_F(TwoWayTest, FreshEditReachesTheServerInTheCycleThatFirstMeetsIt) {
  Write(a_, "doc.txt", "before");
  ASSERT_TRUE(Converge());
  // Saved just now, as the watcher's wake-up finds it: too fresh for the first scan, so the
  // cycle waits for it to hold still and its rescan queues the upload.
  std::ofstream(a_.Abs("doc.txt"), std::ios::binary | std::ios::trunc) << "saved just now";
  written_.insert(base::Sha256Hex("saved just now"));
  auto done = Cycle(a_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(ServerTree()["doc.txt"], base::Sha256Hex("saved just now"));
  ExpectNothingLost();
}

TEST_F(TwoWayTest, EditStampedInTheFutureNeitherBlocksNorHidesAFreshEdit) {
  Write(a_, "doc.txt", "before");
  Write(a_, "other.txt", "other before");
  ASSERT_TRUE(Converge());
  std::ofstream(a_.Abs("doc.txt"), std::ios::binary | std::ios::trunc) << "from a fast clock";
  Stamp(a_, "doc.txt", -3600);
  std::ofstream(a_.Abs("other.txt"), std::ios::binary | std::ios::trunc) << "other, saved now";
  written_.insert(base::Sha256Hex("other, saved now"));
  // The cycle does not wait an hour for the first file, still waits for the second, and keeps
  // both edits.
  auto done = Cycle(a_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(ServerTree()["other.txt"], base::Sha256Hex("other, saved now"));
  EXPECT_EQ(ReadFile(a_.Abs("doc.txt")), "from a fast clock");
  ExpectNothingLost();
}

TEST_F(TwoWayTest, ConcurrentEditsOfOneFileKeepBothContents) {
  Write(a_, "shared.txt", "base");
  ASSERT_TRUE(Converge());

  Write(a_, "shared.txt", "edited on A");
  Write(b_, "shared.txt", "edited on B, differently");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(LocalTree(a_), LocalTree(b_));
  ExpectNothingLost();
}

TEST_F(TwoWayTest, EditMeetsARemoteDeletion) {
  Mkdirs(a_, "dir");
  Write(a_, "dir/keep.txt", "keep");
  ASSERT_TRUE(Converge());

  fs::remove_all(a_.Abs("dir"));
  Write(b_, "dir/keep.txt", "edited on B while A deleted the directory");
  ASSERT_TRUE(Converge());
  ExpectNothingLost();
}

TEST_F(TwoWayTest, NewFileTakesTheNameTheServerGaveIt) {
  Write(a_, "report.txt", "A's report");
  ASSERT_TRUE(a_.engine.scan(ctx_));  // queued under the name report.txt
  Write(b_, "report.txt", "B's report");
  ASSERT_TRUE(Cycle(b_));  // the server now holds report.txt
  ASSERT_TRUE(a_.engine.submitTransfers(ctx_));
  EXPECT_FALSE(fs::exists(a_.Abs("report.txt")));
  EXPECT_EQ(ReadFile(a_.Abs("report (1).txt")), "A's report");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(b_.Abs("report (1).txt")), "A's report");
  EXPECT_EQ(ReadFile(a_.Abs("report.txt")), "B's report");
  ExpectNothingLost();
}

TEST_F(TwoWayTest, VersionConflictNeedsAttentionAndKeepsTheEdit) {
  server_->Control("/_test/settings", {{"version_conflict", "error"}});
  Write(a_, "f.txt", "v1");
  ASSERT_TRUE(Converge());

  Write(a_, "f.txt", "A's edit, queued on version 1");
  ASSERT_TRUE(a_.engine.scan(ctx_));
  Write(b_, "f.txt", "B's edit, stored first");
  ASSERT_TRUE(Cycle(b_));
  ASSERT_TRUE(a_.engine.submitTransfers(ctx_));
  auto attention = a_.store->AttentionCount(ctx_);
  ASSERT_TRUE(attention);
  EXPECT_EQ(*attention, 1);
  server_->Control("/_test/settings", {{"version_conflict", "copy"}});
  ASSERT_TRUE(Converge());
  ExpectNothingLost();
}

TEST_F(TwoWayTest, RetryableVerdictLeavesTheOperationForTheNextCycle) {
  Mkdirs(a_, "made");
  server_->Control("/_test/settings", {{"retryable_operations", 1}});
  auto first = Cycle(a_);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Text(), ::testing::HasSubstr("remains pending after retryable result"));
  auto counts = a_.store->QueueCounts(ctx_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->operations, 1);
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ServerTree(), (Tree{{"made", "dir"}}));
}

// A remote change inside a directory that was just moved locally arrives before the local scan
// reports the move: it lands where the directory is now, and the move still reaches the server.
TEST_F(TwoWayTest, RemoteEditBelowALocallyMovedDirectory) {
  Mkdirs(a_, "d");
  Write(a_, "d/x.txt", "x");
  ASSERT_TRUE(Converge());

  Write(a_, "d/y.txt", "y");
  Write(a_, "d/z.txt", "z");
  ASSERT_TRUE(Converge());

  // An edit, a rename and a deletion below the directory, all before A's scan sees the move.
  Write(b_, "d/x.txt", "x, edited on B");
  Move(b_, "d/y.txt", "d/y2.txt");
  fs::remove(b_.Abs("d/z.txt"));
  ASSERT_TRUE(Cycle(b_));
  Move(a_, "d", "e");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(LocalTree(a_), (Tree{{"e", "dir"},
                                 {"e/x.txt", base::Sha256Hex("x, edited on B")},
                                 {"e/y2.txt", base::Sha256Hex("y")}}));
  ExpectNothingLost();
}

// A moves folder s into folder r; before A's scan reports it, another client moves r into s on
// the server and then deletes r there, and A reads both in one go. The two moves cannot both
// hold, and what r held is neither lost nor left mapped to the deleted nodes, where no change
// would ever reach the server again: the two sides agree in the end.
TEST_F(TwoWayTest, FolderTheServerMovedIntoTheOneMovedIntoItAndDeleted) {
  Mkdirs(a_, "r");
  Write(a_, "r/kept.txt", "kept in r");
  Mkdirs(a_, "s");
  Write(a_, "s/f.txt", "f in s");
  ASSERT_TRUE(Converge());

  Move(a_, "s", "r/s");
  std::map<std::string, remote::SyncNode> named;
  for (auto& node : ServerNodes()) named[node.Name] = node;
  ASSERT_TRUE(
      b_.client->UpdateNode(ctx_, named["r"].ID, named["r"].LockVersion, "r", named["s"].ID));
  ASSERT_TRUE(b_.client->TrashNode(ctx_, named["r"].ID));
  ASSERT_TRUE(Converge());
  // r held A's change (s moved in), so it stays, whole.
  EXPECT_EQ(ServerTree(), (Tree{{"r", "dir"},
                                {"r/kept.txt", base::Sha256Hex("kept in r")},
                                {"r/s", "dir"},
                                {"r/s/f.txt", base::Sha256Hex("f in s")}}));
  ExpectNothingLost();
}

// A remote edit below a directory deleted locally meanwhile: the edit is kept, in the directory
// made again, rather than dropped with it.
TEST_F(TwoWayTest, RemoteEditBelowALocallyDeletedDirectoryIsKept) {
  Mkdirs(a_, "d");
  Write(a_, "d/x.txt", "x");
  Write(a_, "d/y.txt", "y");
  ASSERT_TRUE(Converge());

  Write(b_, "d/x.txt", "x, edited on B");
  ASSERT_TRUE(Cycle(b_));
  fs::remove_all(a_.Abs("d"));
  ASSERT_TRUE(Converge());
  EXPECT_EQ(LocalTree(a_), (Tree{{"d", "dir"}, {"d/x.txt", base::Sha256Hex("x, edited on B")}}));
  ExpectNothingLost();
}

// A remote edit of a file renamed locally in letter case only: on a file system that tells the
// two spellings apart the new version still lands in the renamed file (as on Windows), and no
// second spelling appears beside it.
TEST_F(TwoWayTest, RemoteEditOfAFileRenamedLocallyInLetterCase) {
  Write(a_, "x.txt", "x");
  ASSERT_TRUE(Converge());

  Write(b_, "x.txt", "x, edited on B");
  ASSERT_TRUE(Cycle(b_));
  MoveByCase(a_, "x.txt", "X.TXT");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(LocalTree(a_), (Tree{{"X.TXT", base::Sha256Hex("x, edited on B")}}));
  ExpectNothingLost();
}

// Both devices move one file to different places; A has not scanned its move when the server's
// move reaches it, through the feed or through a rebuild after an expired cursor. The file ends
// in one place (A's move is the later one), never fetched again beside A's copy.
TEST_F(TwoWayTest, FileMovedOnBothDevicesEndsInOnePlace) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "feed");
    const std::string name = rebuild ? "r.txt" : "f.txt";
    Write(a_, name, "moved twice " + name);
    ASSERT_TRUE(Converge());

    Move(b_, name, "b-" + name);
    ASSERT_TRUE(Cycle(b_));
    if (rebuild) server_->Control("/_test/expire", {{"cursors", true}, {"snapshots", false}});
    Move(a_, name, "a-" + name);
    ASSERT_TRUE(Converge());
    Tree server = ServerTree();
    EXPECT_THAT(server, Contains(Key("a-" + name)));
    EXPECT_THAT(server, Not(Contains(Key("b-" + name))));
    EXPECT_THAT(server, Not(Contains(Key(name))));
  }
  ExpectNothingLost();
}

// B moves a synced file and writes a new file under its old name; before B scans, it meets the
// node again through the feed (A renamed it) or through a rebuild after an expired cursor.
// Nothing is fetched again and the new file is not set aside: the server holds each content
// once, the node where B put it (B's move is the later one).
TEST_F(TwoWayTest, FileMovedLocallyWithANewOneAtItsOldName) {
  for (bool rebuild : {false, true}) {
    const std::string tag = rebuild ? "r" : "f";
    SCOPED_TRACE(tag);
    Write(a_, tag + ".txt", "first " + tag);
    ASSERT_TRUE(Converge());
    Move(b_, tag + ".txt", tag + ".bin");
    Write(b_, tag + ".txt", "new at the old name " + tag);
    if (rebuild) {
      server_->Control("/_test/expire", {{"cursors", true}, {"snapshots", false}});
    } else {
      Move(a_, tag + ".txt", tag + "-renamed.txt");
      ASSERT_TRUE(Cycle(a_));
    }
    ASSERT_TRUE(Converge());
    Tree mine;  // this round's entries
    for (const auto& [path, digest] : ServerTree()) {
      if (path.starts_with(tag)) mine.emplace(path, digest);
    }
    EXPECT_EQ(mine, (Tree{{tag + ".txt", base::Sha256Hex("new at the old name " + tag)},
                          {tag + ".bin", base::Sha256Hex("first " + tag)}}));
  }
  ExpectNothingLost();
}

// B moves a synced file while A edits it; B meets the edit before scanning, through the feed or
// a rebuild, and the first download of it fails. The edit follows the move (the file is never
// fetched again at its old name), and the failed download leaves the moved file where it was.
TEST_F(TwoWayTest, RemoteEditOfALocallyMovedFileFollowsIt) {
  for (bool rebuild : {false, true}) {
    const std::string tag = rebuild ? "r" : "f";
    SCOPED_TRACE(tag);
    Write(a_, tag + ".bin", "first " + tag);
    ASSERT_TRUE(Converge());
    Mkdirs(b_, tag);
    Move(b_, tag + ".bin", tag + "/" + tag + ".bin");
    Write(a_, tag + ".bin", "edited on A " + tag);
    ASSERT_TRUE(Cycle(a_));
    if (rebuild) server_->Control("/_test/expire", {{"cursors", true}, {"snapshots", false}});
    server_->Control("/_test/faults", {{"kind", "fail"},
                                       {"method", "GET"},
                                       {"path", "/api/v1/nodes/*"},
                                       {"count", 1},
                                       {"status", 503}});
    EXPECT_FALSE(Cycle(b_));
    server_->Control("DELETE", "/_test/faults", nullptr);
    EXPECT_EQ(ReadFile(b_.Abs(tag + "/" + tag + ".bin")), "first " + tag);
    ASSERT_TRUE(Converge());
    Tree mine;  // this round's entries
    for (const auto& [path, digest] : ServerTree()) {
      if (path.starts_with(tag)) mine.emplace(path, digest);
    }
    EXPECT_EQ(mine, (Tree{{tag, "dir"},
                          {tag + "/" + tag + ".bin", base::Sha256Hex("edited on A " + tag)}}));
  }
  ExpectNothingLost();
}

// A's upload of a new file completes, but the cycle fails before the server's event for it
// comes back; the user renames the file meanwhile. The node is not fetched again under the old
// name: the server ends with the file once, under the new name.
TEST_F(TwoWayTest, OwnUploadRenamedBeforeItsEventIsNotFetchedAgain) {
  Write(a_, "draft.txt", "draft");
  server_->Control("/_test/faults",
                   {{"kind", "fail"}, {"path", "/api/v1/nodes/*"}, {"count", 1}, {"status", 503}});
  EXPECT_FALSE(Cycle(a_));  // the upload completed; reading its name failed
  server_->Control("DELETE", "/_test/faults", nullptr);
  Move(a_, "draft.txt", "final.txt");
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ServerTree(), (Tree{{"final.txt", base::Sha256Hex("draft")}}));
  ExpectNothingLost();
}

// A's upload of a new file completes but reading its name fails; B renames the file before A's
// next cycle, whose rebuild brings the node under its new name. The file A sent is the same node:
// it does not stay beside it (nor stop every later cycle on the name it now collides with).
TEST_F(TwoWayTest, OwnUploadRenamedElsewhereBeforeItsNameWasReadEndsAsOneFile) {
  Write(a_, "draft.txt", "draft");
  server_->Control("/_test/faults",
                   {{"kind", "fail"}, {"path", "/api/v1/nodes/*"}, {"count", 1}, {"status", 503}});
  EXPECT_FALSE(Cycle(a_));  // the upload completed; reading its name failed
  server_->Control("DELETE", "/_test/faults", nullptr);
  ASSERT_TRUE(Cycle(b_));
  Move(b_, "draft.txt", "final.txt");
  ASSERT_TRUE(Cycle(b_));
  // A rebuilds from a snapshot, which names the node only by its new name.
  server_->Control("/_test/expire", {{"cursors", true}, {"snapshots", false}});
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ServerTree(), (Tree{{"final.txt", base::Sha256Hex("draft")}}));
  ExpectNothingLost();
}

// A's upload of a new file completes but reading its name fails; B renames the node, and the
// user moves the file A sent before A hears of either. Through the feed or a rebuild, A does not
// fetch the node again under the server's name: the content stays on the server once.
TEST_F(TwoWayTest, OwnUploadRenamedOnTheServerAndMovedLocallyEndsAsOneFile) {
  for (bool rebuild : {false, true}) {
    const std::string tag = rebuild ? "r" : "f";
    SCOPED_TRACE(tag);
    Write(a_, tag + "-draft.txt", "draft " + tag);
    server_->Control(
        "/_test/faults",
        {{"kind", "fail"}, {"path", "/api/v1/nodes/*"}, {"count", 1}, {"status", 503}});
    EXPECT_FALSE(Cycle(a_));  // the upload completed; reading its name failed
    server_->Control("DELETE", "/_test/faults", nullptr);
    ASSERT_TRUE(Cycle(b_));
    Move(b_, tag + "-draft.txt", tag + "-server.txt");
    ASSERT_TRUE(Cycle(b_));
    Move(a_, tag + "-draft.txt", tag + "-mine.txt");
    if (rebuild) server_->Control("/_test/expire", {{"cursors", true}, {"snapshots", false}});
    ASSERT_TRUE(Converge());
    int copies = 0;
    for (const auto& [path, digest] : ServerTree()) {
      if (digest == base::Sha256Hex("draft " + tag)) ++copies;
    }
    EXPECT_EQ(copies, 1);
  }
  ExpectNothingLost();
}

// A new device's first sync writes some files, then stops on a failed download before any
// mapping is saved; meanwhile the user renames one written file and deletes another. The renamed
// file is the download, moved: the server node follows it and nothing is fetched twice. A file
// the user had before the download, with the same content, is not taken for it.
TEST_F(TwoWayTest, DownloadMovedBeforeItsMappingWasSavedIsNotFetchedAgain) {
  Write(a_, "a.txt", "moved content");
  Write(a_, "b.txt", "kept content");
  Write(a_, "zz-last.txt", "last");
  ASSERT_TRUE(Converge());
  std::map<std::string, std::string> ids;  // name -> node id
  for (const auto& node : ServerNodes()) ids[node.Name] = node.ID;

  Device c;
  Join(c, "C");
  Mkdirs(c, "old");
  Write(c, "old/copy.txt", "kept content");
  server_->Control("/_test/faults", {{"kind", "fail"},
                                     {"path", "/api/v1/nodes/" + ids["zz-last.txt"] + "/content"},
                                     {"count", 1},
                                     {"status", 503}});
  EXPECT_FALSE(Cycle(c));
  server_->Control("DELETE", "/_test/faults", nullptr);
  ASSERT_TRUE(fs::exists(c.Abs("a.txt")) && fs::exists(c.Abs("b.txt")));
  // As if b.txt had been announced two minutes after old/copy.txt was made.
  auto later = base::Now() + std::chrono::hours(24) + std::chrono::minutes(2);
  ASSERT_TRUE(c.store->ExpectedWrite(ctx_, syncengine::Key("b.txt"), ids["b.txt"], 12,
                                     base::Sha256Hex("kept content"), later));
  Move(c, "a.txt", "renamed.txt");
  ASSERT_TRUE(fs::remove(c.Abs("b.txt")));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Cycle(c));
  Tree expected = {{"renamed.txt", base::Sha256Hex("moved content")},
                   {"b.txt", base::Sha256Hex("kept content")},
                   {"old", "dir"},
                   {"old/copy.txt", base::Sha256Hex("kept content")},
                   {"zz-last.txt", base::Sha256Hex("last")}};
  EXPECT_EQ(ServerTree(), expected);
  EXPECT_EQ(LocalTree(c), expected);
  std::string renamed_id;
  for (const auto& node : ServerNodes()) {
    if (node.Name == "renamed.txt" && node.TrashState == "active") renamed_id = node.ID;
  }
  EXPECT_EQ(renamed_id, ids["a.txt"]);
  ExpectNothingLost();
}

// B catches up on several new versions of one file at once: each download fetches the current
// content, whatever version its event names. The file is fetched as it must be, and nothing
// of it is set aside as if it were a local edit.
TEST_F(TwoWayTest, CatchingUpOnSeveralVersionsKeepsNoRecoveryCopies) {
  Write(a_, "notes.txt", "v1");
  ASSERT_TRUE(Converge());
  for (const char* content : {"v2, longer", "v3, longer still", "v4"}) {
    Write(a_, "notes.txt", content);
    ASSERT_TRUE(Cycle(a_));
  }
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(b_.Abs("notes.txt")), "v4");
  EXPECT_THAT(RecoveryDigests(b_), ::testing::IsEmpty());
  auto warning = b_.store->Setting(ctx_, "sync_warning");
  EXPECT_EQ(warning.value_or("?"), "");
}

// A directory made on the server is mapped from its own event without a rebuild; a copy of a
// whole tree (one creation event per copied node) still arrives whole, and a directory that
// comes back from the trash with its content is filled by a rebuild.
TEST_F(TwoWayTest, NewRemoteDirectoriesArriveWithoutARebuild) {
  Mkdirs(a_, "src/inner");
  Write(a_, "src/one.txt", "one");
  Write(a_, "src/inner/two.txt", "two");
  ASSERT_TRUE(Converge());
  std::string src_id;
  for (const auto& node : ServerNodes()) {
    if (node.Name == "src") src_id = node.ID;
  }
  ASSERT_FALSE(src_id.empty());

  auto made = b_.client->CreateDirectory(ctx_, remote_root_, "made", base::NewUUID());
  ASSERT_TRUE(made) << made.error().Text();
  auto copied = b_.client->CopyNode(ctx_, src_id, *made, base::NewUUID());
  ASSERT_TRUE(copied) << copied.error().Text();
  ASSERT_TRUE(a_.engine.changes(ctx_));
  auto state = a_.store->State(ctx_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, kStatusOnline);
  EXPECT_EQ(ReadFile(a_.Abs("made/src/one.txt")), "one");
  EXPECT_EQ(ReadFile(a_.Abs("made/src/inner/two.txt")), "two");

  // Trashed and restored: it enters the scope again with its content.
  ASSERT_TRUE(b_.client->TrashNode(ctx_, *made));
  ASSERT_TRUE(Converge());
  ASSERT_FALSE(fs::exists(a_.Abs("made")));
  ASSERT_TRUE(b_.client->RestoreNode(ctx_, *made, base::NewUUID()));
  ASSERT_TRUE(a_.engine.changes(ctx_));
  state = a_.store->State(ctx_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, kStatusRebuildRequired);
  ASSERT_TRUE(Converge());
  EXPECT_EQ(ReadFile(a_.Abs("made/src/inner/two.txt")), "two");
  EXPECT_EQ(LocalTree(a_), ServerTree());
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
