// The local scan against a real folder and a real store: what it skips, what it queues, and
// what it leaves alone.
#include <gmock/gmock.h>

#include <regex>

#include "local_fixture.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Adds readers for queued documents to the fixture. The case tables below receive the test as
// ScanTest& and set up the disk through the fixture's public helpers.
class ScanTest : public LocalFixture {
 protected:
  nlohmann::json Document(const localdb::Operation& op) {
    return nlohmann::json::parse(op.Request);
  }
  // nlohmann::json iterates an object in sorted key order, so the expected lists are alphabetical.
  // Comparing the whole list also catches a key that should have been left out.
  std::vector<std::string> Keys(const nlohmann::json& document) {
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

// One entry that the scan must pass over, and what the user is told about it.
struct SkipCase {
  std::string label;
  std::function<void(ScanTest&)> make;  // creates the entry under the root
  std::string entry;                    // its name
  std::string notice;                   // the warning's prefix, empty for a silent skip
  bool absolute = false;                // the notice names the absolute path
};

class SkipTest : public ScanTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipTest, EntryIsSkippedWithItsNotice) {
  const SkipCase& c = GetParam();
  ASSERT_TRUE(store_->SetSetting(ctx_, "sync_warning", "stale warning"));
  c.make(*this);
  if (IsSkipped()) return;
  ASSERT_TRUE(Scan()) << c.label;
  std::string expected;
  if (!c.notice.empty()) expected = c.notice + (c.absolute ? Abs(c.entry) : c.entry);
  EXPECT_EQ(Warning(), expected);
  EXPECT_THAT(PendingOps(), IsEmpty());
  EXPECT_THAT(Transfers(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SkipTest,
    ::testing::Values(
        SkipCase{"recovery copy",
                 [](ScanTest& t) {
                   t.WriteOld(".tarnwell-recovery-0f8fad5b-d9cb-469f-a165-70867728950e", "x");
                 },
                 ".tarnwell-recovery-0f8fad5b-d9cb-469f-a165-70867728950e", "本地内容已保留在 ",
                 true},
        SkipCase{"recovery directory",
                 [](ScanTest& t) {
                   t.MakeDir(".tarnwell-recovery-1");
                   t.WriteOld(".tarnwell-recovery-1/inner.txt", "x");
                 },
                 ".tarnwell-recovery-1", "本地内容已保留在 ", true},
        SkipCase{"symbolic link",
                 [](ScanTest& t) {
                   if (!MakeLink(t.dir_.path(), t.Abs("link"))) {
                     GTEST_SKIP() << "this system cannot make links";
                   }
                 },
                 "link", "已跳过符号链接或重解析点："},
        SkipCase{"reserved device name", [](ScanTest& t) { t.WriteOld("CON.txt", "x"); }, "CON.txt",
                 "已跳过无法同步的路径："},
        SkipCase{"trailing period", [](ScanTest& t) { t.WriteOld("notes.", "x"); }, "notes.",
                 "已跳过无法同步的路径："},
        SkipCase{"invalid directory is not descended",
                 [](ScanTest& t) {
                   // NTFS holds no ":" in a name (it names a stream there); Wine's folders can.
                   if (!platform::MakeDirectory(tarnwell::testing::ExactPath(t.Abs("a:b")))) {
                     GTEST_SKIP() << "this file system holds no \":\" in a name";
                   }
                   t.WriteOld("a:b/inner.txt", "x");
                 },
                 "a:b", "已跳过无法同步的路径："},
        SkipCase{"reserved directory name is not descended",
                 [](ScanTest& t) {
                   t.MakeDir("AUX");
                   t.WriteOld("AUX/inner.txt", "x");
                 },
                 "AUX", "已跳过无法同步的路径："},
        // Below a mapped directory, so that only the path's length keeps it from the server.
        SkipCase{"path over the limit",
                 [](ScanTest& t) {
                   t.MakeDir(std::string(120, 'd'));
                   t.Upsert(t.MappingOf(std::string(120, 'd'), "d", "root"));
                   t.WriteOld(std::string(120, 'd') + "/" + std::string(120, 'f'), "x");
                 },
                 std::string(120, 'd') + "/" + std::string(120, 'f'), "已跳过超长或非法路径："},
        SkipCase{"named pipe",
                 [](ScanTest& t) {
                   if (!tarnwell::testing::MakePipe(t.Abs("pipe"))) {
                     GTEST_SKIP() << "this file system holds no named pipes";
                   }
                 },
                 "pipe", "已跳过非普通文件："},
        SkipCase{"office lock file", [](ScanTest& t) { t.WriteOld("~$report.docx", "x"); },
                 "~$report.docx", ""},
        SkipCase{"thumbnail cache", [](ScanTest& t) { t.WriteOld("Thumbs.db", "x"); }, "Thumbs.db",
                 ""},
        SkipCase{"own temporary file", [](ScanTest& t) { t.WriteOld(".tarnwell-0123.part", "x"); },
                 ".tarnwell-0123.part", ""}),
    [](const ::testing::TestParamInfo<SkipCase>& info) {
      std::string name;
      for (char ch : info.param.label)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(ScanTest, WarningHoldsTheLastNoticeInWalkOrderAndClearsWhenNothingIsSkipped) {
  MakeDir("m");  // new directory: walked into between the two skipped entries
  if (!MakeLink(dir_.path(), Abs("a-link"))) GTEST_SKIP() << "this system cannot make links";
  WriteOld("m/CON", "x");
  WriteOld("z.", "x");
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Warning(), "已跳过无法同步的路径：z.");

  Remove("z.");
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Warning(), "已跳过无法同步的路径：CON");

  Remove("m/CON");
  ASSERT_EQ(::unlink(Abs("a-link").c_str()), 0);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(Warning(), "");
}

// The limit of the server's nodes holds for local paths too: 240 UTF-16 units pass, one more
// does not (a character outside the Basic Multilingual Plane counts two).
TEST_F(ScanTest, PathLimitCountsUTF16UnitsAndKeepsTheMappingOfASkippedEntry) {
  // The two paths tell the ways of counting apart. The first is 120 + 1 + 117 + 2 = 240 units but
  // 242 bytes, so counting bytes would refuse it. The second is 120 + 1 + 118 + 2 = 241 units but
  // 240 characters, so counting characters would let it through.
  const std::string dir(120, 'd');
  MakeDir(dir);
  Upsert(MappingOf(dir, "d", "root"));
  const std::string clef = "\xF0\x9D\x84\x9E";                        // U+1D11E, two units
  const std::string fits = dir + "/" + std::string(117, 'a') + clef;  // 240 units
  const std::string over = dir + "/" + std::string(118, 'b') + clef;  // 241 units
  WriteOld(fits, "fits");
  WriteOld(over, "over");
  ASSERT_TRUE(Scan());
  auto transfers = Transfers();
  // Only the path of exactly 240 units is uploaded, so the limit itself is still allowed.
  ASSERT_THAT(transfers, SizeIs(1));
  EXPECT_EQ(transfers[0].LocalPath, Abs(fits));
  EXPECT_EQ(Warning(), "已跳过超长或非法路径：" + over);

  // A mapped entry the limit now leaves out (its directory got a longer name) is still there:
  // it is not taken for a deletion.
  ASSERT_TRUE(store_->UpdateTransfer(ctx_, transfers[0].ID, "S", "done", 4));
  // The file is on disk and mapped but the walk leaves it out. If the scan took every mapping it
  // did not visit for deleted, it would queue a trash operation here.
  localdb::Node mapped = MappingOf(over, "o", "d");
  Upsert(mapped);
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), IsEmpty());
}

// Works one level at a time: an entry can be sent only when its parent has a node on the server,
// so the content of a new directory waits until that directory is mapped.
TEST_F(ScanTest, NewTreeQueuesTheDirectoryAndTopLevelFilesOnly) {
  MakeDir("Reports");
  WriteOld("Reports/summary.txt", "inner");
  WriteOld("notes.txt", "hello");
  ASSERT_TRUE(Scan());

  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(1));
  nlohmann::json doc = Document(ops[0]);
  // There is no base_lock_version: a node that does not exist yet has no version to build on.
  EXPECT_THAT(Keys(doc), ElementsAre("idempotency_key", "kind", "name", "node_id", "operation_id",
                                     "parent_id"));
  EXPECT_EQ(doc["kind"], "create_directory");
  EXPECT_EQ(doc["name"], "Reports");
  EXPECT_EQ(doc["parent_id"], "root");
  EXPECT_EQ(doc["operation_id"], ops[0].ID);
  EXPECT_EQ(doc["idempotency_key"], ops[0].ID);
  // The client picks the ID of the new directory itself, as a random UUID: the pattern requires
  // version 4 and the variant digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      doc["node_id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Node and operation get separate IDs, while the idempotency key is the operation's own ID.
  EXPECT_NE(doc["node_id"], ops[0].ID);
  EXPECT_EQ(ops[0].Kind, "create_directory");
  EXPECT_EQ(ops[0].NodeID, doc["node_id"].get<std::string>());
  EXPECT_EQ(ops[0].Path, "Reports");
  EXPECT_EQ(ops[0].IdempotencyKey, ops[0].ID);
  EXPECT_EQ(ops[0].BaseLockVersion, 0);

