// Sync uploads against a scripted server: the callbacks keep the row current, and every outcome
// settles the transfer as it should without ever losing the local file.
#include <gmock/gmock.h>

#include <cerrno>

#include "local_fixture.h"
#include "remote/api_error.h"
#include "remote/client.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Fields hold the text Query returns, so byte counts are compared as strings: ten sent bytes read
// "10", and a forgotten session leaves "" and "0".
struct Row {
  std::string status, session_id, completed_bytes;
};

// Each test queues files with QueueUpload, scripts the server's answer in server_.on_upload, runs
// a cycle with submitTransfers, then checks the row through RowOf and the file on disk. The
// parametrised suites below derive from this class to reuse the same steps.
class UploadsTest : public LocalFixture {
 public:
  // Queues an upload of a local file; an empty base version means a new file.
  std::string QueueUpload(const std::string& relative, const std::string& content,
                          const std::string& node_id = "root",
                          const std::string& base_version = "") {
    // The file on disk, its hash and its size all come from the same content, so the queued row
    // describes the file exactly.
    WriteOld(relative, content);
    localdb::Transfer transfer;
    // The ID is built from the path, "a.txt" giving "t-a.txt", so one test must not queue the same
    // path twice. The request keys and error messages checked below contain this ID.
    transfer.ID = "t-" + relative;
    transfer.OperationID = transfer.ID;
    transfer.Direction = "upload";
    transfer.LocalPath = Abs(relative);
    transfer.RemoteNodeID = node_id;
    transfer.BaseVersionID = base_version;
    transfer.ExpectedSHA256 = base::Sha256Hex(content);
    transfer.SizeBytes = static_cast<int64_t>(content.size());
    auto queued = store_->QueueTransfer(ctx_, transfer);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a method that
    // returns a value. After a failed queueing the ID is still returned and the test goes on,
    // already marked as failed.
    EXPECT_TRUE(queued) << queued.error().Text();
    return transfer.ID;
  }

  // Gives nullopt when no row has the ID, which is how a test sees that a transfer was discarded.
  std::optional<Row> RowOf(const std::string& id) {
    auto rows =
        Query("SELECT status, session_id, completed_bytes FROM transfers WHERE id='" + id + "'");
    if (rows.empty()) return std::nullopt;
    return Row{rows[0][0], rows[0][1], rows[0][2]};
  }

  // Describes a finished upload whose result is node-new. Tests that care about the server's name
  // for the file fill in server_.nodes["node-new"] to match. It is static and public so the
  // parameter tables can call it without a fixture object.
  static remote::UploadSession Session(std::string id, int64_t size) {
    remote::UploadSession session;
    session.ID = std::move(id);
    session.Status = "completed";
    session.SizeBytes = size;
    session.CompletedNodeID = "node-new";
    session.CompletedVersionID = "version-new";
    return session;
  }

  // An upload that creates session S-1, reports one part of 4 bytes, then ends with `outcome`.
  static FakeServer::UploadFn AfterOnePart(base::Result<remote::UploadSession> outcome) {
    // The outcome is captured by value, since the callback runs long after AfterOnePart has
    // returned.
    return [outcome](const UploadRequest& request) -> base::Result<remote::UploadSession> {
      auto session = Session("S-1", 10);
      // The session is persisted as open, because at this point nothing has completed; the
      // finished form arrives through the outcome, if at all.
      session.Status = "open";
      // The session is persisted before progress is reported and before the outcome is returned.
      // That order lets a test whose upload then fails still find S-1 and 4 bytes in the row.
      TW_TRY(request.persist(session));
      TW_TRY(request.progress(4, 10));
      return outcome;
    };
  }
};

