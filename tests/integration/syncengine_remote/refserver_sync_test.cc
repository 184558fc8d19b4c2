// Snapshot bootstrap and the change feed against the real reference server, with a real sync
// root and a real store.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/uuid.h"
#include "localdb/store.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "support/refserver_process.h"
#include "syncengine/remote_server.h"

namespace tarnwell::syncengine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Json = nlohmann::json;
using RefServer = tarnwell::testing::RefServerProcess;

// Used both to create the account in SetUp and to log in to it in SignIn, so the two stay in step.
constexpr char kPassword[] = "correct horse battery staple";

// A file that cannot be opened yields an empty string, not an error, so a missing file and an
// empty one look the same here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Truncates an existing file in place instead of replacing it, so the file keeps its inode. The
// parent directory must already exist, and a failed write is not reported.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// mkdtemp overwrites the six X characters in place, which is why it gets a mutable string. An
// empty result means failure.
std::string MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "tw-remote-it-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}


// One server process serves the whole suite, while each test gets its own account, remote
// directory, local root and store. The account is signed in twice: client_ feeds the engine
// through adapter_, and other_ plays a second device whose changes the engine must pick up. Tests
// usually seed the server, call Bootstrap, change something through other_, call Pull and then
// compare the disk and the stored state.
class RemoteHalfRefServerTest : public ::testing::Test {
 public:
  // Without the TARNWELL_REFSERVER definition server_ stays null and SetUp skips each test.
  static void SetUpTestSuite() {
#ifdef TARNWELL_REFSERVER
    // The feed test needs a requested purge to take effect at the maintenance call right after it,
    // with no waiting period.
    server_ = new RefServer(TARNWELL_REFSERVER, {"--purge-delay", "0"});
#endif
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // TearDown also runs after a skip or a fatal failure here, so it must cope with a null store_
  // and an empty dir_.
  void SetUp() override {
    if (server_ == nullptr || server_->URL().empty()) GTEST_SKIP() << "reference server missing";
    // The server outlives the single test, so addresses must not repeat: the first test uses
    // sync0, the next one in this process sync1.
    static std::atomic<int> counter{0};
    email_ = "sync" + std::to_string(counter++) + "@example.com";
    Json created = server_->Control("/_test/users",
                                    {{"email", email_}, {"password", kPassword}, {"role", "user"}});
    ASSERT_TRUE(created.is_object());
    user_id_ = created.at("id");
    // The synced directory is one level below the account root, so that it can be trashed.
    Json ids = Seed(created.at("root_id"), {{"Sync", "", "directory"}});
    remote_root_ = ids.at("Sync");

    dir_ = MakeTempDir();
    root_ = dir_ + "/root";
    fs::create_directory(root_);
    // The database sits beside the synced root, not inside it, so Tree() lists only synced
    // content.
    auto opened = localdb::Store::Open(ctx_, dir_ + "/profile.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    store_ = std::move(*opened);
    auto client = SignIn("Engine Desktop");
    ASSERT_NE(client, nullptr);
    client_ = client;
    adapter_ = std::make_unique<RemoteServer>(client_);
    // The engine gets plain pointers and the fixture keeps ownership. Replacing adapter_ therefore
    // means setting engine_.Server again before the next engine call.
    engine_.Store = store_.get();
    engine_.Server = adapter_.get();
    engine_.Root = root_;
    engine_.RemoteRootID = remote_root_;
    // Filled in by the "Engine Desktop" sign-in above. That sign-in has to come before the one for
    // other_, or the engine would carry the wrong device.
    engine_.DeviceID = device_id_;
    other_ = SignIn("Other Desktop");
  }
  void TearDown() override {
    // Close the store before the directory holding its database is deleted.
    if (store_) (void)store_->Close();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // A fresh session of this account as a new device; remembers the device of the first one.
  std::shared_ptr<remote::Client> SignIn(const std::string& device_name) {
    auto client = remote::Client::New(server_->URL());
    // ASSERT macros need a function returning void, so this helper records the failure with EXPECT
    // and returns null.
    EXPECT_TRUE(client.has_value());
    if (!client) return nullptr;
    auto session = (*client)->Login(ctx_, email_, kPassword, base::NewUUID(), device_name);
    EXPECT_TRUE(session.has_value()) << session.error().Text();
    if (!session) return nullptr;
    (*client)->SetAccessToken(session->AccessToken);
    if (device_id_.empty()) device_id_ = session->Device.ID;
    return *client;
  }

  // A plain {path, content} pair is a file; for a directory the content is ignored and not sent.
  struct Entry {
    std::string path;
    std::string content;
    std::string kind = "file";
  };
  // Creates entries below `parent` at the server; their identifiers by path.
  Json Seed(const std::string& parent, const std::vector<Entry>& entries) {
    Json list = Json::array();
    for (const Entry& e : entries) {
      if (e.kind == "directory") {
        list.push_back({{"path", e.path}, {"kind", "directory"}});
      } else {
        list.push_back({{"path", e.path}, {"content", e.content}});
      }
    }
    Json seeded = server_->Control(
        "/_test/tree", {{"user_id", user_id_}, {"parent_id", parent}, {"entries", list}});
    // When the server's answer is not an object the result is empty, so a later ids.at(path)
    // throws at the lookup.
    return seeded.is_object() ? seeded.at("ids") : Json::object();
  }

  // ---- Changes made by the other device ----
  void Rename(const std::string& id, const std::string& name, const std::string& parent = "") {
    // The update must name the lock version it is based on, so the node is read first. An empty
    // name or parent leaves that part as it was: Rename(b, "", archive) moves b.txt and keeps its
    // name.
    auto node = other_->GetNode(ctx_, id);
    ASSERT_TRUE(node.has_value()) << node.error().Text();
    auto updated = other_->UpdateNode(ctx_, id, node->LockVersion, name, parent);
    ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  }
  void NewVersion(const std::string& id, const std::string& name, const std::string& bytes) {
    auto node = other_->GetNode(ctx_, id);
    ASSERT_TRUE(node.has_value());
    // The upload source lies outside root_, so the engine does not meet it as a local file.
    fs::create_directories(dir_ + "/upload");
    std::string source = dir_ + "/upload/" + name;
    WriteFile(source, bytes);
    // The upload names the current version as its base. Both callbacks return Ok, so neither stops
    // the transfer.
    auto uploaded = other_->UploadFile(
        ctx_, source, id, node->CurrentVersionID, "", "", base::NewUUID(), base::NewUUID(),
        [](const remote::UploadSession&) { return base::Ok(); },
        [](int64_t, int64_t) { return base::Ok(); });
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().Text();
  }

  // ---- The engine ----
  void Bootstrap() {
    auto done = engine_.RunOnce(ctx_);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    // A fatal failure leaves only this helper; the test body goes on, so later failures may just
    // follow from this one.
    ASSERT_EQ(State().Status, "online");
  }
  // Reads and applies the feed, rebuilding first when an event asked for it.
  void Pull() {
    // The order matters: reading the feed finds out that a rebuild is needed, and prepareScopeWork
    // then carries it out.
    auto done = engine_.changes(ctx_);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    auto proceed = engine_.prepareScopeWork(ctx_);
    ASSERT_TRUE(proceed.has_value()) << proceed.error().Text();
  }
  localdb::State State() {
    auto state = store_->State(ctx_);
    EXPECT_TRUE(state.has_value());
    return state.value_or(localdb::State{});
  }
  // A failed read gives "?", which no test expects as a value.
  std::string Setting(const std::string& key) { return store_->Setting(ctx_, key).value_or("?"); }
  std::string Abs(const std::string& relative) { return root_ + "/" + relative; }
  std::string Local(const std::string& relative) { return ReadFile(Abs(relative)); }
  // Paths are relative to the root and directories end in a slash. Directory iteration has no
  // fixed order, so the list is sorted by byte: "Reports/" comes before "readme.txt". Recovery
  // copies and other stray files appear too, so an exact match also proves that nothing extra was
  // left behind.
  std::vector<std::string> Tree() {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      std::string relative = fs::relative(it->path(), root_).string();
      if (it->is_directory()) relative += "/";
      entries.push_back(relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // Looks only at the direct entries of the directory; an empty argument means the root itself.
  std::vector<std::string> RecoveryCopies(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Abs(directory))) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".tarnwell-recovery-")) names.push_back(name);
    }
    return names;
  }

