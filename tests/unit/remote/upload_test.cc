// The resumable upload against a scripted upload-session server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/sha256.h"
#include "remote/file_range_source.h"
#include "temp_dir.h"
#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

// Serves one upload session "u1"; parts are checked against their declared digest.
class UploadServer {
 public:
  // The handler uses session and part_status through this. Both are declared before server_, so
  // they exist before the server can call the handler and are destroyed after it.
  UploadServer()
      : server_([this](const RecordedRequest& r, Connection& conn) { handle(r, conn); }) {}
  // This is returned as the data of the session replies. Tests replace it between uploads to
  // choose the part layout, the status and the parts already done.
  Json session = {{"id", "u1"}, {"status", "pending"}};
  int part_status = 204;
  std::string URL() const { return server_.URL(); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Collects the bodies in arrival order across every upload made to this server, including parts
  // that were answered with an error.
  std::vector<std::string> PartBodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.method == "PUT") out.push_back(r.body);
    }
    return out;
  }

 private:
  void handle(const RecordedRequest& r, Connection& conn) {
    if (r.method == "PUT") {
      // A part is accepted only when its digest header matches the received bytes and its length
      // was declared, not chunked. A client that breaks either rule gets BAD_PART, which fails the
      // upload under test.
      bool digest_ok = r.Header("X-Content-SHA256") == base::Sha256Hex(r.body) &&
                       r.Header("Content-Length") == std::to_string(r.body.size()) && !r.chunked;
      if (!digest_ok) {
        conn.Write(JSONReply(400, R"({"error":{"code":"BAD_PART"}})"));
        return;
      }
      conn.Write(part_status == 204 ? Reply(204, {}, "")
                                    : JSONReply(part_status, R"({"data":{}})"));
      return;
    }
    // The completion fields go into a copy, so the scripted session stays pending and the next
    // upload in the same test starts from it unchanged.
    Json reply = session;
    if (r.path.ends_with("/complete")) {
      reply["status"] = "completed";
      reply["completed_node_id"] = "n9";
    }
    // Creating a session answers 201; reading or completing one answers 200.
    conn.Write(JSONReply(r.path == "/api/v1/uploads" ? 201 : 200, Json{{"data", reply}}.dump()));
  }
  ScriptServer server_;
};

// Records what the upload reports through its two callbacks. The returned functions hold a pointer
// to this object, so it has to outlive the upload they are passed to.
struct Calls {
  std::vector<std::string> persisted;
  std::vector<std::pair<int64_t, int64_t>> progress;
  PersistUploadFunc Persist() {
    return [this](const UploadSession& s) {
      persisted.push_back(s.ID);
      return base::Ok();
    };
  }
  UploadProgressFunc Progress() {
    return [this](int64_t covered, int64_t total) {
      progress.emplace_back(covered, total);
      return base::Ok();
    };
  }
};

// The server decides the layout: 10 bytes in parts of 4 give "0123", "4567" and a last part of 2
// bytes. The session is persisted once, and progress is reported after each part, ending at the
// full size.
TEST(UploadFileTest, SendsTheServersPartLayoutAndCompletes) {
  TempDir dir;
  std::string file = dir.Write("report.txt", "0123456789");
  UploadServer server;
  server.session = {{"id", "u1"}, {"status", "pending"}, {"part_size_bytes", 4}, {"part_count", 3}};
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  Calls calls;
  auto session =
      client->UploadFile(base::Context(), file, "p1", "", "", base::Sha256Hex("0123456789"),
                         "tr-create", "tr-complete", calls.Persist(), calls.Progress());
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->Status, "completed");
  EXPECT_EQ(session->CompletedNodeID, "n9");
  EXPECT_EQ(server.PartBodies(), (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_EQ(server.Paths(), (std::vector<std::string>{
                                "POST /api/v1/uploads", "PUT /api/v1/uploads/u1/parts/1",
                                "PUT /api/v1/uploads/u1/parts/2", "PUT /api/v1/uploads/u1/parts/3",
                                "POST /api/v1/uploads/u1/complete"}));
  auto requests = server.Requests();
  // Comparing parsed JSON makes the order of members irrelevant. The name comes from the last
  // component of the local path.
  EXPECT_EQ(Json::parse(requests[0].body), (Json{{"size_bytes", 10},
                                                 {"sha256", base::Sha256Hex("0123456789")},
                                                 {"parent_id", "p1"},
                                                 {"name", "report.txt"}}));
  // The two keys belong to different requests, one to the creation and one to the completion, so a
  // mix-up would show here.
  EXPECT_EQ(requests[0].Header("Idempotency-Key"), "tr-create");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[4].Header("Idempotency-Key"), "tr-complete");
  EXPECT_EQ(calls.persisted, (std::vector<std::string>{"u1"}));
  EXPECT_EQ(calls.progress, (std::vector<std::pair<int64_t, int64_t>>{{4, 10}, {8, 10}, {10, 10}}));
}