TEST_F(UploadsTest, NewFileIsSentWithItsKeysAndEndsDone) {
  std::string id = QueueUpload("a.txt", "0123456789");
  server_.on_upload = AfterOnePart(Session("S-1", 10));
  // The server keeps the name that was sent, so there is nothing to rename.
  server_.nodes["node-new"].Name = "a.txt";
  ASSERT_TRUE(engine_.submitTransfers(ctx_));

  ASSERT_THAT(server_.uploads, SizeIs(1));
  const UploadRequest& request = server_.uploads[0];
  EXPECT_EQ(request.local_path, Abs("a.txt"));
  EXPECT_EQ(request.node_id, "root");
  EXPECT_EQ(request.base_version_id, "");
  // A first attempt has no session to resume, so the request carries an empty one.
  EXPECT_EQ(request.session_id, "");
  EXPECT_EQ(request.expected_sha256, base::Sha256Hex("0123456789"));
  // Both keys come from the transfer ID, here "t-a.txt-create" and "t-a.txt-complete", and not
  // from the attempt, so a later attempt can repeat them.
  EXPECT_EQ(request.create_key, id + "-create");
  EXPECT_EQ(request.complete_key, id + "-complete");
  auto row = RowOf(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "done");
  EXPECT_EQ(row->session_id, "S-1");
  // The callback reported just 4 bytes; the full 10 are recorded when the transfer is completed.
  EXPECT_EQ(row->completed_bytes, "10");
  EXPECT_EQ(ReadFile(Abs("a.txt")), "0123456789");
}

TEST_F(UploadsTest, InterruptedUploadKeepsItsSessionAndResumesIt) {
  std::string first = QueueUpload("a.txt", "0123456789");
  std::string second = QueueUpload("b.txt", "bbb");
  // A plain error, not an answer from the server, so the cycle stops here and the transfer is left
  // as it stands.
  server_.on_upload = AfterOnePart(base::Fail("connection reset"));
  auto submitted = engine_.submitTransfers(ctx_);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().Text(), "submit local upload " + first + ": connection reset");
  EXPECT_THAT(server_.uploads, SizeIs(1));  // the second waits for the next cycle
  auto row = RowOf(first);
  ASSERT_TRUE(row);
  // Still running, with its session and byte count kept, which is what the next cycle needs to
  // resume it.
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->session_id, "S-1");
  EXPECT_EQ(row->completed_bytes, "4");
  EXPECT_EQ(RowOf(second)->status, "pending");

  // Hands back the session it was given, or opens S-2 when there is none. The resumed a.txt
  // therefore stays on S-1 while b.txt, which was not sent before, gets S-2.
  server_.on_upload = [](const UploadRequest& request) -> base::Result<remote::UploadSession> {
    auto session = Session(request.session_id.empty() ? "S-2" : request.session_id, 10);
    // Without a completed node there is no name to look up. This test scripts no node, and both
    // transfers must still end done.
    session.CompletedNodeID.clear();
    TW_TRY(request.persist(session));
    return session;
  };
  ASSERT_TRUE(engine_.submitTransfers(ctx_)) << "second cycle";
  // One request from the first cycle and two from the second.
  ASSERT_THAT(server_.uploads, SizeIs(3));
  // The search skips uploads[0], the first attempt at the same path, and goes by path so that the
  // order of the two requests in the second cycle does not matter.
  auto resumed = std::find_if(server_.uploads.begin() + 1, server_.uploads.end(),
                              [&](const UploadRequest& r) { return r.local_path == Abs("a.txt"); });
  ASSERT_NE(resumed, server_.uploads.end());
  EXPECT_EQ(resumed->session_id, "S-1");
  // Repeating the keys of the first attempt ties the retry to the same create and complete
  // operations.
  EXPECT_EQ(resumed->create_key, server_.uploads[0].create_key);
  EXPECT_EQ(resumed->complete_key, server_.uploads[0].complete_key);
  EXPECT_EQ(RowOf(first)->status, "done");
  EXPECT_EQ(RowOf(second)->status, "done");
}

struct OutcomeCase {
  std::string label;
  // Called inside the upload callback, so the answer is built while the test runs and not when the
  // table is.
  std::function<base::Result<remote::UploadSession>()> outcome;
  std::optional<Row> row;  // nullopt: the transfer was discarded
  // Empty queues a new file; "v1" queues an edit of an existing node.
  std::string base_version;
};

class OutcomeTest : public UploadsTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Leaves Retryable unset, so code and status decide what happens: a 404 NOT_FOUND settles the
// transfer, while a 429 RATE_LIMITED ends the cycle. The retryable case below builds its own error
// to set the flag.
base::Error APIFailure(std::string code, int status) {
  remote::APIError api;
  api.Status = status;
  api.Code = std::move(code);
  return api.ToError();
}

