// Two devices of one account, each with its own sync folder and store, bound to the same cloud
// directory on the real reference server; and what it takes to compare their trees with the
// server's and to account for every byte written.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/files.h"
#include "remote/client.h"
#include "support/special_files.h"
#include "support/suite_refserver.h"
#include "support/temp_folder.h"
#include "syncengine/engine.h"
#include "syncengine/paths.h"
#include "syncengine/remote_server.h"

namespace tarnwell::syncengine::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using RefServer = tarnwell::testing::SuiteRefServer;

// SetUp creates the account with this password and SignIn logs in with it, so both must keep using
// the one constant.
inline constexpr char kPassword[] = "correct horse battery staple";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(tarnwell::testing::Utf8Path(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One signed-in device with its own sync folder and store.
struct Device {
  std::unique_ptr<tarnwell::testing::TempFolder> folder;  // removed last
  std::string name;
  // Holds the synced folder "root" and the database profile.db side by side, so the store's own
  // files never show up as synced content.
  std::string dir;
  std::string root;
  std::unique_ptr<localdb::Store> store;
  std::shared_ptr<remote::Client> client;
  std::unique_ptr<RemoteServer> server;
  // Holds bare pointers to store and server. Being declared last it is destroyed first, before the
  // objects it points to.
  Engine engine;

  ~Device() {
    if (store) (void)store->Close();
  }
  std::string Abs(const std::string& relative) const { return root + "/" + relative; }
};

class TwoWayTest : public ::testing::Test {
 public:
  // One server process serves the whole suite, so settings and faults a test switches on last
  // until they are switched off again. Without TARNWELL_REFSERVER the pointer stays null and SetUp
  // skips each test.
  static void SetUpTestSuite() {
#ifdef TARNWELL_REFSERVER
    // Small parts, so that uploads take several (the Windows runner starts its servers with the
    // same: _two_way_server_args in CMakeLists.txt).
    server_ = new RefServer(TARNWELL_REFSERVER, {"--part-size", "16"});
#endif
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr || server_->URL().empty()) GTEST_SKIP() << "reference server missing";
    // Static, so the number goes on from test to test: each gets an account of its own (local0,
    // local1, ...) on the shared server and never sees another test's tree.
    static std::atomic<int> counter{0};
    email_ = "local" + std::to_string(counter++) + "@example.com";
    Json created = server_->Control("/_test/users",
                                    {{"email", email_}, {"password", kPassword}, {"role", "user"}});
    ASSERT_TRUE(created.is_object());
    user_id_ = created.at("id");
    Json seeded = server_->Control(
        "/_test/tree", {{"user_id", user_id_},
                        {"parent_id", created.at("root_id")},
                        {"entries", Json::array({{{"path", "Sync"}, {"kind", "directory"}}})}});
    ASSERT_TRUE(seeded.is_object());
    // The id, not the path, of the seeded directory. Both devices bind to it, and ServerTree
    // measures its paths from it.
    remote_root_ = seeded.at("ids").at("Sync");
    Join(a_, "A");
    Join(b_, "B");
    // Each test body thus starts with both devices past their first sync, nothing queued, and an
    // empty tree on all sides.
    ASSERT_TRUE(Converge()) << "bootstrap";
  }

  // Returns null after recording a failure, since ASSERT macros cannot be used in a function that
  // returns a value. device_id is written only when the login succeeds.
  std::shared_ptr<remote::Client> SignIn(const std::string& device_name,
                                         std::string* device_id = nullptr) {
    auto client = remote::Client::New(server_->URL());
    EXPECT_TRUE(client.has_value());
    if (!client) return nullptr;
    auto session = (*client)->Login(ctx_, email_, kPassword, base::NewUUID(), device_name);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful session.
    EXPECT_TRUE(session.has_value()) << session.error().Text();
    if (!session) return nullptr;
    (*client)->SetAccessToken(session->AccessToken);
    if (device_id) *device_id = session->Device.ID;
    return *client;
  }

  void Join(Device& device, const std::string& name) {
    device.name = name;
    device.folder = std::make_unique<tarnwell::testing::TempFolder>("tw-local-it");
    device.dir = device.folder->path();
    device.root = device.dir + "/root";
    ASSERT_TRUE(platform::MakeDirectory(device.root));
    auto store = localdb::Store::Open(ctx_, device.dir + "/profile.db");
    ASSERT_TRUE(store) << store.error().Text();
    device.store = std::move(*store);
    ASSERT_TRUE(device.store->ConfigureScope(ctx_, device.root, remote_root_, "Sync"));
    std::string device_id;
    device.client = SignIn(name + " Desktop", &device_id);
    ASSERT_NE(device.client, nullptr);
    device.server = std::make_unique<RemoteServer>(device.client);
    device.engine.Store = device.store.get();
    device.engine.Server = device.server.get();
    device.engine.Root = device.root;
    device.engine.RemoteRootID = remote_root_;
    device.engine.DeviceID = device_id;
  }

  // ---- Local changes; every content written is remembered ----
  void Write(Device& device, const std::string& relative, const std::string& content) {
    std::ofstream(tarnwell::testing::Utf8Path(device.Abs(relative)),
                  std::ios::binary | std::ios::trunc)
        << content;
    written_.insert(base::Sha256Hex(content));
    // An hour old, so that the scan need not wait for the file to settle.
    Stamp(device, relative, 3600);
  }
  // Sets the modification time `seconds_ago` into the past (negative: into the future).
  void Stamp(Device& device, const std::string& relative, int seconds_ago) {
    ASSERT_EQ(tarnwell::testing::SetModifiedAgo(device.Abs(relative), seconds_ago), "") << relative;
  }
  void Mkdirs(Device& device, const std::string& relative) {
    fs::create_directories(tarnwell::testing::Utf8Path(device.Abs(relative)));
  }
  void Move(Device& device, const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(tarnwell::testing::Utf8Path(device.Abs(from)),
               tarnwell::testing::Utf8Path(device.Abs(to)), ec);
    ASSERT_FALSE(ec) << from << ": " << ec.message();
  }

  // A rename by letter case only, through a temporary name: Wine keeps the old spelling in a
  // one-step one. The end is the same: the same entry under the new spelling.
  void MoveByCase(Device& device, const std::string& from, const std::string& to) {
    Move(device, from, from + ".case-step");
    Move(device, from + ".case-step", to);
  }

  // ---- Cycles ----
  base::Status Cycle(Device& device) { return device.engine.RunOnce(ctx_); }

  // Runs cycles on both devices in turn until both folders equal the server's tree and no
  // work is left; false when that does not happen within the rounds given.
  bool Converge(int rounds = 12) {
    // A always runs before B, so a change made on B is sent in round one and can reach A only in
    // round two. Twelve rounds allow up to 24 cycles.
    for (int round = 0; round < rounds; ++round) {
      for (Device* device : {&a_, &b_}) {
        auto done = Cycle(*device);
        EXPECT_TRUE(done) << device->name << ": " << done.error().Text();
        // A failed cycle ends the attempt at once instead of being retried; tests that expect a
        // failure call Cycle directly.
        if (!done) return false;
      }
      if (Settled()) return true;
    }
    Describe();
    return false;
  }

  // What a failed convergence left behind.
  void Describe() {
    auto print = [](const std::string& title, const Tree& tree) {
      std::string text = title + ":";
      // Eight digits of a digest are enough to tell contents apart by eye; "dir" is shorter and
      // prints whole.
      for (const auto& [path, what] : tree) text += "\n  " + path + " " + what.substr(0, 8);
      ADD_FAILURE() << text;
    };
    print("server", ServerTree());
    for (Device* device : {&a_, &b_}) {
      print(device->name, LocalTree(*device));
      auto state = device->store->State(ctx_);
      auto ops = device->store->PendingOperations(ctx_, 50);
      auto transfers = device->store->PendingTransfers(ctx_);
      std::string text = device->name + " status " + (state ? state->Status : "?") + ", warning " +
                         device->store->Setting(ctx_, "sync_warning").value_or("?");
      if (ops) {
        for (const auto& op : *ops) text += "\n  op " + op.Path + " " + op.Request;
      }
      if (transfers) {
        for (const auto& t : *transfers) text += "\n  transfer " + t.LocalPath + " " + t.Status;
      }
      ADD_FAILURE() << text;
    }
  }

  // Equal trees alone are not enough, as work may still be queued that would change them. Both
  // folders are compared with one reading of the server, so success also means that they equal
  // each other. Unreadable counts are taken as not settled.
  bool Settled() {
    auto server = ServerTree();
    for (Device* device : {&a_, &b_}) {
      auto counts = device->store->QueueCounts(ctx_);
      if (!counts || counts->operations != 0 || counts->transfers != 0) return false;
      if (LocalTree(*device) != server) return false;
    }
    return true;
  }

  // ---- Trees: relative path -> "dir" or the content's digest ----
  using Tree = std::map<std::string, std::string>;

  // The synced entries of a folder (what the scan would sync: no skipped names).
  static Tree LocalTree(const Device& device) {
    Tree tree;
    std::vector<std::pair<std::string, std::string>> pending = {{device.root, ""}};
    while (!pending.empty()) {
      auto [absolute, relative] = pending.back();
      pending.pop_back();
      for (const auto& entry : fs::directory_iterator(tarnwell::testing::Utf8Path(absolute))) {
        std::string name = tarnwell::testing::Utf8Of(entry.path().filename());
        if (IgnoreLocal(name)) continue;
        std::string path = relative.empty() ? name : relative + "/" + name;
        if (entry.is_directory()) {
          tree[path] = "dir";
          pending.emplace_back(tarnwell::testing::Utf8Of(entry.path()), path);
        } else {
          tree[path] = base::Sha256Hex(ReadFile(tarnwell::testing::Utf8Of(entry.path())));
        }
      }
    }
    return tree;
  }

  // Every node of the account as the server's snapshot lists it.
  std::vector<remote::SyncNode> ServerNodes() {
    // Covers the whole account, including trashed nodes and those outside the synced directory.
    // Each call takes a new snapshot through A's client; on an error it records a failure and
    // returns the nodes read so far.
    std::vector<remote::SyncNode> nodes;
    auto snapshot = a_.client->CreateSnapshot(ctx_, base::NewUUID());
    EXPECT_TRUE(snapshot) << snapshot.error().Text();
    if (!snapshot) return nodes;
    std::string cursor;
    for (;;) {
      auto page = a_.client->SnapshotNodes(ctx_, snapshot->ID, cursor);
      EXPECT_TRUE(page) << page.error().Text();
      if (!page) return nodes;
      nodes.insert(nodes.end(), page->Data.begin(), page->Data.end());
      if (!page->HasMore) return nodes;
      cursor = page->NextCursor;
    }
  }

  // The live tree below the synced cloud directory.
  Tree ServerTree() {
    // All nodes are indexed before any path is built, so a child may be listed ahead of its
    // parent.
    std::map<std::string, remote::SyncNode> by_id;
    for (auto& node : ServerNodes()) by_id[node.ID] = node;
    Tree tree;
    for (const auto& [id, node] : by_id) {
      std::string path;
      bool live = true;
      // Climbs from the node to the synced directory, putting each name in front: "two.txt", then
      // "inner/two.txt", then "src/inner/two.txt".
      for (const remote::SyncNode* at = &node; at->ID != remote_root_;) {
        auto parent = by_id.find(at->ParentID);
        // One trashed ancestor hides everything below it. A chain that runs out of known parents
        // without meeting remote_root_ belongs to a node outside the synced directory.
        if (at->TrashState != "active" || parent == by_id.end()) {
          live = false;
          break;
        }
        path = path.empty() ? at->Name : at->Name + "/" + path;
        at = &parent->second;
      }
      // For the synced directory itself the loop ends at once with an empty path; it is not an
      // entry of its own tree.
      if (!live || node.ID == remote_root_) continue;
      tree[path] = node.Kind == "directory" ? "dir" : node.SHA256;
    }
    return tree;
  }

  // Digests of every version of every file the server keeps, trashed ones included.
  std::set<std::string> ServerDigests() {
    std::set<std::string> digests;
    for (const auto& node : ServerNodes()) {
      if (node.Kind != "file") continue;
      std::string cursor;
      for (;;) {
        auto page = a_.client->Versions(ctx_, node.ID, cursor);
        EXPECT_TRUE(page) << page.error().Text();
        // Gives up on this file only; the versions of the remaining files are still collected.
        if (!page) break;
        for (const auto& version : page->Data) digests.insert(version.SHA256);
        if (!page->HasMore) break;
        cursor = page->NextCursor;
      }
    }
    return digests;
  }

  // Digests of the files inside the recovery copies of a folder.
  static std::set<std::string> RecoveryDigests(const Device& device) {
    std::set<std::string> digests;
    for (auto it = fs::recursive_directory_iterator(tarnwell::testing::Utf8Path(device.root));
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      std::string relative = tarnwell::testing::Utf8Of(
          fs::relative(it->path(), tarnwell::testing::Utf8Path(device.root)));
      if (relative.find(".tarnwell-recovery-") == std::string::npos) continue;
      digests.insert(base::Sha256Hex(ReadFile(tarnwell::testing::Utf8Of(it->path()))));
    }
    return digests;
  }

  // Every content ever written by the test is on the server or in a recovery copy.
  void ExpectNothingLost() {
    // Content that exists only as an ordinary local file counts as lost, so call this after the
    // uploads are done. Digests are compared as a set: two files written with the same content
    // need just one surviving copy.
    std::set<std::string> kept = ServerDigests();
    for (const Device* device : {&a_, &b_}) {
      auto recovered = RecoveryDigests(*device);
      kept.insert(recovered.begin(), recovered.end());
    }
    for (const std::string& digest : written_) {
      EXPECT_TRUE(kept.contains(digest)) << "content lost: " << digest;
    }
  }

  static inline RefServer* server_ = nullptr;
  base::Context ctx_;
  std::string email_, user_id_, remote_root_;
  // Built anew for each test and destroyed with it, while the server lives on until
  // TearDownTestSuite.
  Device a_, b_;
  std::set<std::string> written_;
};

}  // namespace tarnwell::syncengine::testing
