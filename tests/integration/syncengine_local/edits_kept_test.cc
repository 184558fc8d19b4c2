// A user's edit is never undone or set aside while the server side of that file did not change:
// rebuilds, renames on the server and the device's own moves coming back all keep it in place,
// and it reaches the server.
#include <gmock/gmock.h>

#include "two_way_fixture.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::IsEmpty;

class EditsKeptTest : public TwoWayTest {
 protected:
  // The live node of that name.
  remote::SyncNode NodeNamed(const std::string& name) {
    for (auto& node : ServerNodes()) {
      if (node.Name == name && node.TrashState == "active") return node;
    }
    ADD_FAILURE() << "no node " << name;
    return {};
  }

  void RequestRebuild(Device& device) {
    auto state = device.store->State(ctx_);
    ASSERT_TRUE(state);
    state->Status = kStatusRebuildRequired;
    ASSERT_TRUE(device.store->SetState(ctx_, *state));
  }

  // The edit is the file's content everywhere, and nothing was set aside for it.
  void ExpectEditEverywhere(const std::string& path, const std::string& content) {
    EXPECT_EQ(ServerTree()[path], base::Sha256Hex(content));
    EXPECT_EQ(ReadFile(a_.Abs(path)), content);
    EXPECT_EQ(ReadFile(b_.Abs(path)), content);
    EXPECT_THAT(RecoveryDigests(a_), IsEmpty());
    EXPECT_THAT(RecoveryDigests(b_), IsEmpty());
  }
};

// The user saves a file and makes a new folder beside it, and waits.
TEST_F(EditsKeptTest, EditBesideANewFolderReachesTheServer) {
  Write(a_, "f.txt", "old content");
  ASSERT_TRUE(Converge());

  Write(a_, "f.txt", "new content, saved with a new folder");
  Mkdirs(a_, "new folder");
  ASSERT_TRUE(Converge());
  ExpectEditEverywhere("f.txt", "new content, saved with a new folder");
  ExpectNothingLost();
}

// An edit queued for upload (or not yet scanned) meets a rebuild of the index or a rename of
// its file on the server before it is sent.
TEST_F(EditsKeptTest, EditWaitingToUploadOutlivesARebuildOrARemoteRename) {
  enum class Meets { kUserRebuild, kExpiredCursor, kExpiredCursorUnscanned, kRemoteRename };
  int round = 0;
  for (Meets meets : {Meets::kUserRebuild, Meets::kExpiredCursor, Meets::kExpiredCursorUnscanned,
                      Meets::kRemoteRename}) {
    SCOPED_TRACE(round);
    const std::string name = "f" + std::to_string(round++) + ".txt";
    Write(a_, name, "before " + name);
    ASSERT_TRUE(Converge());

    const std::string edit = "the user's edit of " + name;
    Write(a_, name, edit);
    if (meets != Meets::kExpiredCursorUnscanned) {
      ASSERT_TRUE(a_.engine.scan(ctx_));
    }
    std::string path = name;
    switch (meets) {
      case Meets::kUserRebuild:
        RequestRebuild(a_);
        break;
      case Meets::kExpiredCursor:
      case Meets::kExpiredCursorUnscanned:
        server_->Control("/_test/expire", {{"cursors", true}, {"snapshots", false}});
        break;
      case Meets::kRemoteRename: {
        remote::SyncNode node = NodeNamed(name);
        path = "renamed-" + name;
        ASSERT_TRUE(b_.client->UpdateNode(ctx_, node.ID, node.LockVersion, path, ""));
        break;
      }
    }
    ASSERT_TRUE(Converge());
    ExpectEditEverywhere(path, edit);
  }
  ExpectNothingLost();
}

// A moves directory d to e; the server's event for that move comes back in the same feed read
// as another client's trash of d/z and rename of d/y. Neither is lost on the way: z stays gone
// and y keeps its new name.
TEST_F(EditsKeptTest, ChildEventsBehindTheDevicesOwnDirectoryMove) {
  Mkdirs(a_, "d");
  Write(a_, "d/y.txt", "y");
  Write(a_, "d/z.txt", "z");
  ASSERT_TRUE(Converge());

  Move(a_, "d", "e");
  ASSERT_TRUE(a_.engine.scan(ctx_));
  ASSERT_TRUE(a_.engine.submitOperations(ctx_));  // the server has e now; A has not heard
  ASSERT_TRUE(b_.client->TrashNode(ctx_, NodeNamed("z.txt").ID));
  remote::SyncNode y = NodeNamed("y.txt");
  ASSERT_TRUE(b_.client->UpdateNode(ctx_, y.ID, y.LockVersion, "y2.txt", ""));
  ASSERT_TRUE(Converge());
  Tree expected = {{"e", "dir"}, {"e/y2.txt", base::Sha256Hex("y")}};
  EXPECT_EQ(ServerTree(), expected);
  EXPECT_EQ(LocalTree(a_), expected);
}