TEST(UploadFileTest, ResumesASessionSendingOnlyMissingParts) {
  TempDir dir;
  std::string file = dir.Write("f.bin", "aaaabbbbccccdd");
  UploadServer server;
  // 14 bytes in parts of 4 make parts of 4, 4, 4 and 2 bytes. Parts 1 and 3 are already on the
  // server, which leaves "bbbb" and "dd" to send.
  server.session = {{"id", "u1"},           {"status", "pending"}, {"size_bytes", 14},
                    {"part_size_bytes", 4}, {"part_count", 4},     {"completed_parts", {1, 3}}};
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  Calls calls;
  // Passing the session id "u1" makes the upload begin with a GET of that session instead of
  // creating one.
  auto session = client->UploadFile(base::Context(), file, "n1", "v1", "u1", "", "c", "d",
                                    calls.Persist(), calls.Progress());
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(server.Paths(),
            (std::vector<std::string>{"GET /api/v1/uploads/u1", "PUT /api/v1/uploads/u1/parts/2",
                                      "PUT /api/v1/uploads/u1/parts/4",
                                      "POST /api/v1/uploads/u1/complete"}));
  EXPECT_EQ(server.PartBodies(), (std::vector<std::string>{"bbbb", "dd"}));
  // Progress gives the end offset of the part just sent, not the sum of bytes held: after part 2
  // it is 8, although part 3 already brings the server to 12.
  EXPECT_EQ(calls.progress, (std::vector<std::pair<int64_t, int64_t>>{{8, 14}, {14, 14}}));

  // A stored session made for another size is refused without sending anything.
  server.session["size_bytes"] = 15;
  // The file still has 14 bytes, so a session size of 15 cannot belong to it.
  auto other = client->UploadFile(base::Context(), file, "n1", "v1", "u1", "", "c", "d",
                                  calls.Persist(), nullptr);
  EXPECT_EQ(ErrorText(other), "local upload source changed since session creation");
  EXPECT_TRUE(other.error().Is(ErrSourceChanged));
}

TEST(UploadFileTest, CompletedSessionReturnsAfterPersistWithoutParts) {
  TempDir dir;
  std::string file = dir.Write("f.bin", "content");
  UploadServer server;
  // The creation itself answers with a completed session. The part layout is still filled in, to
  // show that the status alone decides that no parts are sent.
  server.session = {{"id", "u1"},           {"status", "completed"}, {"instant_upload", true},
                    {"part_size_bytes", 4}, {"part_count", 2},       {"completed_node_id", "n5"}};
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  Calls calls;
  auto session = client->UploadFile(base::Context(), file, "p", "", "", "", "c", "d",
                                    calls.Persist(), calls.Progress());
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE(session->InstantUpload);
  EXPECT_EQ(session->CompletedNodeID, "n5");
  EXPECT_EQ(server.Paths(), (std::vector<std::string>{"POST /api/v1/uploads"}));
  // The session is persisted even though nothing is left to resume, while progress is never
  // reported because no part was sent.
  EXPECT_EQ(calls.persisted.size(), 1u);
  EXPECT_TRUE(calls.progress.empty());
}

