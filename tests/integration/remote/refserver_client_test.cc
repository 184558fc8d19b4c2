// The API client against the reference server: resumable uploads, instant uploads, old
// versions and the notification stream's resume point.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/sha256.h"
#include "remote/client.h"
#include "support/refserver_process.h"

namespace tarnwell::remote {
namespace {

using namespace std::chrono_literals;

// Exercises the API client against a live server process that the whole suite shares. Each test
// registers its own user in SetUp, logs in and looks up that user's root directory, so tests do
// not meet each other's files. Broken connections come from faults set through the server's
// control calls, and uploads report their session through a callback that the tests use to capture
// its identifier. StreamWatcher runs the blocking notification call on a second thread and shares
// the hints under a mutex.
constexpr char kPassword[] = "correct horse battery staple";
// Given to the server at start; the expected part counts and progress totals below are derived
// from it.
constexpr int kPartSize = 1024;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so a missing download shows up as a
  // content mismatch.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwell-remote-it-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer; the
    // result is copied into path_ before that buffer goes away.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // With an error_code a failed removal is ignored instead of thrown, which in a destructor
    // would end the process.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

 private:
  std::string path_;
};

using RefServer = tarnwell::testing::RefServerProcess;

class RefServerClientTest : public ::testing::Test {
 protected:
  // One server for the suite, started only when the tests run (not when they are listed).
  static void SetUpTestSuite() {
#ifdef TARNWELL_REFSERVER
    // Small upload parts, so that uploads take several.
    server_ = new RefServer(TARNWELL_REFSERVER, {"--part-size", std::to_string(kPartSize)});
#endif
  }
  static void TearDownTestSuite() {
    // The pointer is still null in a build without the server, and deleting null does nothing.
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
#ifndef TARNWELL_REFSERVER
    // Skipping returns from SetUp, so the null server pointer is not used below and the test body
    // does not run.
    GTEST_SKIP() << "the reference server is not part of this build";
#endif
    ASSERT_FALSE(server_->URL().empty()) << "the reference server did not start";
    // The counter is static because each test gets a new fixture object; a plain member would
    // restart and register user1 twice on the shared server.
    const std::string email = "user" + std::to_string(++counter_) + "@example.com";
    server_->Control("/_test/users", {{"email", email}, {"password", kPassword}, {"role", "user"}});
    client_ = Client::New(server_->URL()).value();
    auto session = client_->Login(ctx_, email, kPassword, "instance-" + email, "Test Device");
    ASSERT_TRUE(session) << session.error().Text();
    client_->SetAccessToken(session->AccessToken);
    auto root = client_->Root(ctx_);
    ASSERT_TRUE(root) << root.error().Text();
    root_ = root->ID;
  }

  static RefServer* server_;
  static int counter_;
  base::Context ctx_;
  std::shared_ptr<Client> client_;
  std::string root_;
  TempDir dir_;
};

RefServer* RefServerClientTest::server_ = nullptr;
int RefServerClientTest::counter_ = 0;

// Repeatable bytes: seed 1 starts 1, 8, 15, and the pattern repeats every 256 bytes. Different
// seeds give different content, which tells versions apart.
std::string content(size_t size, int seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 256);
  return out;
}

// The returned callback keeps the raw pointer, so the string must outlive the upload. Returning Ok
// lets the upload go on.
PersistUploadFunc keepID(std::string* id) {
  return [id](const UploadSession& s) {
    *id = s.ID;
    return base::Ok();
  };
}

