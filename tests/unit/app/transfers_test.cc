// Manual uploads and downloads against a scripted upload and content service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sha256.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "scripted_app.h"

namespace tarnwell::app {
namespace {

using ::testing::ElementsAre;
using testing::HttpReply;
using testing::HttpRequest;
using testing::JSONReply;
using testing::ReadFile;
using testing::ScriptedApp;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// Only the front of the generic message is fixed. A reference code follows it, so tests compare
// with StartsWith.
constexpr char kGeneric[] = "操作失败，请重试；本地参考码：";
constexpr char kDirectory[] = "7a1e0c3b-2d4f-4a5b-9c6d-8e7f6a5b4c3d";
// Small enough that short literals span several parts: ten bytes make parts of 4, 4 and 2.
constexpr int64_t kPartSize = 4;

// The server side of upload sessions: parts of 4 bytes, completion answered by `complete`.
class UploadService {
 public:
  // kDone and kConflictCopy both answer 200 with a completed session, while kUnavailable answers
  // 503 and kVersionConflict 409.
  enum class Complete { kDone, kUnavailable, kVersionConflict, kConflictCopy };
  Complete complete = Complete::kDone;
  // When set, creation already answers with a completed session, so a test sees creation requests
  // and no part or completion requests.
  bool instant = false;
  int fail_part = 0;  // a part number answered with 503, once

  // Tests pass the service through std::ref, so the parts held and the failure still to come live
  // in the test's own object and carry over from one request to the next. The service has to be
  // declared before the ScriptedApp so that it outlives it.
  HttpReply operator()(const HttpRequest& request) {
    const std::string path = request.Path();
    if (request.method == "POST" && path == "/api/v1/uploads") {
      auto body = nlohmann::json::parse(request.body);
      // Kept for later answers, whose part count is worked out from it. There is one session id
      // and `held_` is not cleared on creation, so a test that sends parts should upload a single
      // file per service.
      size_ = body.at("size_bytes").get<int64_t>();
      return JSONReply(201, {{"data", session(instant ? "completed" : "pending")}});
    }
    if (request.method == "GET" && path == "/api/v1/uploads/session-1") {
      // Lists the parts held so far, which is what a resumed upload needs to find the missing
      // ones.
      return JSONReply(200, {{"data", session("pending")}});
    }
    if (request.method == "PUT" && path.starts_with("/api/v1/uploads/session-1/parts/")) {
      int part = std::stoi(path.substr(path.rfind('/') + 1));
      if (part == fail_part) {
        // Cleared before answering, so the same part is accepted next time. The refused part does
        // not reach `held_` and still counts as missing.
        fail_part = 0;
        return testing::APIErrorReply(503, "UNAVAILABLE");
      }
      held_.push_back(part);
      return HttpReply{204, "", {}};
    }
    if (request.method == "POST" && path == "/api/v1/uploads/session-1/complete") {
      switch (complete) {
        case Complete::kUnavailable:
          return testing::APIErrorReply(503, "UNAVAILABLE");
        case Complete::kVersionConflict:
          return testing::APIErrorReply(409, "VERSION_CONFLICT");
        // The status code and the session status look like plain success here. The extra
        // `conflict_id` in the body is the one sign that the file was kept as a conflict copy.
        case Complete::kConflictCopy: {
          auto done = session("completed");
          done["conflict_id"] = "conflict-9";
          return JSONReply(200, {{"data", done}});
        }
        case Complete::kDone:
          return JSONReply(200, {{"data", session("completed")}});
      }
    }
    return testing::DefaultReply(request);
  }