// Each outcome here is final for its transfer, so the cycle must succeed and go on to the next
// upload, even when the outcome is an error. PassingFailureTest covers the failures that stop the
// cycle instead.
TEST_P(OutcomeTest, SettlesTheTransferAndRunsTheNext) {
  const OutcomeCase& c = GetParam();
  std::string id = QueueUpload("a.txt", "0123456789", "node-a", c.base_version);
  std::string next = QueueUpload("b.txt", "next");
  // Matches the name of the second upload, so that one needs no rename. The "new version" case
  // also completes as node-new, but a.txt is an edit there and keeps its own name.
  server_.nodes["node-new"].Name = "b.txt";
  int calls = 0;
  server_.on_upload = [&](const UploadRequest& request) -> base::Result<remote::UploadSession> {
    // The first request gets the outcome under test and later ones succeed, which relies on a.txt
    // being submitted before b.txt.
    if (calls++ == 0) return AfterOnePart(c.outcome())(request);
    auto session = Session("S-next", 4);
    TW_TRY(request.persist(session));
    return session;
  };
  ASSERT_TRUE(engine_.submitTransfers(ctx_));
  auto row = RowOf(id);
  // Fatal on a mismatch, because the block below reads c.row whenever the row exists.
  ASSERT_EQ(row.has_value(), c.row.has_value());
  if (row) {
    EXPECT_EQ(row->status, c.row->status);
    EXPECT_EQ(row->session_id, c.row->session_id);
    EXPECT_EQ(row->completed_bytes, c.row->completed_bytes);
  }
  EXPECT_EQ(RowOf(next)->status, "done");
  EXPECT_EQ(ReadFile(Abs("a.txt")), "0123456789");  // the local file is never touched
}