TEST_F(RefServerClientTest, UploadResumesAfterACutConnectionAndDownloadsVerify) {
  // 3172 bytes make four parts: three of 1024 and a last one of 100.
  const std::string data = content(3 * kPartSize + 100, 1);
  std::string file = dir_.Write("report.bin", data);
  std::string session_id;
  // Cut the second part of this session once it exists.
  PersistUploadFunc arm = [&](const UploadSession& s) {
    session_id = s.ID;
    // The fault path contains the session identifier, which is first known in this callback. A
    // count of 1 leaves the resumed run's own request for part 2 alone.
    server_->Control("/_test/faults", {{"kind", "cut_request"},
                                       {"method", "PUT"},
                                       {"path", "/api/v1/uploads/" + s.ID + "/parts/2"},
                                       {"bytes", 100},
                                       {"count", 1}});
    return base::Ok();
  };
  UploadSession current;
  auto first = client_->UploadFile(ctx_, file, root_, "", "", base::Sha256Hex(data), "t1-create",
                                   "t1-complete", arm, nullptr, &current);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Text().starts_with("upload part 2: ")) << first.error().Text();
  // The session is handed out even though the call failed, which is what makes a later resume
  // possible.
  EXPECT_EQ(current.ID, session_id);

  std::vector<int64_t> covered;
  // The done value is a running total that includes the part sent before the cut, so the first
  // report is 2048 of 3172, then 3072, then 3172.
  UploadProgressFunc progress = [&](int64_t done, int64_t total) {
    EXPECT_EQ(total, static_cast<int64_t>(data.size()));
    covered.push_back(done);
    return base::Ok();
  };
  std::string resumed_id;
  // Repeats the first call's file, digest and keys, now with the session identifier filled in so
  // that the client continues that session. The callback runs on a resume too, which is how
  // resumed_id gets its value.
  auto second = client_->UploadFile(ctx_, file, root_, "", session_id, base::Sha256Hex(data),
                                    "t1-create", "t1-complete", keepID(&resumed_id), progress);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(resumed_id, session_id);
  EXPECT_EQ(second->Status, "completed");
  // Part 1 was already held by the server: only parts 2 to 4 went out again.
  EXPECT_EQ(covered, (std::vector<int64_t>{2 * kPartSize, 3 * kPartSize, 3 * kPartSize + 100}));

  auto node = client_->GetNode(ctx_, second->CompletedNodeID);
  ASSERT_TRUE(node) << node.error().Text();
  EXPECT_EQ(node->Name, "report.bin");
  ASSERT_TRUE(client_->Download(ctx_, node->ID, dir_.Path("copy.bin")));
  EXPECT_TRUE(readFile(dir_.Path("copy.bin")) == data);
}

TEST_F(RefServerClientTest, SameContentUploadsInstantlyAndOldVersionsDownload) {
  const std::string v1 = content(2 * kPartSize, 2);
  const std::string v2 = content(kPartSize + 5, 3);
  std::string id;
  auto first = client_->UploadFile(ctx_, dir_.Write("a.bin", v1), root_, "", "", "", "u1-create",
                                   "u1-complete", keepID(&id), nullptr);
  ASSERT_TRUE(first) << first.error().Text();

  // The name and keys are new and only the bytes match v1, so the instant result rests on the
  // content.
  auto instant = client_->UploadFile(ctx_, dir_.Write("b.bin", v1), root_, "", "", "", "u2-create",
                                     "u2-complete", keepID(&id), nullptr);
  ASSERT_TRUE(instant) << instant.error().Text();
  EXPECT_TRUE(instant->InstantUpload);
  EXPECT_EQ(instant->Status, "completed");

  auto node = client_->GetNode(ctx_, first->CompletedNodeID).value();
  // The node's identifier stands where a new file passes its parent directory, and the current
  // version tells the server what the change is based on. That version is still current, so no
  // conflict is expected.
  auto second = client_->UploadFile(ctx_, dir_.Write("a2.bin", v2), node.ID, node.CurrentVersionID,
                                    "", "", "u3-create", "u3-complete", keepID(&id), nullptr);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->ConflictID.empty());

  auto versions = client_->Versions(ctx_, node.ID, "");
  ASSERT_TRUE(versions) << versions.error().Text();
  ASSERT_EQ(versions->Data.size(), 2u);
  for (const Version& version : versions->Data) {
    std::string path = dir_.Path("v" + std::to_string(version.Number));
    ASSERT_TRUE(client_->DownloadVersion(ctx_, node.ID, version.ID, path));
    // Content is chosen by the Current flag, so the loop does not depend on the order of the list.
    EXPECT_TRUE(readFile(path) == (version.Current ? v2 : v1));
    EXPECT_EQ(version.SHA256, base::Sha256Hex(readFile(path)));
  }
  // A well-formed identifier that belongs to no node, to get the server's own not-found answer.
  auto gone = client_->Download(ctx_, "00000000-0000-4000-8000-000000000000", dir_.Path("x"));
  ASSERT_FALSE(gone);
  const APIError* api = FindAPIError(gone.error());
  // Stops the test here, since the lines below dereference the pointer.
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 404);
  EXPECT_EQ(api->Code, "NOT_FOUND");
  EXPECT_FALSE(api->TraceID.empty());
}