// The completion went through but its answer was lost; since then the file was edited, or
// renamed away. Resuming finds the session completed: the upload is done, not discarded as
// changed (its content is on the server, and the event that comes back must be known as this
// device's own). A session still open is refused as changed, as before.
TEST(UploadFileTest, ResumedSessionCompletedBeforeTheFileChangedIsDone) {
  TempDir dir;
  UploadServer server;
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  const std::string sent_digest = base::Sha256Hex("as sent");
  struct Case {
    const char* name;
    bool gone;
    const char* status;
    bool done;
  };
  // The four cases cross two local states, edited and gone, with two session states. The session
  // state decides whether the upload counts as done; the local state only decides which error an
  // open session gives.
  for (const Case& c :
       {Case{"edited", false, "completed", true}, Case{"renamed away", true, "completed", true},
        Case{"edited, session open", false, "pending", false},
        Case{"renamed away, session open", true, "pending", false}}) {
    SCOPED_TRACE(c.name);
    // The file is written anew each round because a "gone" case removes it. Its 12 bytes differ
    // from the sent content in both size and digest.
    std::string file = dir.Write("f.bin", "edited since");
    if (c.gone) std::filesystem::remove(file);
    // The size is that of "as sent", 7 bytes, so the session agrees with what was uploaded and not
    // with the file now on disk.
    server.session = {{"id", "u1"},           {"status", c.status}, {"size_bytes", 7},
                      {"part_size_bytes", 7}, {"part_count", 1},    {"completed_node_id", "n5"}};
    Calls calls;
    auto session = client->UploadFile(base::Context(), file, "p", "", "u1", sent_digest, "c", "d",
                                      calls.Persist(), calls.Progress());
    if (c.done) {
      ASSERT_TRUE(session) << session.error().Text();
      EXPECT_EQ(session->CompletedNodeID, "n5");
    } else {
      ASSERT_FALSE(session);
      // A missing file keeps its system error, which a caller can tell apart from a file that is
      // there but has changed.
      EXPECT_TRUE(c.gone ? session.error().Is(std::errc::no_such_file_or_directory)
                         : session.error().Is(ErrSourceChanged))
          << session.error().Text();
    }
    // No part may be sent in any of the cases, whether the upload counts as done or is refused.
    EXPECT_TRUE(server.PartBodies().empty());
  }
}

TEST(UploadFileTest, PartAnsweredWithOtherThan200Or204FailsKeepingTheSession) {
  TempDir dir;
  std::string file = dir.Write("f.bin", "abcdef");
  UploadServer server;
  server.session = {{"id", "u1"}, {"status", "pending"}, {"part_size_bytes", 3}, {"part_count", 2}};
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  // The server answers both statuses with the same JSON body. 200 is accepted, while 201 is
  // treated as a refusal, and since its body has no error object it is reported as an invalid
  // envelope.
  for (int status : {200, 201}) {
    SCOPED_TRACE(status);
    server.part_status = status;
    Calls calls;
    UploadSession current;
    // The last argument receives the session as it becomes known, so the caller still has it when
    // the upload returns an error.
    auto session = client->UploadFile(base::Context(), file, "p", "", "", "", "c", "d",
                                      calls.Persist(), calls.Progress(), &current);
    if (status == 200) {
      EXPECT_TRUE(session) << session.error().Text();
      continue;
    }
    EXPECT_TRUE(ErrorText(session).starts_with(
        "upload part 1: remote HTTP 201 returned an invalid error envelope"))
        << ErrorText(session);
    EXPECT_EQ(current.ID, "u1");
    // The first part already failed, so no progress may have been reported.
    EXPECT_TRUE(calls.progress.empty());
  }
}