  static inline RefServer* server_ = nullptr;
  base::Context ctx_;
  std::string email_, user_id_, remote_root_, device_id_, dir_, root_;
  std::unique_ptr<localdb::Store> store_;
  std::shared_ptr<remote::Client> client_, other_;
  std::unique_ptr<RemoteServer> adapter_;
  // Declared last and so destroyed first, while the store and adapter it points to still exist.
  Engine engine_;
};

// "Reports" and "Reports/2024" are not seeded by themselves; they exist only as parents of files
// and must still be created locally.
TEST_F(RemoteHalfRefServerTest, BootstrapsANestedTreeEqualToTheServers) {
  Json ids = Seed(remote_root_, {{"Reports/2024/q1.csv", "1,2,3"},
                                 {"Reports/summary.txt", "summary"},
                                 {"readme.txt", "hello"},
                                 {"Empty", "", "directory"}});
  Bootstrap();
  EXPECT_THAT(Tree(), ElementsAre("Empty/", "Reports/", "Reports/2024/", "Reports/2024/q1.csv",
                                  "Reports/summary.txt", "readme.txt"));
  EXPECT_EQ(Local("Reports/2024/q1.csv"), "1,2,3");
  EXPECT_EQ(Local("readme.txt"), "hello");
  // The store must find each node by the server's identifier and give the path relative to the
  // root, for files at two depths and for an empty directory.
  for (const std::string path : {"Reports/2024/q1.csv", "Reports/summary.txt", "Empty"}) {
    auto mapping = store_->NodeByID(ctx_, ids.at(path).get<std::string>());
    ASSERT_TRUE(mapping.has_value()) << path;
    EXPECT_EQ(mapping->Path, path);
  }
  EXPECT_EQ(Setting("sync_remote_root_name"), "Sync");
  // Equal sequences mean that no received change is still waiting to be applied.
  EXPECT_EQ(State().AppliedSequence, State().ReceivedSequence);
}