// Collects hints from a stream on its own thread until cancelled.
class StreamWatcher {
 public:
  // The identifier is captured by value because the thread can outlive the argument; the client is
  // captured by reference and must outlive the watcher.
  StreamWatcher(Client& client, const std::string& last_id)
      : thread_([this, &client, last_id](std::stop_token stop) {
          status_ =
              client.WatchNotifications(base::Context(stop), last_id, [this](const StreamHint& h) {
                std::lock_guard lock(mu_);
                hints_.push_back(h);
              });
        }) {}
  // Waits until a hint satisfies `want`; returns it, or an empty hint after `limit`.
  StreamHint WaitFor(const std::function<bool(const StreamHint&)>& want,
                     std::chrono::milliseconds limit = 5000ms) {
    // Polls every 20 ms and scans all hints from the start each time, so one that arrived before
    // the call counts too. The lock is released before the sleep, or the stream callback could not
    // add hints.
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lock(mu_);
        for (const StreamHint& h : hints_) {
          if (want(h)) return h;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // Call it at most once, as a second join would throw. The status is written by the thread
  // without the lock, so it may be read only after the join.
  base::Status Stop() {
    thread_.request_stop();
    thread_.join();
    return status_;
  }

 private:
  std::mutex mu_;
  std::vector<StreamHint> hints_;
  base::Status status_;
  // Declared last, so the members the thread uses exist before it starts, and it is stopped and
  // joined before they are destroyed, even when a test returns early.
  std::jthread thread_;
};

TEST_F(RefServerClientTest, NotificationStreamResumesFromTheLastEventID) {
  StreamWatcher live(*client_, "");
  // Changes go on until the stream, once open, reports one.
  auto named = [](const StreamHint& h) { return h.Event == "sync" && !h.ID.empty(); };
  StreamHint seen;
  // One change could come before the stream is open and go unreported, so up to 20 are made with a
  // wait of 500 ms after each, about ten seconds at most. Each has its own name and key, so none
  // counts as a repeat of another.
  for (int i = 0; i < 20 && seen.Event.empty(); ++i) {
    ASSERT_TRUE(client_->CreateDirectory(ctx_, root_, "first " + std::to_string(i),
                                         "k-first-" + std::to_string(i)));
    seen = live.WaitFor(named, 500ms);
  }
  ASSERT_EQ(seen.Event, "sync");
  auto stopped = live.Stop();
  // Stopping is expected to end the watch with the cancelled error; the first half of the
  // condition keeps error() from being called on a success.
  EXPECT_TRUE(!stopped && stopped.error().Is(base::ErrCancelled))
      << (stopped ? "" : stopped.error().Text());

  // A change while nobody listens is replayed after the remembered identifier.
  ASSERT_TRUE(client_->CreateDirectory(ctx_, root_, "second", "k-second"));
  StreamWatcher resumed(*client_, seen.ID);
  // The remembered event itself does not count; the hint must carry another, non-empty identifier.
  StreamHint replayed = resumed.WaitFor(
      [&](const StreamHint& h) { return h.Event == "sync" && h.ID != seen.ID && !h.ID.empty(); });
  EXPECT_EQ(replayed.Event, "sync");
  resumed.Stop();
}

}  // namespace
}  // namespace tarnwell::remote