  auto transfers = Transfers();
  ASSERT_THAT(transfers, SizeIs(1));
  const localdb::Transfer& t = transfers[0];
  EXPECT_EQ(t.Direction, "upload");
  EXPECT_EQ(t.LocalPath, Abs("notes.txt"));
  // For a new file the upload names the parent directory and has no base version. For an edited
  // file, as in MappedFileTest, it names the file's own node and the version it replaces.
  EXPECT_EQ(t.RemoteNodeID, "root");
  EXPECT_EQ(t.BaseVersionID, "");
  EXPECT_EQ(t.ExpectedSHA256, base::Sha256Hex("hello"));
  EXPECT_EQ(t.SizeBytes, 5);
  EXPECT_EQ(t.OperationID, t.ID);
  EXPECT_EQ(t.Status, "pending");

  // Nothing more while that work is unfinished.
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), SizeIs(1));
  EXPECT_THAT(Transfers(), SizeIs(1));

  // Once the server has mapped the directory, the next level follows.
  Upsert(MappingOf("Reports", "dir-reports", "root"));
  ASSERT_TRUE(Scan());
  transfers = Transfers();
  // The upload of notes.txt is still pending and stays first; the inner file is added after it.
  ASSERT_THAT(transfers, SizeIs(2));
  EXPECT_EQ(transfers[1].LocalPath, Abs("Reports/summary.txt"));
  EXPECT_EQ(transfers[1].RemoteNodeID, "dir-reports");
}