// Folder A is deleted and an unrelated folder B made right after, which the file system may
// give A's freed identity. B is a new folder, not A renamed: A goes to the trash with its file,
// and B arrives with its own file.
TEST_F(EditsKeptTest, NewFolderWithADeletedFoldersIdentityIsNotItsMove) {
  Mkdirs(a_, "A");
  Write(a_, "A/x.txt", "x");
  ASSERT_TRUE(Converge());
  const std::string a_id = NodeNamed("A").ID;

  auto old_dir = platform::ExamineEntry(a_.Abs("A"));
  ASSERT_TRUE(old_dir && old_dir->has_value());
  fs::remove_all(a_.Abs("A"));
  // Inode numbers are handed out again at once, but not always: try until B has A's.
  bool reused = false;
  for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
    ASSERT_TRUE(platform::MakeDirectory(a_.Abs("B")));
    auto made = platform::ExamineEntry(a_.Abs("B"));
    ASSERT_TRUE(made && made->has_value());
    reused = (*made)->index == (*old_dir)->index;
    if (!reused) {
      ASSERT_TRUE(platform::RemoveTree(a_.Abs("B")));
    }
  }
  if (!reused) GTEST_SKIP() << "the file system did not hand out the freed inode again";
  Write(a_, "B/new.txt", "new in B");
  ASSERT_TRUE(Converge());
  Tree expected = {{"B", "dir"}, {"B/new.txt", base::Sha256Hex("new in B")}};
  EXPECT_EQ(ServerTree(), expected);
  EXPECT_EQ(LocalTree(b_), expected);
  EXPECT_NE(NodeNamed("B").ID, a_id);
}

// A's upload of a new file completed but the cycle failed before it read the node's name; the
// user edits the file, and another device renames the node. The edit is neither set aside nor
// dropped: it reaches the server.
TEST_F(EditsKeptTest, EditOfAFileWhoseUploadCompletedReachesTheServer) {
  for (bool renamed : {false, true}) {
    const std::string tag = renamed ? "r" : "k";
    SCOPED_TRACE(tag);
    Write(a_, tag + "-draft.txt", "draft " + tag);
    server_->Control(
        "/_test/faults",
        {{"kind", "fail"}, {"path", "/api/v1/nodes/*"}, {"count", 1}, {"status", 503}});
    EXPECT_FALSE(Cycle(a_));  // the upload completed; reading its name failed
    server_->Control("DELETE", "/_test/faults", nullptr);
    if (renamed) {
      ASSERT_TRUE(Cycle(b_));
      Move(b_, tag + "-draft.txt", tag + "-final.txt");
      ASSERT_TRUE(Cycle(b_));
    }
    const std::string edit = "draft " + tag + ", edited after it was sent";
    Write(a_, tag + "-draft.txt", edit);
    ASSERT_TRUE(Converge());
    bool live = false;
    for (const auto& [path, digest] : ServerTree()) live = live || digest == base::Sha256Hex(edit);
    EXPECT_TRUE(live);
    EXPECT_THAT(RecoveryDigests(a_), IsEmpty());
  }
  ExpectNothingLost();
}