 private:
  nlohmann::json session(const std::string& status) const {
    // Rounds up so that a short last part counts: 10 bytes give (10 + 3) / 4 = 3, 8 bytes give 2,
    // and an empty file gives 0.
    int64_t count = (size_ + kPartSize - 1) / kPartSize;
    return {{"id", "session-1"},        {"status", status},
            {"size_bytes", size_},      {"part_size_bytes", kPartSize},
            {"part_count", count},      {"completed_parts", held_},
            {"instant_upload", instant}};
  }
  int64_t size_ = 0;
  std::vector<int> held_;
};

// The method must match exactly but the path only by its beginning. POST with "/api/v1/uploads"
// therefore finds completions as well as creations, and the counts in the tests below depend on
// that.
std::vector<HttpRequest> callsTo(ScriptedApp& app, const std::string& method,
                                 const std::string& prefix) {
  std::vector<HttpRequest> out;
  for (auto& call : app.Calls()) {
    if (call.method == method && call.Path().starts_with(prefix)) out.push_back(call);
  }
  return out;
}

// Reads the queue from the profile's store through a second handle while the app is still running.
// A store that cannot be opened or read also gives an empty list, but the EXPECT lines then fail
// the test, so it cannot pass for an empty queue.
std::vector<localdb::Transfer> pendingTransfers(ScriptedApp& app) {
  auto store = localdb::Store::Open(base::Context::Background(), app.ProfilePath());
  EXPECT_TRUE(store.has_value());
  if (!store) return {};
  auto pending = (*store)->PendingTransfers(base::Context::Background());
  EXPECT_TRUE(pending.has_value());
  (void)(*store)->Close();
  return pending ? *pending : std::vector<localdb::Transfer>{};
}

TEST(UploadTest, CountChecksComeBeforeAnyFileIsRead) {
  ScriptedApp app;
  // One more than the limit. The files do not exist, so an upload that looked at them before
  // counting would fail with a different message.
  std::vector<std::string> missing(101, "/nonexistent/file.txt");
  for (const auto& paths : {std::vector<std::string>{}, missing}) {
    auto uploaded = app.app().UploadPaths(kDirectory, paths);
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().Text(), "一次只能上传 1 到 100 个文件");
  }
  EXPECT_EQ(app.server().Count(), 0u);
  EXPECT_EQ(app.app().Status()->PendingTransfers, 0);
}

TEST(UploadTest, HundredFilesEachCreateTheirOwnSession) {
  UploadService service;
  // Sessions complete on creation, so the 100 POST requests counted below are creations alone. One
  // hundred is also the largest batch allowed.
  service.instant = true;
  ScriptedApp app(true, std::ref(service));
  TempDir files;
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    paths.push_back(files.path() + "/file-" + std::to_string(i) + ".txt");
    WriteFile(paths.back(), "content " + std::to_string(i));
  }
  ASSERT_TRUE(app.app().UploadPaths(kDirectory, paths).has_value());
  auto creations = callsTo(app, "POST", "/api/v1/uploads");
  ASSERT_EQ(creations.size(), 100u);
  // Requests follow the order of the paths, so index 7 is file-7.txt, and "content 7" is 9 bytes
  // long. Comparing the whole object also rules out extra fields in the request.
  auto body = nlohmann::json::parse(creations[7].body);
  EXPECT_EQ(body, (nlohmann::json{{"parent_id", kDirectory},
                                  {"name", "file-7.txt"},
                                  {"size_bytes", 9},
                                  {"sha256", base::Sha256Hex("content 7")}}));
  const std::string key = creations[7].Header("idempotency-key");
  // Has to stop the test on failure, because the lines below cut 7 characters, the length of
  // "-create", and a shorter key would make the subtraction wrap around.
  ASSERT_TRUE(key.ends_with("-create")) << key;
  // Parsing gives back the same text, so the front of the key is a UUID already in the form the
  // parser returns.
  EXPECT_EQ(base::ParseUUID(key.substr(0, key.size() - 7)), key.substr(0, key.size() - 7));
  EXPECT_EQ(app.app().Status()->PendingTransfers, 0);
  EXPECT_EQ(app.app().Status()->AttentionCount, 0);
}

// Uploads a, b, the entry `make` gives, and d: the batch stops at that entry, with a and b sent.
void expectBatchStopsAt(const std::function<std::string(const std::string& dir)>& make) {
  UploadService service;
  service.instant = true;
  ScriptedApp app(true, std::ref(service));
  TempDir files;
  WriteFile(files.path() + "/a.txt", "a");
  WriteFile(files.path() + "/b.txt", "b");
  WriteFile(files.path() + "/d.txt", "d");
  // `make` runs after a.txt has been written, so an entry may refer to it, as the symbolic link
  // test does. d.txt is an ordinary file that would upload if the batch went on past the bad
  // entry.
  std::vector<std::string> paths = {files.path() + "/a.txt", files.path() + "/b.txt",
                                    make(files.path()), files.path() + "/d.txt"};
  auto uploaded = app.app().UploadPaths(kDirectory, paths);
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_THAT(uploaded.error().Text(), StartsWith(kGeneric));
  auto creations = callsTo(app, "POST", "/api/v1/uploads");
  // With instant sessions there are no completion requests to count, so two means a and b. A third
  // would mean that the bad entry or d.txt had reached the server.
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(creations[1].body).at("name"), "b.txt");
  // The refused file was never queued and the one after it was not touched.
  EXPECT_EQ(app.app().Status()->PendingTransfers, 0);
}