TEST(UploadFileTest, RefusesChangedSourcesAtEachStage) {
  TempDir dir;
  std::string file = dir.Write("f.bin", "aaaabbbb");
  UploadServer server;
  server.session = {{"id", "u1"}, {"status", "pending"}, {"part_size_bytes", 4}, {"part_count", 2}};
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  Calls calls;

  // The digest recorded at queueing must match exactly (upper case never does).
  std::string upper = base::Sha256Hex("aaaabbbb");
  // toupper needs a value in the range of unsigned char, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto queued = client->UploadFile(base::Context(), file, "p", "", "", upper, "c", "d",
                                   calls.Persist(), nullptr);
  EXPECT_EQ(ErrorText(queued), "local upload source changed since it was queued");
  EXPECT_TRUE(queued.error().Is(ErrSourceChanged));
  // The digest is compared before a session is created, so the server has not been contacted at
  // all.
  EXPECT_TRUE(server.Requests().empty());

  // Touching the file after the first part fails the second part before it is sent.
  UploadProgressFunc touch = [&](int64_t, int64_t) {
    // The modification time moves back by an hour while size and content stay the same, so the
    // upload has to notice the time alone.
    std::filesystem::path path(file);
    std::filesystem::last_write_time(
        path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
    return base::Ok();
  };
  UploadSession current;
  // The progress callback runs after part 1 is accepted, which places the change exactly between
  // the two parts.
  auto during = client->UploadFile(base::Context(), file, "p", "", "", "", "c", "d",
                                   calls.Persist(), touch, &current);
  EXPECT_EQ(ErrorText(during),
            "local upload source changed during upload; retry after it becomes stable");
  EXPECT_TRUE(during.error().Is(ErrSourceChanged));
  EXPECT_EQ(current.ID, "u1");
  // Only the first part arrived; the check comes before the second one is sent.
  EXPECT_EQ(server.PartBodies(), (std::vector<std::string>{"aaaa"}));
}

// A file cut short while a part of it is read has changed, like any other change found
// during an upload: the transfer is then dropped instead of failing the cycle.
TEST(UploadFileTest, FileShrunkWhileAPartIsReadCountsAsChanged) {
  TempDir dir;
  std::string path = dir.Write("f.bin", "aaaabbbb");
  auto file = platform::File::OpenForReading(path);
  ASSERT_TRUE(file) << file.error().Text();
  // The source covers the 4 bytes from offset 4, the "bbbb" half of the file.
  FileRangeSource part(*file, 4, 4);
  // A buffer of 2 bytes splits the part over two reads, leaving room to change the file between
  // them.
  char buffer[2];
  auto first = part.Read(buffer, sizeof buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 2u);
  // Shortened while open for reading, which the upload's open allows on every system.
  std::filesystem::resize_file(path, 6);
  // The first read ended at offset 6, which is now the end of the file. The 2 bytes still owed are
  // missing, and that must be an error rather than an early end of the part.
  auto rest = part.Read(buffer, sizeof buffer);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(ErrSourceChanged)) << rest.error().Text();
  EXPECT_EQ(rest.error().Text(),
            "local upload source changed during upload; retry after it becomes stable");
}