// B renames a file by letter case alone and saves it through a temporary file (a new identity);
// meanwhile A edits the file under its old spelling. Both edits are kept, and B never writes
// the server's content under the old spelling beside its own: two names one file system takes
// for one would stop B's scan for good. A rename already queued meets A's newer version as a
// conflict, held for the user.
TEST_F(EditsKeptTest, RemoteEditMeetsACaseRenameSavedThroughATemporaryFile) {
  for (bool scanned : {false, true}) {
    const std::string tag = scanned ? "s" : "u";
    SCOPED_TRACE(tag);
    const std::string lower = tag + "-notes.txt", upper = tag + "-NOTES.TXT";
    Write(a_, lower, "first " + tag);
    ASSERT_TRUE(Converge());

    Move(b_, lower, upper);
    Write(b_, upper + ".tmp", "B's edit " + tag);
    Move(b_, upper + ".tmp", upper);
    if (scanned) {
      ASSERT_TRUE(b_.engine.scan(ctx_));  // the rename is queued, not yet sent
    }
    Write(a_, lower, "A's edit " + tag);
    ASSERT_TRUE(Cycle(a_));
    if (scanned) {
      for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Cycle(b_));
        ASSERT_TRUE(Cycle(a_));
      }
    } else {
      ASSERT_TRUE(Converge());
    }
    std::set<std::string> keys;
    for (const auto& [path, what] : LocalTree(b_)) {
      EXPECT_TRUE(keys.insert(Key(path)).second) << "two spellings on B: " << path;
    }
    std::set<std::string> live;
    for (const auto& [path, digest] : ServerTree()) live.insert(digest);
    EXPECT_TRUE(live.contains(base::Sha256Hex("A's edit " + tag)));
  }
  ExpectNothingLost();
}

// A sends a new version of a file and, before that version's event comes back, moves the file
// into a folder (and B renames it meanwhile, in one round). The event finds the file gone from
// its place: it was moved, not deleted, so the node follows it instead of coming back at the
// old place beside a second, new copy.
TEST_F(EditsKeptTest, OwnVersionOfAFileMovedBeforeItsEventCameBack) {
  for (bool renamed_elsewhere : {false, true}) {
    const std::string tag = renamed_elsewhere ? "r" : "k";
    SCOPED_TRACE(tag);
    Write(a_, tag + ".txt", "first " + tag);
    ASSERT_TRUE(Converge());

    const std::string edit = "A's edit of " + tag;
    Write(a_, tag + ".txt", edit);
    ASSERT_TRUE(a_.engine.scan(ctx_));
    ASSERT_TRUE(a_.engine.submitTransfers(ctx_));  // sent; its event not yet read
    Mkdirs(a_, tag + "-folder");
    Move(a_, tag + ".txt", tag + "-folder/" + tag + "-moved.txt");
    std::string expected = tag + "-folder/" + tag + "-moved.txt";
    if (renamed_elsewhere) {
      remote::SyncNode node = NodeNamed(tag + ".txt");
      ASSERT_TRUE(b_.client->UpdateNode(ctx_, node.ID, node.LockVersion, tag + "-B.txt", ""));
    }
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(Cycle(a_));
      ASSERT_TRUE(Cycle(b_));
    }
    int copies = 0;
    for (const auto& [path, digest] : ServerTree()) copies += digest == base::Sha256Hex(edit);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(LocalTree(a_), LocalTree(b_));
    EXPECT_EQ(ServerTree(), LocalTree(a_));
    if (!renamed_elsewhere) {
      EXPECT_EQ(ServerTree()[expected], base::Sha256Hex(edit));
    }
  }
  ExpectNothingLost();
}

// The user moves a synced file into a folder; before that move reaches the server, the user
// deletes the moved file (and may make a new file under the old name, before the delete or right
// after it, when the new file takes the freed identity), or moves it again. The last change
// reaches the server without a conflict, and a new file is not the moved file's next version: it
// stays where the user made it.
TEST_F(EditsKeptTest, FileChangedAgainAfterItsMoveWasQueued) {
  enum class then { deleted, replaced_then_deleted, deleted_then_replaced, moved_again };
  for (then next : {then::deleted, then::replaced_then_deleted, then::deleted_then_replaced,
                    then::moved_again}) {
    const std::string tag(1, "dnrm"[static_cast<int>(next)]);
    SCOPED_TRACE(tag);
    Mkdirs(a_, tag);
    Write(a_, tag + ".bin", "first " + tag);
    ASSERT_TRUE(Converge());

    Move(a_, tag + ".bin", tag + "/a.bin");
    ASSERT_TRUE(a_.engine.scan(ctx_));  // queues the move, not sent yet
    Tree expected = {{tag, "dir"}};
    switch (next) {
      case then::moved_again:
        Move(a_, tag + "/a.bin", tag + "/b.bin");
        expected[tag + "/b.bin"] = base::Sha256Hex("first " + tag);
        break;
      case then::deleted:
        ASSERT_TRUE(fs::remove(a_.Abs(tag + "/a.bin")));
        break;
      case then::replaced_then_deleted:
        Write(a_, tag + ".bin", "a new file");
        ASSERT_TRUE(fs::remove(a_.Abs(tag + "/a.bin")));
        expected[tag + ".bin"] = base::Sha256Hex("a new file");
        break;
      case then::deleted_then_replaced:
        ASSERT_TRUE(fs::remove(a_.Abs(tag + "/a.bin")));
        Write(a_, tag + ".bin", "a new file");
        expected[tag + ".bin"] = base::Sha256Hex("a new file");
        break;
    }
    ASSERT_TRUE(Converge());

    Tree mine;
    for (const auto& [path, what] : ServerTree()) {
      if (path == tag || path.starts_with(tag + ".") || path.starts_with(tag + "/")) {
        mine[path] = what;
      }
    }
    EXPECT_EQ(mine, expected);
    for (Device* device : {&a_, &b_}) {
      auto attention = device->store->AttentionCount(ctx_);
      ASSERT_TRUE(attention);
      EXPECT_EQ(*attention, 0) << device->name;
    }
  }
  ExpectNothingLost();
}