TEST_F(ScanTest, NewFileUnderMappedFileIsLeftAlone) {
  // A parent whose mapping is not a directory cannot receive anything.
  MapFile("odd", "x", "file-odd");
  // The path now holds a directory while its mapping still says file, so the inner file has a
  // mapped parent of the wrong kind.
  ASSERT_EQ(::unlink(Abs("odd").c_str()), 0);
  MakeDir("odd");
  WriteOld("odd/inner.txt", "y");
  ASSERT_TRUE(Scan());
  EXPECT_THAT(Transfers(), IsEmpty());
  EXPECT_THAT(PendingOps(), IsEmpty());  // a change of kind at a mapped path is left alone
}

// One change to a file that was in sync, and what the scan should make of it.
struct MappedFileCase {
  std::string label;
  std::function<void(ScanTest&, localdb::Node&)> change;  // edits disk and/or the mapping
  // True when the content differs from the mapping, the file has settled and the engine did not
  // write it itself.
  bool queues_upload;
  // True when only the time or identity changed: the mapping takes over the new values, so that
  // there is nothing to compare next time. With both flags false the stored mapping must stay
  // exactly as it was.
  bool refreshes_mapping;
};

class MappedFileTest : public ScanTest, public ::testing::WithParamInterface<MappedFileCase> {};

