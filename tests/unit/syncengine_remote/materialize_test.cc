// Writing, moving and removing local entries for remote changes, and never losing local edits.
#include "syncengine/materialize.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sha256.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "platform/writer_fence.h"
#include "support/special_files.h"
#include "support/temp_folder.h"
#include "sync_fixture.h"
#include "syncengine/fingerprint.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

class MaterializeTest : public SyncTest {
 public:
  void Map(const localdb::Node& node) { ASSERT_TRUE(store->UpsertNode(ctx, node).has_value()); }
  // Whether an expected write for this path, size and content is still noted (uses it up).
  bool ExpectedWriteNoted(const localdb::Node& node) {
    auto matched = store->MatchExpectedWrite(ctx, node.PathKey, node.SizeBytes, node.SHA256);
    EXPECT_TRUE(matched.has_value());
    return matched.value_or(false);
  }
};

struct ExistingFileCase {
  const char* name;
  std::optional<std::string> local;     // what the file holds before; nullopt: nothing there
  std::optional<std::string> previous;  // content of the current mapping; nullopt: none
  bool downloads;
  std::optional<std::string> recovered;  // bytes of the one recovery copy expected
};

class MaterializeFileTest : public MaterializeTest,
                            public ::testing::WithParamInterface<ExistingFileCase> {};