TEST_F(RemoteHalfRefServerTest, RemoteChangesArriveThroughTheFeed) {
  Json ids = Seed(remote_root_, {{"a.txt", "alpha"},
                                 {"docs/b.txt", "bravo"},
                                 {"archive", "", "directory"},
                                 {"c.txt", "charlie"}});
  Bootstrap();
  const std::string a = ids.at("a.txt"), b = ids.at("docs/b.txt"), c = ids.at("c.txt");

  // One pull has to handle both a rename in place and a move to another directory. "docs/" stays
  // behind, now empty.
  Rename(a, "renamed.txt");
  Rename(b, "", ids.at("archive"));
  Pull();
  EXPECT_THAT(Tree(), ElementsAre("archive/", "archive/b.txt", "c.txt", "docs/", "renamed.txt"));
  EXPECT_EQ(Local("archive/b.txt"), "bravo");

  NewVersion(c, "c.txt", "charlie, second version");
  ASSERT_TRUE(other_->TrashNode(ctx_, a).has_value());
  Pull();
  EXPECT_EQ(Local("c.txt"), "charlie, second version");
  EXPECT_FALSE(fs::exists(Abs("renamed.txt")));
  // Nothing was edited locally, so replacing c.txt and removing renamed.txt must not leave copies.
  EXPECT_THAT(RecoveryCopies(""), IsEmpty());

  // The node comes back under the name it had when trashed, renamed.txt and not a.txt, with its
  // content.
  ASSERT_TRUE(other_->RestoreNode(ctx_, a, base::NewUUID()).has_value());
  Pull();
  EXPECT_EQ(Local("renamed.txt"), "alpha");

  // Trash and purge reach the engine in a single pull, so it may find events for a node that no
  // longer exists at the server.
  ASSERT_TRUE(other_->TrashNode(ctx_, c).has_value());
  ASSERT_TRUE(other_->RequestPurge(ctx_, c, base::NewUUID()).has_value());
  server_->Control("/_test/maintenance", Json::object());
  Pull();
  EXPECT_THAT(Tree(), ElementsAre("archive/", "archive/b.txt", "docs/", "renamed.txt"));
  EXPECT_EQ(State().AppliedSequence, State().ReceivedSequence);
  EXPECT_EQ(State().Status, "online");
}