TEST_P(MappedFileTest, Outcome) {
  const MappedFileCase& c = GetParam();
  localdb::Node mapping = MapFile("doc.txt", "original", "file-1");
  c.change(*this, mapping);
  // Stores the changes a case makes to the mapping; the cases that only touch the disk write back
  // the same values.
  Upsert(mapping);
  ASSERT_TRUE(Scan());
  auto transfers = Transfers();
  if (c.queues_upload) {
    ASSERT_THAT(transfers, SizeIs(1));
    EXPECT_EQ(transfers[0].RemoteNodeID, "file-1");
    // The base version comes from the mapping, not from the disk: it is the version the edit was
    // made on.
    EXPECT_EQ(transfers[0].BaseVersionID, "v-file-1");
    EXPECT_EQ(transfers[0].ExpectedSHA256, base::Sha256Hex(ReadFile(Abs("doc.txt"))));
  } else {
    EXPECT_THAT(transfers, IsEmpty());
  }
  localdb::Node after = NodeByID("file-1");
  // Read from the disk after the scan, so it holds the time and identity that a refreshed mapping
  // must have taken over.
  localdb::Node on_disk = MappingOf("doc.txt", "file-1", "root");
  if (c.refreshes_mapping) {
    EXPECT_EQ(after.ModifiedNS, on_disk.ModifiedNS);
    EXPECT_EQ(after.FileIdentity, on_disk.FileIdentity);
    // The content is the same, so the hash must not change with the time.
    EXPECT_EQ(after.SHA256, mapping.SHA256);
  } else {
    // Holds for queued uploads too: until the upload has gone through, the mapping goes on
    // describing the last synced content.
    EXPECT_EQ(after, mapping);
  }
  EXPECT_THAT(PendingOps(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedFileTest,
    ::testing::Values(
        MappedFileCase{"unchanged", [](ScanTest&, localdb::Node&) {}, false, false},
        MappedFileCase{"touched only",
                       [](ScanTest& t, localdb::Node&) { Age(t.Abs("doc.txt"), 100); }, false,
                       true},
        MappedFileCase{"replaced by a copy with the same content",
                       [](ScanTest& t, localdb::Node&) {
                         // Removing the file first makes this a new file with a new modification
                         // time, not an overwrite in place. The scan has to compare the content to
                         // see that nothing was edited.
                         ASSERT_EQ(::unlink(t.Abs("doc.txt").c_str()), 0);
                         t.WriteOld("doc.txt", "original");
                       },
                       false, true},
        MappedFileCase{"edited and settled",
                       [](ScanTest& t, localdb::Node&) { t.WriteOld("doc.txt", "edited!"); }, true,
                       false},
        MappedFileCase{"edited with the same size",
                       [](ScanTest& t, localdb::Node&) { t.WriteOld("doc.txt", "ORIGINAL"); }, true,
                       false},
        MappedFileCase{"edited less than two seconds ago",
                       [](ScanTest& t, localdb::Node&) { WriteFile(t.Abs("doc.txt"), "fresh"); },
                       false, false},
        MappedFileCase{"the engine's own download",
                       [](ScanTest& t, localdb::Node&) {
                         t.WriteOld("doc.txt", "downloaded");
                         // Announces 10 bytes with the hash of "downloaded" at this path. Size and
                         // hash both match the file, so the scan takes the change for the engine's
                         // own and uploads nothing.
                         ASSERT_TRUE(t.store_->ExpectedWrite(t.ctx_, Key("doc.txt"), "file-1", 10,
                                                             base::Sha256Hex("downloaded"),
                                                             base::Now()));
                       },
                       false, false},
        MappedFileCase{"an expected write for other content",
                       [](ScanTest& t, localdb::Node&) {
                         // Also 10 bytes long, so the size agrees with the announced write and
                         // only the hash shows that the user wrote it.
                         t.WriteOld("doc.txt", "user edit!");
                         ASSERT_TRUE(t.store_->ExpectedWrite(t.ctx_, Key("doc.txt"), "file-1", 10,
                                                             base::Sha256Hex("downloaded"),
                                                             base::Now()));
                       },
                       true, false}),
    [](const ::testing::TestParamInfo<MappedFileCase>& info) {
      std::string name;
      for (char ch : info.param.label)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// An expected write covers one change. If the record outlived the scan, a later edit by the user
// that led to the same content could be taken for the engine's own.
TEST_F(ScanTest, ExpectedWriteIsConsumedByTheScanThatMeetsIt) {
  MapFile("doc.txt", "original", "file-1");
  WriteOld("doc.txt", "downloaded");
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, Key("doc.txt"), "file-1", 10,
                                    base::Sha256Hex("downloaded"), base::Now()));
  ASSERT_TRUE(Scan());
  auto again = store_->MatchExpectedWrite(ctx_, Key("doc.txt"), 10, base::Sha256Hex("downloaded"));
  ASSERT_TRUE(again);
  // The call itself succeeds and answers false: same path, size and hash, but the record has been
  // used up.
  EXPECT_FALSE(*again);
}

TEST_F(ScanTest, EditedMappedFileWithoutVersionFailsTheScan) {
  localdb::Node mapping = MapFile("doc.txt", "original", "file-1");
  // Without a base version the server could not tell what the edit replaces. The scan fails as a
  // whole here instead of sending the file as if it were new.
  mapping.VersionID = "";
  Upsert(mapping);
  WriteOld("doc.txt", "edited");
  auto scanned = Scan();
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().Text(), "mapped file has no base version for safe upload");
}

// The new path is unmapped and the old one is empty, but the identity ties them together. The scan
// sends one change of name for the existing node, not a deletion plus an upload.
TEST_F(ScanTest, RenameInPlaceQueuesOneUpdateAndNoTrash) {
  MapDir("docs", "dir-docs", "root", 3);
  MapFile("docs/a.txt", "content", "file-a", "dir-docs", 5);
  ASSERT_EQ(::rename(Abs("docs/a.txt").c_str(), Abs("docs/b.txt").c_str()), 0);
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(1));
  nlohmann::json doc = Document(ops[0]);
  // The document carries both parent and name although only the name changed, so a rename and a
  // move have the same form.
  EXPECT_THAT(Keys(doc), ElementsAre("base_lock_version", "idempotency_key", "kind", "name",
                                     "node_id", "operation_id", "parent_id"));
  EXPECT_EQ(doc["kind"], "update_node");
  EXPECT_EQ(doc["node_id"], "file-a");
  EXPECT_EQ(doc["parent_id"], "dir-docs");
  EXPECT_EQ(doc["name"], "b.txt");
  // This is the lock version of the file, not the 3 of its directory.
  EXPECT_EQ(doc["base_lock_version"], 5);
  EXPECT_EQ(ops[0].Path, "docs/b.txt");
  EXPECT_EQ(ops[0].BaseLockVersion, 5);
  EXPECT_THAT(Transfers(), IsEmpty());

  // The mapping still has the old path, so the rename is seen again; the pending operation keeps
  // it from being queued twice.
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), SizeIs(1));
}