TEST_P(MaterializeFileTest, WritesRemoteContentAndPreservesLocalEdits) {
  const ExistingFileCase& c = GetParam();
  const std::string remote = "remote version two";
  server.AddFile("f", "root", "doc.txt", remote);
  if (c.local) Write("doc.txt", *c.local);
  std::optional<localdb::Node> current;
  if (c.previous) current = FileMapping("f", "doc.txt", *c.previous);
  localdb::Node next = FileMapping("f", "doc.txt", remote);

  auto done = materialize(engine, ctx, next, current ? &*current : nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  EXPECT_EQ(Read("doc.txt"), remote);
  EXPECT_EQ(server.downloads.size(), c.downloads ? 1u : 0u);
  EXPECT_EQ(ExpectedWriteNoted(next), c.downloads);
  const platform::FileInfo st = Info("doc.txt");
  EXPECT_EQ(next.ModifiedNS, st.modified_ns);
  EXPECT_EQ(next.FileIdentity, *fileIdentity(Abs("doc.txt")));
  auto copies = RecoveryCopies();
  if (!c.recovered) {
    EXPECT_THAT(copies, IsEmpty());
    return;
  }
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(Read(copies[0]), *c.recovered);
  EXPECT_EQ(Setting("sync_warning"), "本地内容已保留在 " + Abs(copies[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaterializeFileTest,
    ::testing::Values(ExistingFileCase{"Absent", std::nullopt, std::nullopt, true, std::nullopt},
                      ExistingFileCase{"AlreadyRemoteContent", "remote version two", std::nullopt,
                                       false, std::nullopt},
                      ExistingFileCase{"AlreadyRemoteContentWithPrevious", "remote version two",
                                       "old", false, std::nullopt},
                      ExistingFileCase{"UnchangedPreviousVersion", "version one", "version one",
                                       true, std::nullopt},
                      ExistingFileCase{"EditedSinceMapped", "version one, edited", "version one",
                                       true, "version one, edited"},
                      ExistingFileCase{"EditedToRemoteSize", "remote version 2!", "version one",
                                       true, "remote version 2!"},
                      ExistingFileCase{"UnmappedStrayFile", "someone else's", std::nullopt, true,
                                       "someone else's"}),
    [](const auto& info) { return std::string(info.param.name); });

// The event names version two, but the server already has version three: the download
// brings three, and the mapping and the note say so. Repeated before that mapping was saved (a
// stop in between), the event finds the engine's own download, not a local edit: it is fetched
// again without a recovery copy, bringing whatever the server has by then (the own download is
// never taken for the server's content, which may have moved on since).
TEST_F(MaterializeTest, OwnDownloadMetAgainAfterAStopIsReplacedNotSetAside) {
  for (const std::string later : {"version three", "version four"}) {
    SCOPED_TRACE(later);
    server.AddFile("f", "root", "doc.txt", "version three");
    localdb::Node older = FileMapping("f", "doc.txt", "version two");
    ASSERT_TRUE(materialize(engine, ctx, older, nullptr));
    EXPECT_EQ(Read("doc.txt"), "version three");
    EXPECT_EQ(older.SHA256, base::Sha256Hex("version three"));
    EXPECT_EQ(older.SizeBytes, 13);

    server.AddFile("f", "root", "doc.txt", later);
    localdb::Node repeated = FileMapping("f", "doc.txt", "version two");
    ASSERT_TRUE(materialize(engine, ctx, repeated, nullptr));
    EXPECT_THAT(RecoveryCopies(), IsEmpty());
    EXPECT_EQ(Read("doc.txt"), later);
    EXPECT_EQ(repeated.SHA256, base::Sha256Hex(later));
    ASSERT_TRUE(platform::RemoveFile(Abs("doc.txt")));
  }
}

// The stop came once more, right after the own download was set aside to be replaced: nothing
// at the node's place, the download under a temporary name beside it, still noted. The event met
// again fetches the server's content, and the set-aside download goes without a copy (the server
// keeps it as a version); an entry there with other content stays for the scan to keep.
TEST_F(MaterializeTest, OwnDownloadAStopLeftSetAsideGoesWithoutACopy) {
  localdb::Node fetched = FileMapping("f", "doc.txt", "version three");
  ASSERT_TRUE(store->ExpectedWrite(ctx, fetched.PathKey, "f", fetched.SizeBytes, fetched.SHA256,
                                   base::Now() + kExpectedWriteLifetime));
  const std::string aside = std::string(kRenamePrefix) + base::NewUUID();
  const std::string other = std::string(kRenamePrefix) + "other";
  Write(aside, "version three");
  Write(other, "not what was noted");
  server.AddFile("f", "root", "doc.txt", "version four");
  localdb::Node repeated = FileMapping("f", "doc.txt", "version two");

  auto done = materialize(engine, ctx, repeated, nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  EXPECT_EQ(Read("doc.txt"), "version four");
  EXPECT_THAT(Tree(), ElementsAre(other, "doc.txt"));
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
}

// This device sent version two of a synced file, and the user edited the file again before the
// event of version two came back: the edit is made on this device's own version, so it stays
// for the scan to send on top, with no recovery copy and no download. The same event without
// such an upload is another device's version meeting the edit: a conflict.
TEST_F(MaterializeTest, EditMadeAfterThisDeviceSentANewVersionIsKept) {
  for (bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent from here" : "from elsewhere");
    Write("doc.txt", "version two, edited");
    localdb::Node current = FileMapping("f", "doc.txt", "version one");
    current.VersionID = "v1";
    if (sent) {
      localdb::Transfer upload;
      upload.ID = "t1";
      upload.OperationID = "o1";
      upload.Direction = "upload";
      upload.LocalPath = Abs("doc.txt");
      upload.RemoteNodeID = "f";
      upload.BaseVersionID = "v1";
      upload.ExpectedSHA256 = base::Sha256Hex("version two");
      upload.SizeBytes = 11;
      upload.Status = "pending";
      ASSERT_TRUE(store->QueueTransfer(ctx, upload).has_value());
      ASSERT_TRUE(store->UpdateTransfer(ctx, "t1", "s1", "done", 11).has_value());
    }
    server.AddFile("f", "root", "doc.txt", "version two");
    localdb::Node next = FileMapping("f", "doc.txt", "version two");
    next.VersionID = "v2";
    server.downloads.clear();
    ASSERT_TRUE(materialize(engine, ctx, next, &current).has_value());
    if (sent) {
      EXPECT_EQ(Read("doc.txt"), "version two, edited");
      EXPECT_THAT(RecoveryCopies(), IsEmpty());
      EXPECT_THAT(server.downloads, IsEmpty());
      EXPECT_EQ(next.ModifiedNS, 0);  // the scan meets the edit
    } else {
      EXPECT_EQ(Read("doc.txt"), "version two");
      auto copies = RecoveryCopies();
      ASSERT_THAT(copies, SizeIs(1));
      EXPECT_EQ(Read(copies[0]), "version two, edited");
      // Gone, with the note of its download, as after the scan took it in.
      ASSERT_TRUE(platform::RemoveFile(Abs(copies[0])));
      ASSERT_TRUE(platform::RemoveFile(Abs("doc.txt")));
      ASSERT_TRUE(store->ClearExpectedWrite(ctx, next.PathKey, "f").has_value());
    }
  }
}

// This device uploaded the file (a new file whose event never came back, or a new version whose
// event has not yet), and another device then put newer content on top of it on the server. The
// file is untouched since it was sent: the server keeps it as a version, so it is replaced
// without a recovery copy. So also when the upload's last answer was lost and the server says
// its session completed into this node. A file edited since it was sent, or whose session the
// server did not complete, is kept as before.
TEST_F(MaterializeTest, FileUnchangedSinceThisDeviceSentItMeetsNewerContentWithoutACopy) {
  enum class Sent { kDone, kAnswerLost, kUnderWay };
  server.AddFile("f", "root", "doc.txt", "version three");
  for (bool mapped : {false, true}) {
    for (Sent sent : {Sent::kDone, Sent::kAnswerLost, Sent::kUnderWay}) {
      for (bool edited : {false, true}) {
        SCOPED_TRACE(::testing::Message() << (mapped ? "mapped" : "never mapped") << ", sent "
                                          << static_cast<int>(sent) << (edited ? ", edited" : ""));
        Write("doc.txt", "version two");
        const std::string transfer =
            RecordSentVersion("doc.txt", mapped ? "f" : "root", mapped ? "v1" : "", "version two",
                              sent == Sent::kDone ? "done" : "running");
        // The server's word on the session whose end this device never heard.
        remote::UploadSession session;
        session.ID = "s-" + transfer;
        session.Status = sent == Sent::kAnswerLost ? "completed" : "uploading";
        session.CompletedNodeID = sent == Sent::kAnswerLost ? "f" : "";
        server.upload_sessions[session.ID] = session;
        if (edited) std::ofstream(Abs("doc.txt"), std::ios::app) << ", edited";
        localdb::Node current = FileMapping("f", "doc.txt", "version one");
        current.VersionID = "v1";
        localdb::Node next = FileMapping("f", "doc.txt", "version three");
        ASSERT_TRUE(materialize(engine, ctx, next, mapped ? &current : nullptr).has_value());
        EXPECT_EQ(Read("doc.txt"), "version three");
        const bool kept = edited || sent == Sent::kUnderWay;
        auto copies = RecoveryCopies();
        ASSERT_THAT(copies, SizeIs(kept ? 1 : 0));
        if (kept) {
          EXPECT_EQ(Read(copies[0]), edited ? "version two, edited" : "version two");
          ASSERT_TRUE(platform::RemoveFile(Abs(copies[0])));
        }
        ASSERT_TRUE(platform::RemoveFile(Abs("doc.txt")));
        ASSERT_TRUE(store->ClearExpectedWrite(ctx, next.PathKey, "f").has_value());
        // Out of the way of the next case.
        ASSERT_TRUE(store->UpdateTransfer(ctx, transfer, "", "running", 0).has_value());
        ASSERT_TRUE(store->DiscardTransfer(ctx, transfer).has_value());
      }
    }
  }
}

// The server's word on a session whose end this device never heard could not be had (an
// unavailable server): the question waits for a later attempt instead of ending in a recovery
// copy of what may be this device's own upload. A session the server does not know proves
// nothing: that content is kept as for any conflict.
TEST_F(MaterializeTest, AnUnanswerableUploadQuestionWaitsInsteadOfKeepingACopy) {
  server.AddFile("f", "root", "doc.txt", "version three");
  Write("doc.txt", "version two");
  const std::string transfer = RecordSentVersion("doc.txt", "root", "", "version two", "running");
  remote::UploadSession session;
  session.ID = "s-" + transfer;
  session.Status = "completed";
  session.CompletedNodeID = "f";
  server.upload_sessions[session.ID] = session;
  server.get_upload_errors.push_back(APIFailure(503, "UNAVAILABLE"));

  localdb::Node next = FileMapping("f", "doc.txt", "version three");
  EXPECT_FALSE(materialize(engine, ctx, next, nullptr).has_value());
  EXPECT_EQ(Read("doc.txt"), "version two");
  EXPECT_THAT(RecoveryCopies(), IsEmpty());

  next = FileMapping("f", "doc.txt", "version three");
  ASSERT_TRUE(materialize(engine, ctx, next, nullptr).has_value());
  EXPECT_EQ(Read("doc.txt"), "version three");
  EXPECT_THAT(RecoveryCopies(), IsEmpty());

  Write("other.txt", "other two");
  RecordSentVersion("other.txt", "root", "", "other two", "running");
  server.get_upload_errors.push_back(APIFailure(404, "NOT_FOUND"));
  server.AddFile("o", "root", "other.txt", "other three");
  localdb::Node other_next = FileMapping("o", "other.txt", "other three");
  ASSERT_TRUE(materialize(engine, ctx, other_next, nullptr).has_value());
  EXPECT_THAT(RecoveryCopies(), SizeIs(1));
  EXPECT_EQ(Read("other.txt"), "other three");
}

// The download of version two landed, a stop kept its mapping from being saved, and the user
// edited the file: met again, the edit is on the server's content, so it stays for the scan to
// upload, with no recovery copy and no second download. An edit of version one still meets
// version two as a conflict.
TEST_F(MaterializeTest, EditOfAnOwnDownloadLeftUnmappedByAStopIsKept) {
  Write("doc.txt", "version one");
  localdb::Node mapped = FileMapping("f", "doc.txt", "version one");
  ASSERT_TRUE(materialize(engine, ctx, mapped, nullptr));
  server.AddFile("f", "root", "doc.txt", "version two");
  localdb::Node next = FileMapping("f", "doc.txt", "version two");
  ASSERT_TRUE(materialize(engine, ctx, next, &mapped));
  ASSERT_EQ(Read("doc.txt"), "version two");
  std::ofstream(Abs("doc.txt"), std::ios::app) << ", edited";
  server.downloads.clear();

  localdb::Node again = FileMapping("f", "doc.txt", "version two");
  ASSERT_TRUE(materialize(engine, ctx, again, &mapped));
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
  EXPECT_EQ(Read("doc.txt"), "version two, edited");
  EXPECT_THAT(server.downloads, IsEmpty());
  EXPECT_EQ(again.ModifiedNS, 0);

  Write("other.txt", "other one, edited");
  localdb::Node other = FileMapping("o", "other.txt", "other one");
  server.AddFile("o", "root", "other.txt", "other two");
  localdb::Node other_next = FileMapping("o", "other.txt", "other two");
  ASSERT_TRUE(materialize(engine, ctx, other_next, &other));
  EXPECT_THAT(RecoveryCopies(), SizeIs(1));
  EXPECT_EQ(Read("other.txt"), "other two");
}

// The event names version two, the download brought version three, and a stop kept the mapping
// from being saved; the user then edited the file. Met again, the event finds an edit of the
// engine's own download, not a conflict: no recovery copy, and the node takes version three's
// facts, so version three's event finds the same. Version four of another device, met after
// the mapping recorded three, still meets the edit as a conflict.
TEST_F(MaterializeTest, EditOfAnOwnDownloadOfNewerContentLeftUnmappedByAStopIsKept) {
  for (bool mapped_before : {false, true}) {
    SCOPED_TRACE(mapped_before ? "mapped before" : "new to this device");
    const std::string name = mapped_before ? "mapped.txt" : "new.txt";
    std::optional<localdb::Node> before;
    if (mapped_before) {
      Write(name, "version one");
      before = FileMapping("f", name, "version one");
    }
    const localdb::Node* current = before ? &*before : nullptr;
    server.AddFile("f", "root", name, "version three");
    localdb::Node next = FileMapping("f", name, "version two");
    ASSERT_TRUE(materialize(engine, ctx, next, current));
    ASSERT_EQ(Read(name), "version three");
    std::ofstream(Abs(name), std::ios::app) << ", edited";

    localdb::Node again = FileMapping("f", name, "version two");
    ASSERT_TRUE(materialize(engine, ctx, again, current));
    EXPECT_THAT(RecoveryCopies(), IsEmpty());
    EXPECT_EQ(Read(name), "version three, edited");
    EXPECT_EQ(again.SHA256, base::Sha256Hex("version three"));
    localdb::Node three = FileMapping("f", name, "version three");
    ASSERT_TRUE(materialize(engine, ctx, three, &again));
    EXPECT_THAT(RecoveryCopies(), IsEmpty());
    EXPECT_EQ(Read(name), "version three, edited");

    server.AddFile("f", "root", name, "version four");
    localdb::Node four = FileMapping("f", name, "version four");
    ASSERT_TRUE(materialize(engine, ctx, four, &three));
    EXPECT_THAT(RecoveryCopies(), SizeIs(1));
    EXPECT_EQ(Read(name), "version four");
    for (const std::string& copy : RecoveryCopies()) ASSERT_TRUE(platform::RemoveFile(Abs(copy)));
    ASSERT_TRUE(platform::RemoveFile(Abs(name)));
  }
}

// This device sent doc.txt~ as a new file, and the server now has newer content for that node;
// the file there still has the identity another mapping names. After an editor's save with a
// backup (the mapped file renamed to doc.txt~, a new doc.txt at its place) it is not that
// mapping's entry any more: this device's own upload, replaced without a copy. With that
// mapping's place empty it is that mapping's file moved here: it is not removed, but the
// download must still find its place free instead of failing on every attempt, so it is kept
// aside.
TEST_F(MaterializeTest, OwnUploadThatHasAnotherMappingsIdentityNeverBlocksTheDownload) {
  for (bool backup : {true, false}) {
    SCOPED_TRACE(backup ? "saved with a backup" : "moved here");
    Write("doc.txt", "version one");
    localdb::Node doc = FileMapping("f", "doc.txt", "version one");
    doc.FileIdentity = fileIdentity(Abs("doc.txt")).value();
    doc.ModifiedNS = Info("doc.txt").modified_ns;
    Map(doc);
    ASSERT_EQ(::rename(Abs("doc.txt").c_str(), Abs("doc.txt~").c_str()), 0);
    if (backup) Write("doc.txt", "version two");
    RecordSentVersion("doc.txt~", "root", "", "version one");
    server.AddFile("b", "root", "doc.txt~", "backup, edited elsewhere");
    localdb::Node sent = FileMapping("b", "doc.txt~", "backup, edited elsewhere");

    auto done = materialize(engine, ctx, sent, nullptr);
    ASSERT_TRUE(done.has_value()) << done.error().Text();

    EXPECT_EQ(Read("doc.txt~"), "backup, edited elsewhere");
    auto copies = RecoveryCopies();
    if (backup) {
      EXPECT_THAT(copies, IsEmpty());
    } else {
      ASSERT_THAT(copies, SizeIs(1));
      EXPECT_EQ(Read(copies[0]), "version one");
    }
    for (const std::string& name : Tree()) ASSERT_TRUE(platform::RemoveFile(Abs(name)));
  }
}

// A stop came while a download replaced an unchanged file, after the file was set aside and
// before it went. Met again, the event finds the download in place (noted as this engine's own),
// or nothing at the node's place (also when the file was there as the user's move of the node
// that the server renamed too): the entry set aside, still the mapped content (which the server
// keeps as a version), goes without a copy. One edited since it was set aside is left for the
// scan, which keeps it under a recovery name.
struct InterruptedReplaceCase {
  const char* name;
  const char* mapped_at;  // where the mapping places the node; the server's place is "doc.txt"
  bool placed;            // the download was in place before the stop
  bool edited;
};

const InterruptedReplaceCase kInterruptedReplaces[] = {
    {"download placed", "doc.txt", true, false},
    {"download placed, set-aside entry edited", "doc.txt", true, true},
    {"stopped before the download", "doc.txt", false, false},
    {"moved here by the user and by the server", "old.txt", false, false},
};

TEST_F(MaterializeTest, EntrySetAsideForADownloadAStopInterruptedGoesWhenStillTheMappedContent) {
  for (const InterruptedReplaceCase& c : kInterruptedReplaces) {
    SCOPED_TRACE(c.name);
    Write("doc.txt", "version one");
    localdb::Node current = FileMapping("f", c.mapped_at, "version one");
    current.FileIdentity = fileIdentity(Abs("doc.txt")).value();
    current.ModifiedNS = Info("doc.txt").modified_ns;
    Map(current);
    const std::string aside = std::string(kRenamePrefix) + base::NewUUID();
    ASSERT_EQ(::rename(Abs("doc.txt").c_str(), Abs(aside).c_str()), 0);
    if (c.edited) std::ofstream(Abs(aside), std::ios::app) << ", edited";
    server.AddFile("f", "root", "doc.txt", "version two");
    localdb::Node next = FileMapping("f", "doc.txt", "version two");
    if (c.placed) {  // noted before it was fetched, as every download is
      ASSERT_TRUE(store->ExpectedWrite(ctx, next.PathKey, "f", next.SizeBytes, next.SHA256,
                                       base::Now() + kExpectedWriteLifetime));
      Write("doc.txt", "version two");
    }

    auto done = materialize(engine, ctx, next, &current);
    ASSERT_TRUE(done.has_value()) << done.error().Text();

    EXPECT_EQ(Read("doc.txt"), "version two");
    EXPECT_THAT(RecoveryCopies(), IsEmpty());
    if (c.edited) {
      EXPECT_THAT(Tree(), ElementsAre(aside, "doc.txt"));
      EXPECT_EQ(Read(aside), "version one, edited");
    } else {
      EXPECT_THAT(Tree(), ElementsAre("doc.txt"));
    }
    for (const std::string& name : Tree()) ASSERT_TRUE(platform::RemoveFile(Abs(name)));
  }
}

// This engine's own download, left unmapped by a stop, got the identity a deleted file freed
// (file systems hand a freed identity to the next new entry); that file's mapping still names
// it. Younger than that mapping, the download is not that file moved here: it is replaced by the
// node's newer content without a copy.
TEST_F(MaterializeTest, OwnDownloadWithADeletedFilesFreedIdentityIsReplacedWithoutACopy) {
  Write("doc.txt", "fetched before the stop");
  localdb::Node gone = FileMapping("g", "gone.txt", "a deleted file");
  gone.FileIdentity = fileIdentity(Abs("doc.txt")).value();
  gone.ModifiedNS = 1;
  Map(gone);
  localdb::Node fetched = FileMapping("f", "doc.txt", "fetched before the stop");
  ASSERT_TRUE(store->ExpectedWrite(ctx, fetched.PathKey, "f", fetched.SizeBytes, fetched.SHA256,
                                   base::Now() + kExpectedWriteLifetime));
  server.AddFile("f", "root", "doc.txt", "newer");
  localdb::Node next = FileMapping("f", "doc.txt", "newer");

  auto done = materialize(engine, ctx, next, nullptr);
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  EXPECT_EQ(Read("doc.txt"), "newer");
  EXPECT_THAT(RecoveryCopies(), IsEmpty());
}

TEST_F(MaterializeTest, CollisionsWithOtherKindsMoveNothing) {
  MakeDirectory("doc.txt/inner");
  Write("folder", "a file where a folder should go");
  localdb::Node file = FileMapping("f", "doc.txt", "x");
  localdb::Node directory = DirectoryMapping("d", "folder");

  auto file_done = materialize(engine, ctx, file, nullptr);
  auto dir_done = materialize(engine, ctx, directory, nullptr);

  ASSERT_FALSE(file_done.has_value());
  EXPECT_EQ(file_done.error().Text(), "remote file collides with non-regular local path");
  ASSERT_FALSE(dir_done.has_value());
  EXPECT_EQ(dir_done.error().Text(), "remote directory collides with non-directory local path");
  EXPECT_THAT(Tree(), ElementsAre("doc.txt/", "doc.txt/inner/", "folder"));
  EXPECT_EQ(Read("folder"), "a file where a folder should go");
}

TEST_F(MaterializeTest, CreatesDirectoryOwnerOnlyAndRecordsIdentity) {
  localdb::Node directory = DirectoryMapping("d", "Reports");
  ASSERT_TRUE(materialize(engine, ctx, directory, nullptr).has_value());
  EXPECT_EQ(Info("Reports").kind, platform::FileInfo::Kind::kDirectory);  // its mode: on Linux
  EXPECT_FALSE(directory.FileIdentity.empty());
}

TEST_F(MaterializeTest, MissingRemoteNodeIsTheDisappearedKindAndClearsTheExpectedWrite) {
  localdb::Node gone = FileMapping("gone", "gone.txt", "whatever");  // no content on the server
  auto done = materialize(engine, ctx, gone, nullptr);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(ErrRemoteNodeDisappeared));
  EXPECT_THAT(done.error().Text(),
              StartsWith("remote node disappeared during synchronization: remote NOT_FOUND"));
  ASSERT_NE(done.error().As<remote::APIError>(), nullptr);
  EXPECT_FALSE(ExpectedWriteNoted(gone));
}

TEST_F(MaterializeTest, OtherDownloadFailuresKeepTheExpectedWrite) {
  server.AddFile("f", "root", "doc.txt", "abc");
  server.download_errors.emplace("f", APIFailure(503, "UNAVAILABLE"));
  localdb::Node next = FileMapping("f", "doc.txt", "abc");
  auto done = materialize(engine, ctx, next, nullptr);
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(done.error().Is(ErrRemoteNodeDisappeared));
  EXPECT_THAT(done.error().Text(), StartsWith("download changed file: remote UNAVAILABLE"));
  EXPECT_TRUE(ExpectedWriteNoted(next));
}

TEST_F(MaterializeTest, ANotFoundWithoutStatus404IsNotTheDisappearedKind) {
  server.AddFile("f", "root", "doc.txt", "abc");
  server.download_errors.emplace("f", APIFailure(410, "NOT_FOUND"));
  localdb::Node next = FileMapping("f", "doc.txt", "abc");
  auto done = materialize(engine, ctx, next, nullptr);
  ASSERT_FALSE(done.has_value());
  EXPECT_FALSE(done.error().Is(ErrRemoteNodeDisappeared));
}

TEST_F(MaterializeTest, FileRecreatedByTheUserDuringTheDownloadIsNeverReplaced) {
  server.AddFile("f", "root", "doc.txt", "remote");
  Write("doc.txt", "edited before the event");
  localdb::Node current = FileMapping("f", "doc.txt", "original");
  localdb::Node next = FileMapping("f", "doc.txt", "remote");
  // The user saves again right after the edited file was moved aside.
  server.before_download = [&](const std::string&, const std::string&) {
    Write("doc.txt", "saved during the download");
  };

  auto done = materialize(engine, ctx, next, &current);

  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(), StartsWith("download changed file: "));
  EXPECT_EQ(Read("doc.txt"), "saved during the download");
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(Read(copies[0]), "edited before the event");
}

TEST_F(MaterializeTest, NothingIsWrittenThroughALinkOutOfTheRoot) {
  std::string outside = base_dir + "/outside";
  std::filesystem::create_directory(outside);
  if (!Symlink(outside, "linked")) GTEST_SKIP() << "this system cannot make links";
  server.AddFile("f", "linked", "x.txt", "payload");
  localdb::Node file = FileMapping("f", "linked/x.txt", "payload");
  localdb::Node directory = DirectoryMapping("d", "linked/sub");

  auto file_done = materialize(engine, ctx, file, nullptr);
  auto dir_done = materialize(engine, ctx, directory, nullptr);
  auto moved = moveLocal(engine, ctx, FileMapping("m", "a.txt", ""), file);

  for (const auto* done : {&file_done, &dir_done, &moved}) {
    ASSERT_FALSE(done->has_value());
    EXPECT_EQ(done->error().Text(), "sync parent is not a real directory");
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_THAT(server.downloads, IsEmpty());
}

// ---- moveLocal ----

TEST_F(MaterializeTest, CaseOnlyRenameGoesThroughATemporaryName) {
  Write("Report.txt", "r");
  localdb::Node current = FileMapping("f", "Report.txt", "r");
  localdb::Node next = FileMapping("f", "report.txt", "r");
  ASSERT_TRUE(moveLocal(engine, ctx, current, next).has_value());
  EXPECT_THAT(Tree(), ElementsAre("report.txt"));
  EXPECT_EQ(Read("report.txt"), "r");
}

TEST_F(MaterializeTest, CaseOnlyRenameOntoAnotherLocalFileUndoesItself) {
  // Where names differ by case only, two files may coexist; neither may be lost.
  if (!NamesDifferByCase()) {
    GTEST_SKIP() << "this file system does not tell names apart by letter case";
  }
  Write("Report.txt", "mapped");
  Write("report.txt", "the user's other file");
  localdb::Node current = FileMapping("f", "Report.txt", "mapped");
  localdb::Node next = FileMapping("f", "report.txt", "mapped");
  auto moved = moveLocal(engine, ctx, current, next);
  ASSERT_FALSE(moved.has_value());
  EXPECT_THAT(moved.error().Text(), StartsWith("finish case-only rename: "));
  EXPECT_THAT(Tree(), ElementsAre("Report.txt", "report.txt"));
  EXPECT_EQ(Read("Report.txt"), "mapped");
  EXPECT_EQ(Read("report.txt"), "the user's other file");
}

TEST_F(MaterializeTest, MoveOntoAnOccupiedPathPreservesTheOccupant) {
  Write("a.txt", "moving");
  Write("b.txt", "occupant");
  ASSERT_TRUE(moveLocal(engine, ctx, FileMapping("f", "a.txt", "moving"),
                        FileMapping("f", "b.txt", "moving"))
                  .has_value());
  EXPECT_EQ(Read("b.txt"), "moving");
  EXPECT_FALSE(Exists("a.txt"));
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(Read(copies[0]), "occupant");
}

TEST_F(MaterializeTest, MoveOfASymbolicLinkIsRefused) {
  if (!Symlink(base_dir, "link")) GTEST_SKIP() << "this system cannot make links";
  auto moved = moveLocal(engine, ctx, DirectoryMapping("d", "link"), DirectoryMapping("d", "x"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(), "cannot move symbolic link in sync directory");
  EXPECT_THAT(Tree(), ElementsAre("link"));
}

// Nothing is there to move (the user moved or removed it already), but the mappings below the
// directory still follow it, so that later events about them find their place.
TEST_F(MaterializeTest, MoveOfAMissingSourceMovesOnlyTheMappingsBelowIt) {
  Map(DirectoryMapping("d", "a"));
  Map(FileMapping("x", "a/x", "x"));
  Map(FileMapping("f", "f", "f"));
  ASSERT_TRUE(
      moveLocal(engine, ctx, DirectoryMapping("d", "a"), DirectoryMapping("d", "b")).has_value());
  EXPECT_THAT(MappedPaths(), ElementsAre("a", "b/x", "f"));
  EXPECT_EQ(Mapping("x")->PathKey, Key("b/x"));
  ASSERT_TRUE(moveLocal(engine, ctx, FileMapping("f", "f", "f"), FileMapping("f", "g", "f")));
  EXPECT_THAT(MappedPaths(), ElementsAre("a", "b/x", "f"));
  EXPECT_THAT(Tree(), IsEmpty());
}

TEST_F(MaterializeTest, DirectoryMoveCarriesTheMappingsBelowIt) {
  MakeDirectory("a/y");
  Write("a/x", "x");
  Write("a/y/z", "z");
  Map(DirectoryMapping("d", "a"));
  Map(FileMapping("x", "a/x", "x"));
  Map(DirectoryMapping("y", "a/y"));
  Map(FileMapping("z", "a/y/z", "z"));
  Map(FileMapping("sibling", "ab", "s"));

  ASSERT_TRUE(
      moveLocal(engine, ctx, DirectoryMapping("d", "a"), DirectoryMapping("d", "B")).has_value());

  EXPECT_THAT(Tree(), ElementsAre("B/", "B/x", "B/y/", "B/y/z"));
  EXPECT_THAT(MappedPaths(), ElementsAre("B/x", "B/y", "B/y/z", "a", "ab"));
  EXPECT_EQ(Mapping("z")->PathKey, Key("B/y/z"));
}

// ---- removeNode ----

TEST_F(MaterializeTest, RemovalOfAMissingLocalEntryDeletesOnlyTheMapping) {
  Map(FileMapping("f", "gone.txt", "x"));
  ASSERT_TRUE(removeNode(engine, ctx, "f").has_value());
  EXPECT_FALSE(Mapping("f").has_value());
  EXPECT_TRUE(removeNode(engine, ctx, "never-mapped").has_value());
}

struct DirectoryRemovalCase {
  const char* name;
  std::function<void(SyncTest&)> change;  // what the user did after the mapping
  bool preserved;
  std::string added = {};  // a file the change made below "docs", to be found in the kept copy
};

class DirectoryRemovalTest : public MaterializeTest,
                             public ::testing::WithParamInterface<DirectoryRemovalCase> {};

TEST_P(DirectoryRemovalTest, RemovesUnchangedTreesAndPreservesChangedOnesWhole) {
  MakeDirectory("docs/sub");
  Write("docs/a.txt", "a");
  Write("docs/sub/b.txt", "b");
  Write("docs2", "sibling");
  Map(DirectoryMapping("docs", "docs"));
  Map(FileMapping("a", "docs/a.txt", "a"));
  Map(DirectoryMapping("sub", "docs/sub"));
  Map(FileMapping("b", "docs/sub/b.txt", "b"));
  Map(FileMapping("docs2", "docs2", "sibling"));
  GetParam().change(*this);
  if (IsSkipped()) return;

  auto removed = removeNode(engine, ctx, "docs");
  ASSERT_TRUE(removed) << removed.error().Text();

  EXPECT_FALSE(Exists("docs"));
  EXPECT_EQ(Read("docs2"), "sibling");
  EXPECT_THAT(MappedPaths(), ElementsAre("docs2"));
  auto copies = RecoveryCopies();
  if (!GetParam().preserved) {
    EXPECT_THAT(copies, IsEmpty());
    return;
  }
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_TRUE(Exists(copies[0] + "/a.txt"));
  EXPECT_TRUE(Exists(copies[0] + "/sub/b.txt"));
  if (!GetParam().added.empty()) {
    EXPECT_EQ(Read(copies[0] + "/" + GetParam().added), "odd");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryRemovalTest,
    ::testing::Values(
        DirectoryRemovalCase{"Unchanged", [](SyncTest&) {}, false},
        DirectoryRemovalCase{"MappedFileAlreadyGone",
                             [](SyncTest& t) { std::filesystem::remove(t.Abs("docs/a.txt")); },
                             false},
        DirectoryRemovalCase{"NestedFileEdited",
                             [](SyncTest& t) { t.Write("docs/sub/b.txt", "B"); }, true},
        DirectoryRemovalCase{"UnmappedFileAdded",
                             [](SyncTest& t) { t.Write("docs/sub/new.txt", "n"); }, true},
        DirectoryRemovalCase{"FileReplacedByDirectory",
                             [](SyncTest& t) {
                               std::filesystem::remove(t.Abs("docs/a.txt"));
                               t.MakeDirectory("docs/a.txt");
                             },
                             true},
        // Names Windows' path rules would alter (a device name, a trailing period or space),
        // which the scan skips and another program can still make: the directory holding one
        // must be examined as named.
        DirectoryRemovalCase{"ReservedDeviceNameAdded",
                             [](SyncTest& t) { t.Write("docs/sub/CON.txt", "odd"); }, true,
                             "sub/CON.txt"},
        DirectoryRemovalCase{"NameWithATrailingPeriodAdded",
                             [](SyncTest& t) { t.Write("docs/notes.", "odd"); }, true, "notes."},
        DirectoryRemovalCase{"ReservedFolderNameAdded",
                             [](SyncTest& t) {
                               ASSERT_TRUE(platform::MakeDirectory(
                                   tarnwell::testing::ExactPath(t.Abs("docs/AUX"))));
                               t.Write("docs/AUX/trail ", "odd");
                             },
                             true, "AUX/trail "},
        DirectoryRemovalCase{"LinkAdded",
                             [](SyncTest& t) {
                               if (!t.Symlink(t.base_dir, "docs/l"))
                                 GTEST_SKIP() << "this system cannot make links";
                             },
                             true}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop between the two steps of a rename left an entry under its temporary name in a directory
// the server then removed: the kept copy names it as kept content, never as a hidden temporary.
TEST_F(MaterializeTest, ARenameLeftoverInAKeptDirectoryTakesARecoveryName) {
  MakeDirectory("docs/sub");
  Write("docs/sub/.tarnwell-rename-1234", "half renamed");
  Map(DirectoryMapping("docs", "docs"));
  Map(DirectoryMapping("sub", "docs/sub"));
  ASSERT_TRUE(removeNode(engine, ctx, "docs").has_value());
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));
  std::vector<std::string> inside;
  for (const auto& entry : std::filesystem::directory_iterator(Abs(copies[0] + "/sub"))) {
    inside.push_back(tarnwell::testing::Utf8Of(entry.path().filename()));
  }
  ASSERT_THAT(inside, SizeIs(1));
  EXPECT_THAT(inside[0], StartsWith(".tarnwell-recovery-"));
  EXPECT_EQ(Read(copies[0] + "/sub/" + inside[0]), "half renamed");
}

// A stop while a mapped entry was set aside to be compared (for a removal or new content)
// leaves it under a temporary name beside its place. The repeated step finds it there and
// treats it as the entry at its place: an unchanged entry is never kept as a recovery copy.
struct SetAsideCase {
  const char* name;
  bool directory;
  std::optional<std::string> edit;  // written to the file after the stop
  bool removal;                     // else new content for the file
  std::vector<std::string> tree;    // what is left afterwards
};

class SetAsideTest : public MaterializeTest, public ::testing::WithParamInterface<SetAsideCase> {};

TEST_P(SetAsideTest, AnEntryAStopLeftSetAsideIsTreatedAsAtItsPlace) {
  const SetAsideCase& c = GetParam();
  localdb::Node mapping;
  if (c.directory) {
    MakeDirectory("docs");
    Write("docs/a.txt", "a");
    mapping = DirectoryMapping("d", "docs");
    localdb::Node inside = FileMapping("a", "docs/a.txt", "a");
    inside.ParentID = "d";
    Map(inside);
  } else {
    Write("docs", "version one");
    mapping = FileMapping("d", "docs", "version one");
  }
  mapping.FileIdentity = fileIdentity(Abs("docs")).value();
  Map(mapping);
  ASSERT_EQ(::rename(Abs("docs").c_str(), Abs(".tarnwell-rename-5e7a51de").c_str()), 0);
  if (c.edit) Write(".tarnwell-rename-5e7a51de", *c.edit);

  if (c.removal) {
    auto removed = removeNode(engine, ctx, "d");
    ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  } else {
    server.AddFile("d", "root", "docs", "remote version two");
    localdb::Node next = FileMapping("d", "docs", "remote version two");
    auto written = materialize(engine, ctx, next, &mapping);
    ASSERT_TRUE(written.has_value()) << written.error().Text();
  }
  std::vector<std::string> tree;
  for (const std::string& entry : Tree()) {
    tree.push_back(entry.starts_with(".tarnwell-recovery-") ? "recovery copy: " + Read(entry)
                                                            : entry);
  }
  std::sort(tree.begin(), tree.end());
  EXPECT_EQ(tree, c.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetAsideTest,
    ::testing::Values(
        SetAsideCase{"RemovedFile", false, std::nullopt, true, {}},
        SetAsideCase{"RemovedEditedFile", false, "edited", true, {"recovery copy: edited"}},
        SetAsideCase{"RemovedDirectory", true, std::nullopt, true, {}},
        SetAsideCase{"NewContent", false, std::nullopt, false, {"docs"}},
        SetAsideCase{
            "NewContentOverAnEdit", false, "edited", false, {"docs", "recovery copy: edited"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The user moved another synced file over the one the server removed: that file is not the
// removed one, nor an edit of it. It stays (the scan sends its move); kept aside instead, its
// own node would count as deleted here and be trashed on the server. So also when the removed
// mapping names no local file (mapped after the user deleted it) and the moved file was edited.
TEST_F(MaterializeTest, RemovalLeavesAnotherSyncedFileMovedIntoItsPlace) {
  for (bool removed_had_a_file : {true, false}) {
    SCOPED_TRACE(removed_had_a_file ? "removed file was here" : "removed file was deleted");
    // Edited since, the moved file is told from a new one given its freed identity by its birth
    // time alone.
    if (!removed_had_a_file && !BirthTimeSurvivesWrites()) continue;
    Write("a.txt", "a");
    Write("b.txt", "b");
    localdb::Node a = FileMapping("a", "a.txt", "a");
    a.FileIdentity = fileIdentity(Abs("a.txt")).value();
    a.ModifiedNS = Info("a.txt").modified_ns;
    localdb::Node b = FileMapping("b", "b.txt", "b");
    b.FileIdentity = fileIdentity(Abs("b.txt")).value();
    b.ModifiedNS = Info("b.txt").modified_ns;
    if (!removed_had_a_file) {
      ASSERT_TRUE(platform::RemoveFile(Abs("a.txt")));
      a.FileIdentity.clear();
      a.ModifiedNS = 0;
    }
    Map(a);
    Map(b);
    std::filesystem::rename(tarnwell::testing::Utf8Path(Abs("b.txt")),
                            tarnwell::testing::Utf8Path(Abs("a.txt")));  // replacing a.txt
    if (!removed_had_a_file) std::ofstream(Abs("a.txt"), std::ios::app) << ", edited";
    ASSERT_TRUE(removeNode(engine, ctx, "a").has_value());
    EXPECT_THAT(Tree(), ElementsAre("a.txt"));
    EXPECT_EQ(Read("a.txt"), removed_had_a_file ? "b" : "b, edited");
    EXPECT_FALSE(Mapping("a").has_value());
    EXPECT_TRUE(Mapping("b").has_value());
    ASSERT_TRUE(platform::RemoveFile(Abs("a.txt")));
    ASSERT_TRUE(store->DeleteNode(ctx, "b").has_value());
  }
}

// The user moved another synced file into a directory the server removed, and edited it: the
// server still has that file where it was mapped, and the move cannot hold once the directory
// is gone. It goes back to its place with the edit (the scan sends the edit) instead of into a
// recovery copy of the directory.
TEST_F(MaterializeTest, DirectoryRemovalPutsBackAnotherSyncedFileMovedIntoIt) {
  // Edited, the file is known as the mapped one by its birth time alone.
  if (!BirthTimeSurvivesWrites()) {
    GTEST_SKIP() << "this system's creation time moves when a file is written to";
  }
  MakeDirectory("d");
  Write("d/x.txt", "x");
  Write("a.txt", "a");
  localdb::Node d = DirectoryMapping("d", "d");
  d.FileIdentity = fileIdentity(Abs("d")).value();
  Map(d);
  localdb::Node x = FileMapping("x", "d/x.txt", "x");
  x.ParentID = "d";
  Map(x);
  localdb::Node a = FileMapping("a", "a.txt", "a");
  a.FileIdentity = fileIdentity(Abs("a.txt")).value();
  a.ModifiedNS = Info("a.txt").modified_ns;
  Map(a);
  ASSERT_EQ(::rename(Abs("a.txt").c_str(), Abs("d/a.txt").c_str()), 0);
  std::ofstream(Abs("d/a.txt"), std::ios::app) << ", edited";

  ASSERT_TRUE(removeNode(engine, ctx, "d").has_value());

  EXPECT_THAT(Tree(), ElementsAre("a.txt"));
  EXPECT_EQ(Read("a.txt"), "a, edited");
  EXPECT_TRUE(Mapping("a").has_value());
  EXPECT_FALSE(Mapping("d").has_value());
}

// A file in a directory the server removed goes back to another mapping's place only when it is
// that mapping's file moved there, and only when the place is free also to a file system that
// compares names as Windows does. A younger file handed the mapped file's freed identity, or a
// place taken under another spelling, keeps the entry in the directory's recovery copy; put
// back, the first would pass for the mapped file and the second would leave two names the scan
// can never sync.
TEST_F(MaterializeTest, DirectoryRemovalPutsBackOnlyTheMovedFileAndOnlyToAFreePlace) {
  enum class Case { kIdentityReused, kPlaceTakenUnderAnotherSpelling };
  for (Case which : {Case::kIdentityReused, Case::kPlaceTakenUnderAnotherSpelling}) {
    const bool reused = which == Case::kIdentityReused;
    SCOPED_TRACE(reused ? "identity reused" : "place taken under another spelling");
    MakeDirectory("d");
    Write("d/x.txt", "x");
    Write("a.txt", "a");
    localdb::Node d = DirectoryMapping("d", "d");
    d.FileIdentity = fileIdentity(Abs("d")).value();
    Map(d);
    localdb::Node x = FileMapping("x", "d/x.txt", "x");
    x.ParentID = "d";
    Map(x);
    localdb::Node a = FileMapping("a", "a.txt", "a");
    a.ModifiedNS = Info("a.txt").modified_ns;
    if (reused) {
      // The user deleted a.txt; a new file inside d got its inode number.
      ASSERT_TRUE(platform::RemoveFile(Abs("a.txt")));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Write("d/new.txt", "a new file");
      a.FileIdentity = fileIdentity(Abs("d/new.txt")).value();
    } else {
      if (!NamesDifferByCase()) {
        GTEST_SKIP() << "this file system does not tell names apart by letter case";
      }
      a.FileIdentity = fileIdentity(Abs("a.txt")).value();
      ASSERT_EQ(::rename(Abs("a.txt").c_str(), Abs("d/a.txt").c_str()), 0);
      Write("A.TXT", "the user's new file");
    }
    Map(a);

    ASSERT_TRUE(removeNode(engine, ctx, "d").has_value());

    EXPECT_FALSE(Exists("a.txt"));
    if (!reused) {
      EXPECT_EQ(Read("A.TXT"), "the user's new file");
    }
    // d, with what it held that the server did not have, is a recovery copy.
    auto copies = RecoveryCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(Exists(copies[0] + (reused ? "/new.txt" : "/a.txt")));
    std::filesystem::remove_all(Abs(copies[0]));
    std::filesystem::remove(Abs("A.TXT"));
    for (const char* id : {"a", "x", "d"}) (void)store->DeleteNode(ctx, id);
  }
}

// The user deleted a synced file here (the scan queued its trash) and then made a new file of
// the same name. The trash coming back removes the node, not the new file: it stays where the
// user put it, for the scan to send, instead of being hidden in a recovery copy. Without such a
// trash, a changed file at the place of a removed node is a real conflict and is kept aside.
TEST_F(MaterializeTest, OwnTrashLeavesTheNewFileTheUserMadeInItsPlace) {
  for (bool own_trash : {true, false}) {
    SCOPED_TRACE(own_trash ? "this device's trash" : "removed elsewhere");
    const std::string id = own_trash ? "t" : "e";
    localdb::Node mapping = FileMapping(id, id + ".bin", "old");
    mapping.LockVersion = 3;
    Map(mapping);
    if (own_trash) {
      localdb::Operation trash;
      trash.ID = base::NewUUID();
      trash.IdempotencyKey = trash.ID;
      trash.Kind = "trash_node";
      trash.NodeID = id;
      trash.Path = id + ".bin";
      trash.BaseLockVersion = 3;
      trash.Request = "{}";
      ASSERT_TRUE(store->Enqueue(ctx, trash).has_value());
    }
    Write(id + ".bin", "a new file the user made");

    ASSERT_TRUE(removeNode(engine, ctx, id).has_value());

    EXPECT_FALSE(Mapping(id).has_value());
    if (own_trash) {
      EXPECT_EQ(Read(id + ".bin"), "a new file the user made");
      EXPECT_THAT(RecoveryCopies(), IsEmpty());
    } else {
      EXPECT_FALSE(Exists(id + ".bin"));
      EXPECT_EQ(RecoveryCopies().size(), 1u);
    }
    for (const std::string& copy : RecoveryCopies()) std::filesystem::remove(Abs(copy));
    std::filesystem::remove(Abs(id + ".bin"));
  }
}

TEST_F(MaterializeTest, RemovalPreservesAnEditedFile) {
  Write("notes.txt", "edited");
  Map(FileMapping("f", "notes.txt", "original"));
  ASSERT_TRUE(removeNode(engine, ctx, "f").has_value());
  EXPECT_FALSE(Exists("notes.txt"));
  auto copies = RecoveryCopies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(Read(copies[0]), "edited");
  EXPECT_FALSE(Mapping("f").has_value());
}

// A program holding the file open for writing could write into it after it was found unchanged
// and deleted: the file is left alone while so, and what the program wrote is kept afterwards.
TEST_F(MaterializeTest, AFileAnotherProgramHoldsOpenForWritingIsNotRemovedOrReplaced) {
  server.AddFile("f", "root", "doc.txt", "remote");
  for (bool removal : {true, false}) {
    SCOPED_TRACE(removal ? "removal" : "new content");
    Write("doc.txt", "original");
    Map(FileMapping("f", "doc.txt", "original"));
    std::ofstream writer(tarnwell::testing::Utf8Path(Abs("doc.txt")),
                         std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer.is_open());
    localdb::Node current = FileMapping("f", "doc.txt", "original");
    localdb::Node next = FileMapping("f", "doc.txt", "remote");
    auto attempt = [&]() -> base::Status {
      if (removal) return removeNode(engine, ctx, "f");
      return materialize(engine, ctx, next, &current);
    };
    auto refused = attempt();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(platform::ErrFileInUse)) << refused.error().Text();
    EXPECT_EQ(Read("doc.txt"), "original");
    writer << " and more";
    writer.close();
    ASSERT_FALSE(writer.fail());

    ASSERT_TRUE(attempt().has_value());
    auto copies = RecoveryCopies();
    ASSERT_THAT(copies, SizeIs(1));
    EXPECT_EQ(Read(copies[0]), "original and more");
    if (removal) {
      EXPECT_FALSE(Exists("doc.txt"));
    } else {
      EXPECT_EQ(Read("doc.txt"), "remote");
    }
    std::filesystem::remove_all(Abs(copies[0]));
    std::filesystem::remove(Abs("doc.txt"));
  }
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