TEST(UploadTest, BatchStopsAtTheFirstFileThatCannotBeUploaded) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;
  } cases[] = {
      {"directory",
       [](const std::string& dir) {
         std::filesystem::create_directory(testing::Utf8Path(dir + "/folder"));
         return dir + "/folder";
       }},
      {"missing file", [](const std::string& dir) { return dir + "/gone.txt"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectBatchStopsAt(c.make);
  }
}

TEST(UploadTest, BatchStopsAtASymbolicLink) {
  {
    // Tries a link in a folder of its own first, since some systems refuse to make them. The check
    // sits in the test body because GTEST_SKIP returns from the function it is in, so it would not
    // end the test from inside a helper.
    TempDir probe;
    WriteFile(probe.path() + "/a.txt", "a");
    if (!testing::MakeSymlink(testing::Utf8Path(probe.path() + "/a.txt"),
                              testing::Utf8Path(probe.path() + "/link.txt"), false)) {
      GTEST_SKIP() << "this system cannot make links";
    }
  }
  expectBatchStopsAt([](const std::string& dir) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda must return a
    // string. The link points at a readable file, so what gets refused is the link itself and not
    // a missing target.
    EXPECT_TRUE(testing::MakeSymlink(testing::Utf8Path(dir + "/a.txt"),
                                     testing::Utf8Path(dir + "/link.txt"), false));
    return dir + "/link.txt";
  });
}

TEST(UploadTest, OneProgressEventPerPartThenDone) {
  UploadService service;
  ScriptedApp app(true, std::ref(service));
  TempDir files;
  const std::string path = files.path() + "/ten.bin";
  WriteFile(path, "0123456789");
  ASSERT_TRUE(app.app().UploadPaths(kDirectory, {path}).has_value());

  auto parts = callsTo(app, "PUT", "/api/v1/uploads/session-1/parts/");
  // The parts are "0123", "4567" and "89". The last one is sent at its real length, without
  // padding, and its hash covers that part alone.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].body, "89");
  EXPECT_EQ(parts[2].Header("x-content-sha256"), base::Sha256Hex("89"));
  auto events = app.shell().Events("transfer-progress");
  ASSERT_EQ(events.size(), 3u);
  // The transfer id is generated, so it is read from the first event and then required in the
  // others. The numbers after the name are the bytes sent so far, not the size of the part, and
  // the size of the whole file.
  const std::string id = events[0][0];
  EXPECT_EQ(events[0], (nlohmann::json{id, "ten.bin", 4, 10}));
  EXPECT_EQ(events[1], (nlohmann::json{id, "ten.bin", 8, 10}));
  EXPECT_EQ(events[2], (nlohmann::json{id, "ten.bin", 10, 10}));
  auto completion = callsTo(app, "POST", "/api/v1/uploads/session-1/complete");
  ASSERT_EQ(completion.size(), 1u);
  // The completion key is built from the same id the events carry, so it stays tied to this one
  // transfer.
  EXPECT_EQ(completion[0].Header("idempotency-key"), id + "-complete");
  EXPECT_EQ(app.app().Status()->PendingTransfers, 0);
  EXPECT_EQ(app.app().Status()->AttentionCount, 0);
}