TEST_F(ScanTest, MoveOfADirectoryWithItsContentsQueuesOneUpdate) {
  MapDir("a", "dir-a");
  MapDir("b", "dir-b");
  MapFile("a/x.txt", "x", "file-x", "dir-a");
  // Changes parent and name at once; the file inside gets a new path but keeps its parent.
  ASSERT_EQ(::rename(Abs("a").c_str(), Abs("b/a2").c_str()), 0);
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  // Only the directory is sent. For a/x.txt both the parent node and the name are the same as
  // before, so the server needs to hear nothing about it.
  ASSERT_THAT(ops, SizeIs(1));
  nlohmann::json doc = Document(ops[0]);
  EXPECT_EQ(doc["kind"], "update_node");
  EXPECT_EQ(doc["node_id"], "dir-a");
  EXPECT_EQ(doc["parent_id"], "dir-b");
  EXPECT_EQ(doc["name"], "a2");
  EXPECT_THAT(Transfers(), IsEmpty());
}

// Two empty folders with the same identity, one mapped and gone: renamed, the folder keeps its
// birth time and is sent as a move. A new folder that was handed a deleted one's freed identity
// (file systems do so at once) was born after it: it is a new folder, and the mapped one is
// deleted, never renamed into the new one's name.
TEST_F(ScanTest, EmptyFolderIsTheMappedOneMovedOnlyWhenBornAsIt) {
  MapDir("renamed", "dir-renamed");
  ASSERT_EQ(::rename(Abs("renamed").c_str(), Abs("renamed-now").c_str()), 0);
  MakeDir("made");
  localdb::Node gone = MappingOf("made", "dir-gone", "root");
  if (gone.ModifiedNS == 0) GTEST_SKIP() << "this file system records no birth times";
  gone.Path = "gone";
  gone.PathKey = Key("gone");
  gone.ModifiedNS -= 1'000'000'000;  // mapped a second before the new folder was made
  Upsert(gone);

  ASSERT_TRUE(Scan());

  std::map<std::string, std::string> queued;  // kind -> node or name
  for (const localdb::Operation& op : PendingOps()) {
    nlohmann::json doc = Document(op);
    queued[op.Kind] = doc.contains("name")
                          ? doc["node_id"].get<std::string>() + " " + doc["name"].get<std::string>()
                          : doc["node_id"].get<std::string>();
  }
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued["update_node"], "dir-renamed renamed-now");
  EXPECT_THAT(queued["create_directory"], ::testing::EndsWith(" made"));
  EXPECT_EQ(queued["trash_node"], "dir-gone");
}

TEST_F(ScanTest, EntriesBelowAMovedDirectoryAreNotMovedAgain) {
  // The directory's own mapping followed the move; those below it still carry the old path.
  MapDir("Photos", "dir-photos");
  MapDir("Photos/Sub", "dir-sub", "dir-photos");
  MapFile("Photos/p.jpg", "picture", "file-p", "dir-photos");
  ASSERT_EQ(::rename(Abs("Photos").c_str(), Abs("Pictures").c_str()), 0);
  // Imitates the state after the rename was confirmed: only the directory's own row is updated,
  // while the rows of its content still begin with "Photos/".
  localdb::Node moved = NodeByID("dir-photos");
  moved.Path = "Pictures";
  moved.PathKey = Key("Pictures");
  Upsert(moved);
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), IsEmpty());
  EXPECT_THAT(Transfers(), IsEmpty());
  // The scan corrects the stored paths and keys of the content itself, without an operation, since
  // parent and name on the server are unchanged.
  EXPECT_EQ(NodeByID("dir-sub").Path, "Pictures/Sub");
  EXPECT_EQ(NodeByID("file-p").Path, "Pictures/p.jpg");
  EXPECT_EQ(NodeByID("file-p").PathKey, Key("Pictures/p.jpg"));

  // An edit there is still sent, as a new version of the mapped file.
  WriteOld("Pictures/p.jpg", "picture, retouched");
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), IsEmpty());
  auto transfers = Transfers();
  ASSERT_THAT(transfers, SizeIs(1));
  EXPECT_EQ(transfers[0].LocalPath, Abs("Pictures/p.jpg"));
  EXPECT_EQ(transfers[0].RemoteNodeID, "file-p");
  EXPECT_EQ(transfers[0].BaseVersionID, "v-file-p");
}