TEST(UploadFileTest, RefusesUnsuitableSourcesBeforeAnyRequest) {
  TempDir dir;
  UploadServer server;
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  Calls calls;
  // Starts a new upload with no recorded digest, so whatever is refused here is refused because of
  // the source itself or the context.
  auto upload = [&](const std::string& path, base::Context ctx = base::Context()) {
    return client->UploadFile(ctx, path, "p", "", "", "", "c", "d", calls.Persist(), nullptr);
  };
  // A directory can be found but is not a regular file, and it gets the same message as a file
  // that is too large.
  EXPECT_EQ(ErrorText(upload(dir.path())),
            "upload source must be a regular file within the 20 GiB limit");
  auto missing = upload(dir.Path("missing.txt"));
  EXPECT_TRUE(ErrorText(missing).starts_with("open local upload file: ")) << ErrorText(missing);
  // The added context in the text must not hide the system error code from callers.
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));

  // Sparse files at the limit: one byte more is refused before hashing; exactly the limit
  // gets as far as hashing (stopped here by a cancelled context).
  const int64_t limit = 21474836480;
  std::string big = dir.Path("big.bin");
  // An empty file is created first because resize_file only changes a file that exists; growing it
  // writes no content.
  dir.Write("big.bin", "");
  std::filesystem::resize_file(big, limit + 1);
  EXPECT_EQ(ErrorText(upload(big)), "upload source must be a regular file within the 20 GiB limit");
  std::filesystem::resize_file(big, limit);
  std::stop_source stop;
  // The stop is requested before the call, so hashing ends at once instead of reading 20 GiB.
  stop.request_stop();
  // The prefix shows that the size check let the file through and that hashing had begun.
  EXPECT_EQ(ErrorText(upload(big, base::Context(stop.get_token()))),
            "hash local upload file: context canceled");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(calls.persisted.empty());
}

// A link to a regular file is refused before anything is read or sent.
TEST(UploadFileTest, RefusesASymbolicLink) {
  TempDir dir;
  UploadServer server;
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  std::string target = dir.Write("real.txt", "x");
  std::error_code made;
  // This overload reports a failure in the error code instead of throwing, so a system that does
  // not permit links leads to a skipped test.
  std::filesystem::create_symlink(target, dir.Path("link.txt"), made);
  // Wine reports success for a link it does not make.
  if (made || !std::filesystem::is_symlink(dir.Path("link.txt"))) {
    GTEST_SKIP() << "this system cannot make links";
  }
  Calls calls;
  // The target is a regular file that would be accepted under its own path, so the link is the
  // only ground for refusal.
  EXPECT_EQ(ErrorText(client->UploadFile(base::Context(), dir.Path("link.txt"), "p", "", "", "",
                                         "c", "d", calls.Persist(), nullptr)),
            "upload source is a symbolic link");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(calls.persisted.empty());
}

TEST(UploadFileTest, CallbackFailuresAbortTheUpload) {
  TempDir dir;
  std::string file = dir.Write("f.bin", "aaaabbbb");
  UploadServer server;
  server.session = {{"id", "u1"}, {"status", "pending"}, {"part_size_bytes", 4}, {"part_count", 2}};
  auto client = Client::New(server.URL()).value();
  client->SetAccessToken("t");
  // Persisting fails right after the session is created, and the upload has to stop there, before
  // any part is sent.
  PersistUploadFunc refuse = [](const UploadSession&) {
    return base::Status(base::Fail("disk full"));
  };
  auto persisted =
      client->UploadFile(base::Context(), file, "p", "", "", "", "c", "d", refuse, nullptr);
  EXPECT_EQ(ErrorText(persisted), "persist upload session: disk full");
  EXPECT_TRUE(server.PartBodies().empty());
  // Without a persist callback the upload still runs (it just cannot be resumed later).
  auto unpersisted =
      client->UploadFile(base::Context(), file, "p", "", "", "", "c", "d", nullptr, nullptr);
  EXPECT_TRUE(unpersisted) << ErrorText(unpersisted);
  // Both parts come from this upload, since the refused one sent none.
  EXPECT_EQ(server.PartBodies().size(), 2u);

  Calls calls;
  // Progress is reported after a part is accepted, so a failure here comes too late to hold back
  // part 1 but must stop part 2.
  UploadProgressFunc failing = [](int64_t, int64_t) {
    return base::Status(base::Fail("db locked"));
  };
  auto progressed = client->UploadFile(base::Context(), file, "p", "", "", "", "c", "d",
                                       calls.Persist(), failing);
  EXPECT_EQ(ErrorText(progressed), "persist upload part progress: db locked");
  // The count runs over all uploads to this server: none from the first, two from the second and
  // one from this one.
  EXPECT_EQ(server.PartBodies().size(), 3u);
}

}  // namespace
}  // namespace tarnwell::remote::testing
