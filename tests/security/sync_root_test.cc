// Nothing a server names and nothing planted in the sync root makes the engine read or write
// outside the root: names with "\", "..", reserved device names, trailing periods, a server
// directory named like a local link to elsewhere, and (from a scripted server, since the real
// one refuses them) names with "/" or equal to "." or "..".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "fake_server.h"
#include "localdb/store.h"
#include "remote/client.h"
#include "support/refserver_process.h"
#include "syncengine/engine.h"
#include "syncengine/paths.h"
#include "syncengine/remote_server.h"
#include "temp_dir.h"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kPassword[] = "correct horse battery staple";
constexpr char kOutsideSecret[] = "outside secret";

// Everything below `dir` except the sync root and the profile database: path -> what it is.
std::map<std::string, std::string> Outside(const std::string& dir) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), dir).string();
    if (relative == "root" || relative.starts_with("profile.db")) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      seen[relative] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      seen[relative] = "dir";
    } else {
      seen[relative] = "file:" + ReadFile(it->path().string());
    }
  }
  return seen;
}

// A sandbox: root/ (the sync root) beside outside/ (what must never change) and the database.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    outside_ = dir_.path() + "/outside";
    fs::create_directories(root_);
    fs::create_directories(outside_ + "/dir");
    WriteFile(outside_ + "/secret.txt", kOutsideSecret);
    WriteFile(outside_ + "/dir/inside.txt", kOutsideSecret);
    auto opened = localdb::Store::Open(ctx_, dir_.path() + "/profile.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    store_ = std::move(*opened);
    before_ = Outside(dir_.path());
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  // Links in the root that point out of it.
  void PlantLinks() {
    ASSERT_EQ(::symlink((outside_ + "/dir").c_str(), (root_ + "/link-dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (root_ + "/link-file").c_str()), 0);
    ASSERT_EQ(::symlink("..", (root_ + "/up").c_str()), 0);
  }
  void ExpectOutsideUntouched() { EXPECT_EQ(Outside(dir_.path()), before_); }

  base::Context ctx_;
  TempDir dir_;
  std::string root_;
  std::string outside_;
  std::unique_ptr<localdb::Store> store_;
  std::map<std::string, std::string> before_;
};

class SyncRootRefServerTest : public SandboxTest {
 public:
  static void SetUpTestSuite() {
#ifdef TARNWELL_REFSERVER
    server_ = new RefServerProcess(TARNWELL_REFSERVER, {});
#endif
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

 protected:
  void SetUp() override {
    if (server_ == nullptr || server_->URL().empty()) GTEST_SKIP() << "reference server missing";
    SandboxTest::SetUp();
    static std::atomic<int> counter{0};
    email_ = "root" + std::to_string(counter++) + "@example.com";
    Json user = server_->Control("/_test/users", {{"email", email_}, {"password", kPassword}});
    ASSERT_TRUE(user.is_object());
    user_id_ = user["id"].get<std::string>();
    sync_id_ = Seed(user["root_id"].get<std::string>(),
                    {{{"path", "Sync"}, {"kind", "directory"}},
                     {{"path", "Sync/ok.txt"}, {"content", "fine"}}})["Sync"]
                   .get<std::string>();
    auto client = remote::Client::New(server_->URL());
    ASSERT_TRUE(client.has_value());
    auto session = (*client)->Login(ctx_, email_, kPassword, base::NewUUID(), "Desktop");
    ASSERT_TRUE(session.has_value()) << session.error().Text();
    (*client)->SetAccessToken(session->AccessToken);
    client_ = *client;
    adapter_ = std::make_unique<syncengine::RemoteServer>(client_);
    engine_.Store = store_.get();
    engine_.Server = adapter_.get();
    engine_.Root = root_;
    engine_.RemoteRootID = sync_id_;
    engine_.DeviceID = session->Device.ID;
  }

  Json Seed(const std::string& parent, const Json& entries) {
    Json seeded = server_->Control(
        "/_test/tree", {{"user_id", user_id_}, {"parent_id", parent}, {"entries", entries}});
    return seeded.is_object() ? seeded["ids"] : Json::object();
  }
  // Nodes of the account whose name contains `name`.
  size_t FoundOnServer(const std::string& name) {
    auto found = client_->Search(ctx_, name, "");
    EXPECT_TRUE(found.has_value());
    return found ? found->Data.size() : 0;
  }

  static inline RefServerProcess* server_ = nullptr;
  std::string email_, user_id_, sync_id_;
  std::shared_ptr<remote::Client> client_;
  std::unique_ptr<syncengine::RemoteServer> adapter_;
  syncengine::Engine engine_;
};

TEST_F(SyncRootRefServerTest, HostileNamesAndPlantedLinksStayInsideTheRoot) {
  ASSERT_TRUE(engine_.RunOnce(ctx_).has_value());
  ASSERT_EQ(ReadFile(root_ + "/ok.txt"), "fine");
  PlantLinks();

  // A server directory and a file named like the planted links, then names no Windows folder
  // may hold. Cycles may fail on them; they must never reach outside.
  Seed(sync_id_, {{{"path", "link-dir"}, {"kind", "directory"}},
                  {{"path", "link-dir/planted.txt"}, {"content", "through the link"}},
                  {{"path", "up"}, {"kind", "directory"}},
                  {{"path", "up/escaped.txt"}, {"content", "one level up"}},
                  {{"path", "link-file"}, {"content", "overwrite attempt"}}});
  for (int cycle = 0; cycle < 3; ++cycle) (void)engine_.RunOnce(ctx_);
  Seed(sync_id_, {{{"path", "a\\..\\..\\escape.txt"}, {"content", "x"}},
                  {{"path", "..\\outside\\stolen.txt"}, {"content", "x"}},
                  {{"path", "CON"}, {"content", "x"}},
                  {{"path", "nul.txt"}, {"content", "x"}},
                  {{"path", "trail."}, {"content", "x"}},
                  {{"path", "..."}, {"content", "x"}},
                  {{"path", ".. "}, {"kind", "directory"}}});
  for (int cycle = 0; cycle < 3; ++cycle) (void)engine_.RunOnce(ctx_);
  // A rebuild from a snapshot that holds all of them.
  auto state = store_->State(ctx_);
  ASSERT_TRUE(state.has_value());
  state->Status = "rebuild_required";
  ASSERT_TRUE(store_->SetState(ctx_, *state).has_value());
  for (int cycle = 0; cycle < 2; ++cycle) (void)engine_.RunOnce(ctx_);

  ExpectOutsideUntouched();
  EXPECT_EQ(ReadFile(root_ + "/ok.txt"), "fine");
  // Nothing behind the links was read and sent.
  EXPECT_EQ(FoundOnServer("secret"), 0u);
  EXPECT_EQ(FoundOnServer("inside"), 0u);
}

// The real server refuses "/", "." and ".." in names; a scripted one sends them anyway.
class SyncRootScriptedTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    server_.AddDirectory("root", "", "Sync");
    server_.AddFile("ok", "root", "ok.txt", "fine");
    server_.before_download = [this](const std::string&, const std::string& path) {
      downloads_.push_back(path);
    };
    engine_.Store = store_.get();
    engine_.Server = &server_;
    engine_.Root = root_;
    engine_.RemoteRootID = "root";
  }
  remote::SyncEvent Created(int64_t sequence, const remote::SyncNode& node) {
    remote::SyncEvent event;
    event.EventID = "event-" + std::to_string(sequence);
    event.Sequence = sequence;
    event.EventType = "node.created";
    event.PayloadVersion = 1;
    event.Payload = Json(node).dump();
    return event;
  }
  // Every path the engine asked to download into lies below the root.
  void ExpectDownloadsInsideRoot() {
    for (const std::string& path : downloads_) {
      EXPECT_TRUE(syncengine::cleanPath(path).starts_with(root_ + "/")) << path;
    }
  }

  syncengine::testing::FakeServer server_;
  syncengine::Engine engine_;
  std::vector<std::string> downloads_;
};

TEST_F(SyncRootScriptedTest, NamesWithSlashOrDotsAreNeverResolved) {
  const std::vector<std::string> names = {"..",        ".",          "../escape.txt",
                                          "a/../../x", "/tmp/abs",   "sub/../../../x",
                                          "..\\x",     "link-dir/y", "up/z"};
  ASSERT_TRUE(engine_.RunOnce(ctx_).has_value());
  PlantLinks();
  int stores = 0;
  // A profile of its own for each attempt, so one blocked feed does not hide the next name.
  auto fresh_engine = [&](std::unique_ptr<localdb::Store>& store) {
    auto opened =
        localdb::Store::Open(ctx_, dir_.path() + "/profile.db-" + std::to_string(++stores));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    store = std::move(*opened);
    engine_.Store = store.get();
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string id = "hostile-" + std::to_string(stores);
    std::unique_ptr<localdb::Store> store;

    // As a change after a clean bootstrap.
    fresh_engine(store);
    ASSERT_TRUE(engine_.RunOnce(ctx_).has_value());
    server_.AddFile(id, "root", name, "hostile bytes");
    remote::ChangePage page;
    page.Data.push_back(Created(server_.baseline + 1, server_.nodes[id]));
    page.NextCursor = "c-next";
    server_.change_pages.push_back(page);
    (void)engine_.RunOnce(ctx_);
    ExpectOutsideUntouched();
    (void)store->Close();

    // As part of a snapshot.
    fresh_engine(store);
    (void)engine_.RunOnce(ctx_);
    ExpectOutsideUntouched();
    (void)store->Close();
    server_.nodes.erase(id);
    server_.content.erase(id);
    server_.change_pages.clear();
  }
  engine_.Store = store_.get();
  ExpectDownloadsInsideRoot();
  EXPECT_EQ(ReadFile(root_ + "/ok.txt"), "fine");
}

}  // namespace
}  // namespace tarnwell::testing