// An update would have to name the new parent's node, which does not exist yet. The move waits for
// the directory, and meanwhile the file must be neither uploaded as new nor trashed at its old
// path.
TEST_F(ScanTest, MoveIntoAnUnmappedDirectoryWaitsAndTrashesNothing) {
  MapFile("a.txt", "content", "file-a");
  MakeDir("new");
  ASSERT_EQ(::rename(Abs("a.txt").c_str(), Abs("new/a.txt").c_str()), 0);
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(1));
  EXPECT_EQ(ops[0].Kind, "create_directory");
  EXPECT_THAT(Transfers(), IsEmpty());
}

TEST_F(ScanTest, CaseOnlyRenameIsSentAndReachesNoChild) {
  MapDir("Docs", "dir-docs");
  MapFile("Docs/Report.txt", "r", "file-r", "dir-docs", 2);
  MapFile("Docs/keep.txt", "k", "file-k", "dir-docs");
  RenameByCase("Docs", "docs");
  RenameByCase("docs/Report.txt", "docs/report.txt");
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(2));
  std::map<std::string, nlohmann::json> by_node;
  for (const auto& op : ops) by_node[op.NodeID] = Document(op);
  EXPECT_EQ(by_node["dir-docs"]["name"], "docs");
  EXPECT_EQ(by_node["dir-docs"]["parent_id"], "root");
  EXPECT_EQ(by_node["file-r"]["name"], "report.txt");
  EXPECT_EQ(by_node["file-r"]["parent_id"], "dir-docs");
  EXPECT_EQ(by_node["file-r"]["base_lock_version"], 2);
  EXPECT_THAT(Transfers(), IsEmpty());
}

TEST_F(ScanTest, NewFileWithTheIdentityOfADeletedOneIsNotAMove) {
  // Inode numbers are reused: a new file can carry a deleted mapping's identity.
  localdb::Node old = MapFile("old.txt", "old content", "file-old");
  ASSERT_EQ(::unlink(Abs("old.txt").c_str()), 0);
  WriteOld("new.txt", "new content");
  // Copies the new file's identity into the old mapping, so the reuse happens for certain and does
  // not depend on how the file system hands out inodes.
  old.FileIdentity = MappingOf("new.txt", "x", "root").FileIdentity;
  Upsert(old);
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  // Two separate events: the old node is trashed, and the new file is uploaded without a base
  // version. Treating them as a move would have renamed the old node and kept its history for
  // unrelated content.
  ASSERT_THAT(ops, SizeIs(1));
  EXPECT_EQ(ops[0].Kind, "trash_node");
  EXPECT_EQ(ops[0].NodeID, "file-old");
  auto transfers = Transfers();
  ASSERT_THAT(transfers, SizeIs(1));
  EXPECT_EQ(transfers[0].LocalPath, Abs("new.txt"));
  EXPECT_EQ(transfers[0].BaseVersionID, "");
}

TEST_F(ScanTest, FileMovedAndEditedIsStillAMove) {
  MapDir("docs", "dir-docs");
  WriteFile(Abs("a.txt"), "content");  // mapped as it was born, so it was born before its mapping
  Upsert(MappingOf("a.txt", "file-a", "root", 4));
  auto born = platform::ExamineEntry(Abs("a.txt"));
  ASSERT_TRUE(born && born->has_value());
  if (!(*born)->birth_ns) GTEST_SKIP() << "no birth times on this file system";
  ASSERT_EQ(::rename(Abs("a.txt").c_str(), Abs("docs/b.txt").c_str()), 0);
  WriteOld("docs/b.txt", "content, edited after the move");
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(1));
  EXPECT_EQ(ops[0].Kind, "update_node");
  EXPECT_EQ(ops[0].NodeID, "file-a");
  EXPECT_EQ(ops[0].Path, "docs/b.txt");
  EXPECT_THAT(Transfers(), IsEmpty());  // the edit follows once the move is mapped
}