TEST(UploadTest, FailureKeepsTheSessionAndResumeSendsOnlyWhatIsMissing) {
  UploadService service;
  // Parts 1 and 2 are accepted and the third is refused once, which leaves 4 + 4 = 8 of the 10
  // bytes on the server.
  service.fail_part = 3;
  ScriptedApp app(true, std::ref(service));
  TempDir files;
  const std::string path = files.path() + "/ten.bin";
  WriteFile(path, "0123456789");
  auto failed = app.app().UploadPaths(kDirectory, {path});
  ASSERT_FALSE(failed.has_value());
  // A server refusal keeps its code; the local wrapping is not shown.
  EXPECT_EQ(failed.error().Text(), "UNAVAILABLE（Trace ID: trace-1，Request ID: request-1）");
  auto pending = pendingTransfers(app);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Status, "pending");
  EXPECT_EQ(pending[0].SessionID, "session-1");
  EXPECT_EQ(pending[0].CompletedBytes, 8);

  // Forgets the recorded requests so that the counts below cover the resume alone. The service
  // keeps its parts, and the shell keeps its earlier events.
  app.server().Clear();
  ASSERT_TRUE(app.app().ResumeTransfers().has_value());
  EXPECT_EQ(callsTo(app, "POST", "/api/v1/uploads").size(), 1u);  // completion only
  // The resume asks the server what it holds instead of creating a session. The answer lists parts
  // 1 and 2, so just part 3 is sent.
  EXPECT_EQ(callsTo(app, "GET", "/api/v1/uploads/session-1").size(), 1u);
  auto parts = callsTo(app, "PUT", "/api/v1/uploads/session-1/parts/");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Path(), "/api/v1/uploads/session-1/parts/3");
  auto events = app.shell().Events("transfer-progress");
  ASSERT_EQ(events.size(), 3u);  // two from the first attempt, one now
  // Progress goes on from the 8 bytes already held, so the 2 new bytes bring it to 10 and it does
  // not start again from zero.
  EXPECT_EQ(events[2][2], 10);
  // The resumed upload keeps its transfer id, so a page following the events sees one transfer and
  // not two.
  EXPECT_EQ(events[2][0], pending[0].ID);
  EXPECT_TRUE(pendingTransfers(app).empty());
  EXPECT_EQ(app.app().Status()->AttentionCount, 0);
}

// Both conflicts end the transfer and raise the attention count, since sending the same file again
// would not settle them. An unavailable server leaves the transfer queued for a resume and asks
// for no attention.
TEST(UploadTest, CompletionOutcomes) {
  struct Case {
    const char* name;
    UploadService::Complete complete;
    std::string message_prefix;
    int64_t attention;
    size_t pending;
  } cases[] = {
      {"server conflict", UploadService::Complete::kVersionConflict,
       "VERSION_CONFLICT（Trace ID: trace-1，Request ID: request-1）", 1, 0},
      {"kept as conflict copy", UploadService::Complete::kConflictCopy, kGeneric, 1, 0},
      {"unavailable", UploadService::Complete::kUnavailable, "UNAVAILABLE（Trace ID:", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadService service;
    service.complete = c.complete;
    ScriptedApp app(true, std::ref(service));
    TempDir files;
    // Five bytes make two parts, 4 + 1. Both are sent before completion is asked for, so the
    // transfer still pending after a 503 shows 5 completed bytes.
    WriteFile(files.path() + "/f.txt", "hello");
    auto uploaded = app.app().UploadPaths(kDirectory, {files.path() + "/f.txt"});
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_THAT(uploaded.error().Text(), StartsWith(c.message_prefix));
    EXPECT_EQ(app.app().Status()->AttentionCount, c.attention);
    auto pending = pendingTransfers(app);
    ASSERT_EQ(pending.size(), c.pending);
    if (c.pending == 1) {
      EXPECT_EQ(pending[0].CompletedBytes, 5);
    }
  }
}

TEST(UploadTest, PickAndUploadDialog) {
  UploadService service;
  service.instant = true;
  ScriptedApp app(true, std::ref(service));
  TempDir files;
  WriteFile(files.path() + "/a.txt", "a");
  // The answers are used up in order, one for each dialog: an empty choice that stands for
  // cancelling, then a dialog that fails, then one file.
  app.shell().AnswerFiles({});
  app.shell().AnswerFiles({}, "portal went away");
  app.shell().AnswerFiles({files.path() + "/a.txt"});

  // Cancelling counts as success and sends nothing, whereas a dialog that fails is reported as an
  // error.
  EXPECT_TRUE(app.app().PickAndUpload(kDirectory).has_value());
  EXPECT_EQ(app.server().Count(), 0u);
  auto failed = app.app().PickAndUpload(kDirectory);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith(kGeneric));
  ASSERT_TRUE(app.app().PickAndUpload(kDirectory).has_value());
  // Covers all three calls, so neither the cancelled nor the failed dialog started an upload.
  EXPECT_EQ(callsTo(app, "POST", "/api/v1/uploads").size(), 1u);
  auto dialogs = app.shell().Dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  for (const auto& dialog : dialogs) {
    EXPECT_EQ(dialog.kind, "files");
    EXPECT_EQ(dialog.title, "选择要上传的文件");
  }
}