TEST_F(RemoteHalfRefServerTest, LocalEditsBecomeRecoveryCopiesBeforeRemoteChanges) {
  Json ids = Seed(remote_root_, {{"docs/report.txt", "v1"}, {"docs/plan.txt", "plan"}});
  Bootstrap();
  // Both edits happen after the bootstrap, so the files differ from what was last synced when the
  // remote changes arrive.
  WriteFile(Abs("docs/report.txt"), "my unsaved thoughts");
  WriteFile(Abs("docs/plan.txt"), "my new plan");

  NewVersion(ids.at("docs/report.txt"), "report.txt", "v2 from elsewhere");
  ASSERT_TRUE(other_->TrashNode(ctx_, ids.at("docs/plan.txt").get<std::string>()).has_value());
  Pull();

  EXPECT_EQ(Local("docs/report.txt"), "v2 from elsewhere");
  EXPECT_FALSE(fs::exists(Abs("docs/plan.txt")));
  // The recovery names are not known in advance, so the preserved contents are compared, sorted to
  // be independent of directory order.
  std::vector<std::string> preserved;
  for (const auto& name : RecoveryCopies("docs")) preserved.push_back(Local("docs/" + name));
  std::sort(preserved.begin(), preserved.end());
  EXPECT_THAT(preserved, ElementsAre("my new plan", "my unsaved thoughts"));
}

TEST_F(RemoteHalfRefServerTest, ExistingContentIsAdoptedWithoutADownload) {
  Seed(remote_root_, {{"same.txt", "identical bytes"}});
  // Written before the first run, so the engine meets a file for which its store has no record.
  WriteFile(Abs("same.txt"), "identical bytes");
  struct stat before {};
  ASSERT_EQ(::stat(Abs("same.txt").c_str(), &before), 0);
  Bootstrap();
  struct stat after {};
  ASSERT_EQ(::stat(Abs("same.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a download would have linked a new file in place
  EXPECT_THAT(Tree(), ElementsAre("same.txt"));
}

TEST_F(RemoteHalfRefServerTest, ExpiredCursorRebuildsFromANewSnapshot) {
  Json ids = Seed(remote_root_, {{"old.txt", "old"}});
  Bootstrap();
  // The rename comes before the cursors expire, so only the new snapshot can bring it; old.txt
  // must be gone as well.
  Rename(ids.at("old.txt"), "new.txt");
  server_->Control("/_test/expire", {{"cursors", true}});
  Pull();
  EXPECT_THAT(Tree(), ElementsAre("new.txt"));
  EXPECT_EQ(Local("new.txt"), "old");
  EXPECT_EQ(State().Status, "online");
}

TEST_F(RemoteHalfRefServerTest, RevocationOfThisDeviceStopsSync) {
  Seed(remote_root_, {{"keep.txt", "k"}});
  Bootstrap();
  auto revoked = other_->RevokeDevice(ctx_, device_id_);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Text();
  // Signed in again as a new device while the engine still carries the revoked identifier.
  auto fresh = SignIn("Engine Desktop again");
  ASSERT_NE(fresh, nullptr);
  // SignIn leaves device_id_ and engine_.DeviceID alone, since an identifier was already
  // remembered. The assignment destroys the previous adapter, so the engine's pointer must be
  // renewed before RunOnce.
  adapter_ = std::make_unique<RemoteServer>(fresh);
  engine_.Server = adapter_.get();

  auto done = engine_.RunOnce(ctx_);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().Text(), ::testing::EndsWith("this device has been revoked"));
  EXPECT_EQ(State().Status, "reauth_required");
  EXPECT_TRUE(engine_.RunOnce(ctx_).has_value());  // a stop state: nothing happens
  EXPECT_EQ(State().Status, "reauth_required");
  EXPECT_EQ(Local("keep.txt"), "k");
}

TEST_F(RemoteHalfRefServerTest, TrashedRemoteRootAsksForANewScopeAndKeepsLocalContent) {
  Seed(remote_root_, {{"x/y.txt", "y"}, {"z.txt", "z"}});
  Bootstrap();
  // Losing the root is not treated as the deletion of everything in it. Unlike a revoked device,
  // it makes RunOnce succeed, with a status and a warning that ask for a new choice.
  ASSERT_TRUE(other_->TrashNode(ctx_, remote_root_).has_value());
  auto done = engine_.RunOnce(ctx_);
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  EXPECT_EQ(State().Status, "scope_selection_required");
  EXPECT_EQ(Setting("sync_warning"),
            "所选云端同步目录已不可用；本地内容已保留，请重新选择同步目录");
  EXPECT_THAT(Tree(), ElementsAre("x/", "x/y.txt", "z.txt"));
}

}  // namespace
}  // namespace tarnwell::syncengine