// Four mappings lose their files under "gone", yet only the topmost is trashed; a separate
// operation for each entry below it would be redundant.
TEST_F(ScanTest, DeletedDirectoryIsTrashedAloneWithItsLockVersion) {
  MapDir("gone", "dir-gone", "root", 7);
  MapDir("gone/sub", "dir-sub", "dir-gone");
  MapFile("gone/sub/f.txt", "f", "file-f", "dir-sub");
  MapFile("gone/g.txt", "g", "file-g", "dir-gone");
  // Lock version 0 means that there is none to send, which the second document below shows.
  MapFile("zero.txt", "z", "file-zero", "root", 0);
  std::filesystem::remove_all(Abs("gone"));
  ASSERT_EQ(::unlink(Abs("zero.txt").c_str()), 0);
  ASSERT_TRUE(Scan());

  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(2));
  std::map<std::string, localdb::Operation> by_node;
  for (const auto& op : ops) by_node[op.NodeID] = op;
  ASSERT_TRUE(by_node.contains("dir-gone"));
  ASSERT_TRUE(by_node.contains("file-zero"));
  const localdb::Operation& dir = by_node["dir-gone"];
  // Compares the exact text: sorted keys, no spaces, and neither name nor parent, which a deletion
  // does not need.
  EXPECT_EQ(dir.Request, "{\"base_lock_version\":7,\"idempotency_key\":\"" + dir.ID +
                             "\",\"kind\":\"trash_node\",\"node_id\":\"dir-gone\","
                             "\"operation_id\":\"" +
                             dir.ID + "\"}");
  EXPECT_EQ(dir.Path, "gone");
  EXPECT_EQ(dir.BaseLockVersion, 7);
  const localdb::Operation& zero = by_node["file-zero"];
  // The same document without base_lock_version; the key is left out instead of being sent as 0.
  EXPECT_EQ(zero.Request, "{\"idempotency_key\":\"" + zero.ID +
                              "\",\"kind\":\"trash_node\",\"node_id\":\"file-zero\","
                              "\"operation_id\":\"" +
                              zero.ID + "\"}");

  // Both mappings are still in the store without a file, so this scan finds the same deletions
  // again and must recognise the pending operations.
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), SizeIs(2));
}

// The unfinished upload is matched by its absolute local path. A trash operation queued now could
// overtake it, so the deletion is left for a later scan.
TEST_F(ScanTest, DeletionWaitsWhileAnUploadOfThePathIsUnfinished) {
  MapFile("a.txt", "a", "file-a");
  localdb::Transfer upload;
  upload.ID = "t1";
  upload.OperationID = "t1";
  upload.Direction = "upload";
  upload.LocalPath = Abs("a.txt");
  ASSERT_TRUE(store_->QueueTransfer(ctx_, upload));
  ASSERT_EQ(::unlink(Abs("a.txt").c_str()), 0);
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), IsEmpty());
}

TEST_F(ScanTest, MappedEntriesWithIgnoredNamesAreNotTrashed) {
  // The server may hold names the scan skips; skipping them is not deleting them.
  MapFile("Thumbs.db", "t", "file-thumbs");
  // The directory's name is ignored, so the walk does not enter it and does not see inner.txt
  // either; that file must not count as deleted because of its parent.
  MapDir("~$work", "dir-work");
  MapFile("~$work/inner.txt", "i", "file-inner", "dir-work");
  ASSERT_TRUE(Scan());
  EXPECT_THAT(PendingOps(), IsEmpty());

  // Now the file is really gone, and the ignored name does not protect it. The scan therefore has
  // to look at the disk for a mapping that the walk did not visit.
  ASSERT_EQ(::unlink(Abs("Thumbs.db").c_str()), 0);
  ASSERT_TRUE(Scan());
  auto ops = PendingOps();
  ASSERT_THAT(ops, SizeIs(1));
  EXPECT_EQ(ops[0].NodeID, "file-thumbs");
}