// A node record and its content.
HttpReply contentService(const HttpRequest& request, const std::string& kind) {
  const std::string path = request.Path();
  // Has to come before the node check, because content paths also begin with "/api/v1/nodes/" and
  // would otherwise get the record. It serves the node's current content and the content of a
  // version alike, with a hash that matches the body.
  if (path.ends_with("/content")) {
    return HttpReply{200, "version body", {{"X-Content-SHA256", base::Sha256Hex("version body")}}};
  }
  if (request.method == "GET" && path.starts_with("/api/v1/nodes/")) {
    return JSONReply(200, {{"data", {{"id", "node-1"}, {"kind", kind}, {"name", "report.pdf"}}}});
  }
  return testing::DefaultReply(request);
}

TEST(DownloadTest, VersionChecksBeforeAnyRequest) {
  // The token is due for renewal, so the first call to reach the server would refresh it. A count
  // of zero therefore shows that the arguments are checked before the session is touched as well.
  ScriptedApp app(/*fresh_token=*/false);
  // The first three cases have a bad id with a good number: the all-zero UUID, text that is no
  // UUID, and an empty string. The last two have a good id with a number below 1.
  struct Case {
    const char* version;
    int64_t number;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", 3},
      {"version-3", 3},
      {"", 3},
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", 0},
      {"3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto downloaded = app.app().DownloadVersion("node-1", c.version, c.number);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().Text(), "历史版本无效");
  }
  EXPECT_EQ(app.server().Count(), 0u);
  EXPECT_TRUE(app.shell().Dialogs().empty());
}

TEST(DownloadTest, DirectoriesAreRefusedBeforeTheDialog) {
  // The kind is known only from the node record, so this refusal needs a request, but it must come
  // before the user is asked for a destination.
  ScriptedApp app(true, [](const HttpRequest& r) { return contentService(r, "directory"); });
  auto node = app.app().DownloadNode("node-1");
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().Text(), "只能下载文件");
  // The id is in upper case and still passes the version check, as the message about the kind
  // shows. A rejected id would have given the invalid version message.
  auto version = app.app().DownloadVersion("node-1", "3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8", 2);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().Text(), "只能下载文件版本");
  EXPECT_TRUE(app.shell().Dialogs().empty());
}

TEST(DownloadTest, SaveDialogsChooseTheDestination) {
  ScriptedApp app(true, [](const HttpRequest& r) { return contentService(r, "file"); });
  TempDir out;
  const std::string existing = out.path() + "/existing.pdf";
  WriteFile(existing, "keep me");
  app.shell().AnswerSave("");                      // cancelled
  app.shell().AnswerSave("", "dialog broke");      // failed
  app.shell().AnswerSave(existing);                // replacement confirmed in the dialog
  app.shell().AnswerSave(out.path() + "/v3.pdf");  // a new file

  const std::string version = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
  // Uses the first answer. A cancelled save is a success, as it is for uploads.
  EXPECT_TRUE(app.app().DownloadVersion("node-1", version, 3).has_value());
  auto failed = app.app().DownloadNode("node-1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), StartsWith(kGeneric));
  // Uses the third answer. The user agreed to replace the file in the dialog, yet the download
  // refuses an existing destination and leaves its content as it was.
  auto refused = app.app().DownloadNode("node-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), StartsWith(kGeneric));
  EXPECT_EQ(ReadFile(existing), "keep me");
  ASSERT_TRUE(app.app().DownloadVersion("node-1", version, 3).has_value());
  EXPECT_EQ(ReadFile(out.path() + "/v3.pdf"), "version body");

  auto dialogs = app.shell().Dialogs();
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_EQ(dialogs[0].title, "保存历史版本");
  // The version number goes before the extension, so the saved file keeps its type.
  EXPECT_EQ(dialogs[0].default_name, "report (版本 3).pdf");
  EXPECT_EQ(dialogs[1].title, "保存下载文件");
  EXPECT_EQ(dialogs[1].default_name, "report.pdf");
  // The slash at the end leaves out lookups of the node record itself, so only content requests
  // remain. The first of them belongs to the refused download, which shows that the content is
  // fetched before the existing file stops it.
  auto contents = callsTo(app, "GET", "/api/v1/nodes/node-1/");
  std::vector<std::string> paths;
  for (const auto& call : contents) paths.push_back(call.Path());
  // The cancelled and the failed dialog fetched nothing.
  EXPECT_THAT(paths, ElementsAre("/api/v1/nodes/node-1/content",
                                 "/api/v1/nodes/node-1/versions/" + version + "/content"));
  // No temporary file is left beside the destinations.
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarnwell-"));
  }
}

}  // namespace
}  // namespace tarnwell::app