// The expected rows fall into four groups: discarded when the local source is gone or changed,
// attention with the session kept on a conflict, attention with the session cleared on a final
// refusal, and done.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"local file gone",
                    [] {
                      // The missing file is recognised from the wrapped ENOENT. In this test a.txt
                      // is in fact still on disk, so its content can be checked at the end.
                      return base::Fail(base::Error::Wrap(base::Error::FromErrno(ENOENT),
                                                          "open local upload file"));
                    },
                    std::nullopt, "v1"},
        OutcomeCase{"local file changed",
                    [] {
                      // WrapText supplies its own wording while the error still answers
                      // Is(remote::ErrSourceChanged).
                      return base::Fail(
                          base::Error::WrapText(remote::ErrSourceChanged,
                                                "local upload source changed since it was queued"));
                    },
                    std::nullopt, "v1"},
        OutcomeCase{"version conflict",
                    [] { return base::Fail(APIFailure("VERSION_CONFLICT", 409)); },
                    Row{"attention", "S-1", "4"}, "v1"},
        OutcomeCase{"conflict copy",
                    [] {
                      auto session = UploadsTest::Session("S-1", 10);
                      // The upload itself succeeded, so all 10 bytes are recorded, but the
                      // conflict ID still turns the result into attention. The refused version
                      // conflict above stops at the 4 bytes reported before it.
                      session.ConflictID = "conflict-1";
                      return base::Result<remote::UploadSession>(session);
                    },
                    Row{"attention", "S-1", "10"}, "v1"},
        // Refused for good: the session is forgotten, which marks the transfer
        // for the user's retry.
        OutcomeCase{"quota exceeded", [] { return base::Fail(APIFailure("QUOTA_EXCEEDED", 507)); },
                    Row{"attention", "", "0"}, ""},
        OutcomeCase{"file too large",
                    [] { return base::Fail(APIFailure("PAYLOAD_TOO_LARGE", 413)); },
                    Row{"attention", "", "0"}, "v1"},
        OutcomeCase{"parent gone", [] { return base::Fail(APIFailure("NOT_FOUND", 404)); },
                    Row{"attention", "", "0"}, ""},
        OutcomeCase{
            "new version",
            [] { return base::Result<remote::UploadSession>(UploadsTest::Session("S-1", 10)); },
            Row{"done", "S-1", "10"}, "v1"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
      std::string name;
      // gtest accepts only letters, digits and underscores in parameter names, so "local file
      // gone" becomes "local_file_gone". Labels must stay distinct after this replacement, since
      // duplicate test names are rejected. The cast is needed because isalnum is undefined for
      // negative char values.
      for (char ch : info.param.label)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// Refusals that may pass (a retryable answer, a refused token or account, throttling) and
// failures that are not the server's answer end the cycle; the transfer keeps its session for
// the next one, and the transfers after it wait.
struct PassingFailureCase {
  // Used unchanged as the test name, so it may hold only letters, digits and underscores.
  const char* label;
  std::function<base::Error()> failure;
};

class PassingFailureTest : public UploadsTest,
                           public ::testing::WithParamInterface<PassingFailureCase> {};

TEST_P(PassingFailureTest, EndsTheCycle) {
  std::string id = QueueUpload("a.txt", "0123456789", "node-a", "v1");
  std::string next = QueueUpload("b.txt", "next");
  // The session is persisted before the failure, so the test can tell a kept session from one that
  // was cleared.
  server_.on_upload = AfterOnePart(base::Fail(GetParam().failure()));
  auto submitted = engine_.submitTransfers(ctx_);
  ASSERT_FALSE(submitted);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // wording of the cause open.
  EXPECT_EQ(submitted.error().Text().rfind("submit local upload " + id + ": ", 0), 0u);
  EXPECT_EQ(RowOf(id)->status, "running");
  EXPECT_EQ(RowOf(id)->session_id, "S-1");
  EXPECT_EQ(RowOf(next)->status, "pending");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PassingFailureTest,
    ::testing::Values(
        PassingFailureCase{"retryable",
                           [] {
                             remote::APIError api;
                             api.Status = 503;
                             api.Code = "UNAVAILABLE";
                             // The flag marks this refusal as passing. The 507 in the outcome
                             // table is also a 5xx answer but comes without it, and settles the
                             // transfer.
                             api.Retryable = true;
                             return api.ToError();
                           }},
        PassingFailureCase{"token_refused", [] { return APIFailure("UNAUTHENTICATED", 401); }},
        PassingFailureCase{"account_disabled", [] { return APIFailure("ACCOUNT_DISABLED", 403); }},
        PassingFailureCase{"throttled", [] { return APIFailure("RATE_LIMITED", 429); }},
        PassingFailureCase{"network",
                           [] {
                             // No APIError is wrapped here, so this counts as a failure to reach
                             // the server and not as its answer.
                             return base::Error::Wrap(base::Error::New("connection refused"),
                                                      "send HTTP request");
                           }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(UploadsTest, FailedDiscardEndsTheCycleWithBothErrors) {
  std::string id = QueueUpload("a.txt", "0123456789", "node-a", "v1");
  server_.on_upload = [&](const UploadRequest&) -> base::Result<remote::UploadSession> {
    // Another path finished the same transfer meanwhile, so it can no longer be discarded.
    EXPECT_TRUE(store_->UpdateTransfer(ctx_, id, "S-9", "done", 10));
    // A changed source makes the engine discard the transfer. The row is already done by then, so
    // the discard fails with ErrNotFound and both errors have to be reported.
    return base::Fail(base::Error::WrapText(remote::ErrSourceChanged,
                                            "local upload source changed since it was queued"));
  };
  auto submitted = engine_.submitTransfers(ctx_);
  ASSERT_FALSE(submitted);
  EXPECT_TRUE(submitted.error().Is(remote::ErrSourceChanged));
  EXPECT_TRUE(submitted.error().Is(localdb::ErrNotFound));
  // The discard message and the first error fill the first line, and the second error follows the
  // newline. Its wording is not checked here; the Is check above covers it.
  EXPECT_EQ(submitted.error().Text().rfind(
                "discard stale local upload: local upload source changed since it was queued\n", 0),
            0u);
  EXPECT_EQ(RowOf(id)->status, "done");
}

// No upload callback is scripted and no file exists at the download's path; the cycle must succeed
// and leave the row pending.
TEST_F(UploadsTest, DownloadsArePassedOver) {
  localdb::Transfer download;
  download.ID = "d1";
  download.OperationID = "d1";
  download.Direction = "download";
  download.LocalPath = Abs("x.bin");
  ASSERT_TRUE(store_->QueueTransfer(ctx_, download));
  ASSERT_TRUE(engine_.submitTransfers(ctx_));
  EXPECT_THAT(server_.uploads, IsEmpty());
  EXPECT_EQ(RowOf("d1")->status, "pending");
}

TEST_F(UploadsTest, ServerAssignedNameIsAppliedLocally) {
  std::string id = QueueUpload("a.txt", "content");
  server_.on_upload = AfterOnePart(Session("S-1", 7));
  server_.nodes["node-new"].Name = "a (1).txt";
  // Equal to the node the file was uploaded to, "root" by default in QueueUpload, so the server's
  // name applies in this folder.
  server_.nodes["node-new"].ParentID = "root";
  ASSERT_TRUE(engine_.submitTransfers(ctx_));
  EXPECT_EQ(RowOf(id)->status, "done");
  // The file is renamed, not copied: the old name must be gone.
  EXPECT_FALSE(std::filesystem::exists(Abs("a.txt")));
  EXPECT_EQ(ReadFile(Abs("a (1).txt")), "content");
}

// Moved into another folder on the server before the answer came: the name there is not this
// folder's. The file stays as sent; the node's event moves it to its place.
TEST_F(UploadsTest, NameOfANodeMovedIntoAnotherFolderIsNotAppliedHere) {
  std::string id = QueueUpload("b.txt", "content");
  server_.on_upload = AfterOnePart(Session("S-1", 7));
  server_.nodes["node-new"].Name = "moved.txt";
  // Differs from the "root" the file was sent to, which is what keeps the name from being applied.
  server_.nodes["node-new"].ParentID = "docs";
  ASSERT_TRUE(engine_.submitTransfers(ctx_));
  EXPECT_EQ(RowOf(id)->status, "done");
  EXPECT_EQ(ReadFile(Abs("b.txt")), "content");
  EXPECT_FALSE(std::filesystem::exists(Abs("moved.txt")));
}

TEST_F(UploadsTest, EditedFileKeepsItsNameWhateverTheServerCallsIt) {
  // The base version makes this an edit, and edits skip the name lookup.
  std::string id = QueueUpload("a.txt", "content", "node-a", "v1");
  server_.on_upload = AfterOnePart(Session("S-1", 7));  // no GetNode scripted: must not be asked
  ASSERT_TRUE(engine_.submitTransfers(ctx_));
  EXPECT_EQ(RowOf(id)->status, "done");
  EXPECT_EQ(ReadFile(Abs("a.txt")), "content");
}

// The server's name belongs to the file sent: another file at the sent name by the time the
// answer comes (the user put one there) takes no name from it.
TEST_F(UploadsTest, ServerNameIsAppliedOnlyToTheFileSent) {
  std::string id = QueueUpload("r.txt", "content");
  server_.nodes["node-new"].Name = "R1.txt";
  server_.nodes["node-new"].ParentID = "root";
  server_.on_upload = [&](const UploadRequest& request) -> base::Result<remote::UploadSession> {
    auto outcome = AfterOnePart(Session("S-1", 7))(request);
    // Runs after the upload has its outcome but before the engine sees it, which is when the
    // user's swap has to happen. Removing first puts a different file at the path instead of
    // changing the content of the one sent.
    std::filesystem::remove(Abs("r.txt"));
    WriteOld("r.txt", "another file");
    return outcome;
  };
  ASSERT_TRUE(engine_.submitTransfers(ctx_));
  EXPECT_EQ(RowOf(id)->status, "done");
  EXPECT_EQ(ReadFile(Abs("r.txt")), "another file");
  EXPECT_FALSE(std::filesystem::exists(Abs("R1.txt")));
}

// A refused server name leaves that one upload waiting; the uploads queued after it still run.
// A file sent and deleted since has no name left to apply, whatever holds the server's name here.
TEST_F(UploadsTest, AServerNameThatCannotBeAppliedHoldsUpNoOtherUpload) {
  for (bool sent_file_deleted : {false, true}) {
    SCOPED_TRACE(sent_file_deleted ? "sent file deleted since" : "sent file here");
    // Both rounds share one store and folder, so the tag keeps IDs and paths apart: "h.txt" and "h
    // (1).txt", then "d.txt" and "d (1).txt".
    const std::string tag = sent_file_deleted ? "d" : "h";
    const std::string sent = tag + ".txt", taken = tag + " (1).txt";
    std::string refused = QueueUpload(sent, "content");
    // An edit, so node-new's taken name does not concern it and it can finish in the same cycle.
    std::string edit = QueueUpload(tag + "-edit.txt", "edited", "node-b", "v1");
    WriteOld(taken, "someone else's");
    server_.nodes["node-new"].Name = taken;
    server_.on_upload = [&](const UploadRequest& request) -> base::Result<remote::UploadSession> {
      auto outcome = AfterOnePart(Session("S-1", 7))(request);
      // The path check matters because the callback also serves the edit, whose file must stay.
      if (sent_file_deleted && request.local_path == Abs(sent)) std::filesystem::remove(Abs(sent));
      return outcome;
    };

    auto submitted = engine_.submitTransfers(ctx_);

    EXPECT_EQ(RowOf(edit)->status, "done");
    EXPECT_EQ(ReadFile(Abs(taken)), "someone else's");
    if (sent_file_deleted) {
      EXPECT_TRUE(submitted) << submitted.error().Text();
      EXPECT_EQ(RowOf(refused)->status, "done");
    } else {
      // The collision is still reported as the result of the cycle, though the edit queued later
      // has already been done.
      ASSERT_FALSE(submitted);
      EXPECT_EQ(submitted.error().Text(),
                "server-assigned upload name collides with local file " + taken);
      EXPECT_EQ(RowOf(refused)->status, "running");
      EXPECT_EQ(ReadFile(Abs(sent)), "content");
      // The refused transfer is still running and comes up again in the second round, where the
      // cycle must succeed. With its file gone there is no name left to apply, so it can finish.
      ASSERT_TRUE(std::filesystem::remove(Abs(sent)));  // leaves the queue to the next case
    }
  }
}

struct NameRefusal {
  std::string label;
  // Runs after the upload is queued and before the cycle, and sets up the server's name and
  // whatever stands in its way.
  std::function<void(UploadsTest&)> arrange;
  // The start of the expected error text; the rest may vary with the cause.
  std::string message;
};

class NameRefusalTest : public UploadsTest, public ::testing::WithParamInterface<NameRefusal> {};

TEST_P(NameRefusalTest, TransferStaysRunningAndTheFileKeepsItsName) {
  const NameRefusal& c = GetParam();
  std::string id = QueueUpload("a.txt", "content");
  server_.on_upload = AfterOnePart(Session("S-1", 7));
  c.arrange(*this);
  // GTEST_SKIP inside arrange returns only from that lambda, so the test body has to stop by
  // itself.
  if (IsSkipped()) return;
  auto submitted = engine_.submitTransfers(ctx_);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().Text().substr(0, c.message.size()), c.message);
  auto row = RowOf(id);
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->session_id, "S-1");
  EXPECT_EQ(ReadFile(Abs("a.txt")), "content");
  // Present only in the case where the name is taken by a file, which must come through with its
  // own content.
  if (std::filesystem::exists(Abs("a (1).txt"))) {
    EXPECT_EQ(ReadFile(Abs("a (1).txt")), "someone else's");
  }
}

// The first case scripts no node, so the lookup itself fails. The second uses "a.", since Windows
// does not keep a trailing period. The last two put something at the server's name before the
// cycle runs.
INSTANTIATE_TEST_SUITE_P(
    Refusals, NameRefusalTest,
    ::testing::Values(
        NameRefusal{"node unreadable", [](UploadsTest&) {}, "read completed upload name: "},
        NameRefusal{"name ends in a period",
                    [](UploadsTest& t) { t.server_.nodes["node-new"].Name = "a."; },
                    "server assigned a Windows-incompatible upload name: file name exceeds"},
        NameRefusal{"name taken locally",
                    [](UploadsTest& t) {
                      t.server_.nodes["node-new"].Name = "a (1).txt";
                      t.WriteOld("a (1).txt", "someone else's");
                    },
                    "server-assigned upload name collides with local file a (1).txt"},
        NameRefusal{"name taken by a dangling link",
                    [](UploadsTest& t) {
                      t.server_.nodes["node-new"].Name = "b.txt";
                      // The link's target does not exist, so a check that follows links, as
                      // std::filesystem::exists does, would report the name as free. The collision
                      // has to be found on the link itself.
                      if (!MakeLink(t.Abs("nonexistent"), t.Abs("b.txt"))) {
                        GTEST_SKIP() << "this system cannot make links";
                      }
                    },
                    "server-assigned upload name collides with local file b.txt"}),
    [](const ::testing::TestParamInfo<NameRefusal>& info) {
      std::string name;
      for (char ch : info.param.label)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace tarnwell::syncengine::testing