TEST_F(ScanTest, EntryLeftUnderAnInterruptedRenameComesBackOrIsKeptVisibly) {
  // A case-only rename stopped between its two steps: the mapped file goes back where its
  // mapping places it, and nothing is taken for a deletion.
  MapFile("notes.txt", "edited later", "file-notes");
  const std::string moved = ".tarnwell-rename-2f1d7d0e-5a6c-4a52-9a8e-3d8c0b1e4f11";
  ASSERT_EQ(::rename(Abs("notes.txt").c_str(), Abs(moved).c_str()), 0);
  ASSERT_TRUE(Scan());
  EXPECT_EQ(ReadFile(Abs("notes.txt")), "edited later");
  EXPECT_FALSE(std::filesystem::exists(Abs(moved)));
  EXPECT_THAT(PendingOps(), IsEmpty());
  EXPECT_EQ(Warning(), "");

  // Its place taken since by another file (a download that replaced it, stopped before the
  // entry set aside went): still the mapped content, which the server keeps, so it goes
  // without a copy; the file at the place is compared as usual.
  ASSERT_EQ(::rename(Abs("notes.txt").c_str(), Abs(moved).c_str()), 0);
  WriteOld("notes.txt", "written since");
  ASSERT_TRUE(Scan());
  EXPECT_EQ(ReadFile(Abs("notes.txt")), "written since");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left, ::testing::ElementsAre("notes.txt"));
  EXPECT_THAT(PendingOps(), IsEmpty());  // nothing deleted: the file there is its next version
  auto sent = Transfers();
  ASSERT_THAT(sent, SizeIs(1));
  EXPECT_EQ(sent[0].LocalPath, Abs("notes.txt"));
  EXPECT_EQ(Warning(), "");

  // Edited since it was set aside, its place taken by a folder, or no mapping with its identity:
  // kept under a recovery name the user is told about, never deleted and never left hidden.
  const std::string edited = ".tarnwell-rename-edited";
  MapFile("edited.txt", "mapped", "file-edited");
  ASSERT_EQ(::rename(Abs("edited.txt").c_str(), Abs(edited).c_str()), 0);
  WriteOld(edited, "edited after it was set aside");
  WriteOld("edited.txt", "written since");
  const std::string under_folder = ".tarnwell-rename-under-folder";
  MapFile("folder-now", "mapped", "file-folder-now");
  ASSERT_EQ(::rename(Abs("folder-now").c_str(), Abs(under_folder).c_str()), 0);
  MakeDir("folder-now");
  WriteOld(".tarnwell-rename-unmapped", "nobody's");
  // This engine's own download, set aside to be replaced and left by a stop: the note beside it
  // announces exactly its content, which the server keeps. It goes without a copy.
  WriteOld(".tarnwell-rename-own-download", "fetched");
  ASSERT_TRUE(store_->ExpectedWrite(ctx_, "fetched.txt", "file-fetched", 7,
                                    base::Sha256Hex("fetched"),
                                    base::Now() + std::chrono::hours(24)));
  ASSERT_TRUE(Scan());
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tarnwell-rename-")) << name;
    if (name.starts_with(".tarnwell-recovery-")) kept.push_back(ReadFile(entry.path().string()));
  }
  EXPECT_THAT(
      kept, ::testing::UnorderedElementsAre("edited after it was set aside", "mapped", "nobody's"));
  EXPECT_THAT(Warning(), ::testing::StartsWith("本地内容已保留在 "));
}

// Names that differ by letter case only are one entry to a file system that compares names
// without case (NTFS and Wine by default); "strasse" and "straße" are two names to every file
// system and one path key (full case folding).
struct CollisionCase {
  std::string first, second;
};

const CollisionCase kCollisions[] = {{"A.txt", "a.txt"}, {"strasse", "straße"}};

TEST_F(ScanTest, CaseInsensitiveCollisionFailsTheScan) {
  std::vector<std::string> one_entry;
  for (const CollisionCase& c : kCollisions) {
    SCOPED_TRACE(c.first + " / " + c.second);
    WriteOld(c.first, "1");
    WriteOld(c.second, "2");
    if (ReadFile(Abs(c.first)) != "1") {
      one_entry.push_back(c.first + " / " + c.second);
    } else {
      auto scanned = Scan();
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().Text(),
                "local case-insensitive path collision: " + c.first + " and " + c.second);
      Remove(c.second);
    }
    Remove(c.first);
  }
  EXPECT_THAT(Transfers(), IsEmpty());
  if (!one_entry.empty()) {
    GTEST_SKIP() << "this file system sees names differing by letter case as one entry: "
                 << ::testing::PrintToString(one_entry);
  }
}

TEST_F(ScanTest, CollisionIsFoundAcrossDirectoriesByFullPath) {
  std::vector<std::string> one_entry;
  for (const CollisionCase& c : kCollisions) {
    SCOPED_TRACE(c.first + " / " + c.second);
    MakeDir(c.first);
    if (!platform::MakeDirectory(tarnwell::testing::ExactPath(Abs(c.second)))) {
      one_entry.push_back(c.first + " / " + c.second);
    } else {
      WriteOld(c.first + "/x", "1");
      auto scanned = Scan();
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().Text(),
                "local case-insensitive path collision: " + c.first + " and " + c.second);
      ASSERT_TRUE(platform::RemoveTree(tarnwell::testing::ExactPath(Abs(c.second))));
    }
    ASSERT_TRUE(platform::RemoveTree(tarnwell::testing::ExactPath(Abs(c.first))));
  }
  if (!one_entry.empty()) {
    GTEST_SKIP() << "this file system sees names differing by letter case as one entry: "
                 << ::testing::PrintToString(one_entry);
  }
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