// The user renames folder x to b, and the server cannot take the rename at once; then the user
// deletes b. Folder x comes back (made again by the user, or by the sync for a file another
// device put in it), and the user saves a file into it. The rename that waited is stale: it does
// not take the folder, with the user's file, to b. Kept, b and a new x made beside it (with a
// file of a name b holds too) are both kept as they are.
TEST_F(EditsKeptTest, FolderBackAtItsPlaceIsNotTakenByTheRenameThatWaited) {
  enum class back { by_the_user, for_another_devices_file, new_beside_the_renamed };
  for (back how :
       {back::by_the_user, back::for_another_devices_file, back::new_beside_the_renamed}) {
    const std::string tag(1, "urn"[static_cast<int>(how)]);
    SCOPED_TRACE(tag);
    const std::string x = tag + "-x", b = tag + "-b";
    Mkdirs(a_, x);
    Write(a_, x + "/old.txt", "old " + tag);
    ASSERT_TRUE(Converge());

    const std::string old_id = NodeNamed("old.txt").ID;  // the rounds before deleted theirs
    Move(a_, x, b);
    server_->Control(
        "/_test/faults",
        {{"kind", "fail"}, {"path", "/api/v1/sync/operations"}, {"count", 1}, {"status", 503}});
    EXPECT_FALSE(Cycle(a_));  // the rename was refused for now and waits
    server_->Control("DELETE", "/_test/faults", nullptr);
    Tree expected = {{x, "dir"}, {x + "/mine.txt", base::Sha256Hex("mine " + tag)}};
    if (how == back::new_beside_the_renamed) {
      expected[b] = "dir";
      expected[b + "/old.txt"] = base::Sha256Hex("old " + tag);
      expected[x + "/old.txt"] = base::Sha256Hex("another old.txt");
    } else {
      fs::remove_all(tarnwell::testing::Utf8Path(a_.Abs(b)));
    }
    if (how != back::for_another_devices_file) {
      Mkdirs(a_, x);
    } else {
      Write(b_, x + "/theirs.txt", "theirs " + tag);
      ASSERT_TRUE(Cycle(b_));
      ASSERT_TRUE(a_.engine.changes(ctx_));  // brings x back for B's file
      expected[x + "/theirs.txt"] = base::Sha256Hex("theirs " + tag);
    }
    Write(a_, x + "/mine.txt", "mine " + tag);
    if (how == back::new_beside_the_renamed) Write(a_, x + "/old.txt", "another old.txt");
    ASSERT_TRUE(Converge());

    auto of_round = [&](const Tree& tree) {
      Tree mine;
      for (const auto& [path, what] : tree) {
        if (path.starts_with(tag + "-")) mine[path] = what;
      }
      return mine;
    };
    EXPECT_EQ(of_round(ServerTree()), expected);
    EXPECT_EQ(of_round(LocalTree(a_)), expected);
    EXPECT_EQ(of_round(LocalTree(b_)), expected);
    if (how == back::new_beside_the_renamed) {
      // The renamed folder's file goes on as the same node, its history with it.
      const std::string b_id = NodeNamed(b).ID;
      bool same_node = false;
      for (const auto& node : ServerNodes()) {
        same_node = same_node ||
                    (node.ID == old_id && node.ParentID == b_id && node.TrashState == "active");
      }
      EXPECT_TRUE(same_node);
    }
  }
  ExpectNothingLost();
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
