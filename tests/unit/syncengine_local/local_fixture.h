// A real sync root in a temporary folder, a real store beside it, and a scripted server: the
// setting in which the local half of the cycle is driven phase by phase.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "localdb/store.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "support/special_files.h"
#include "support/temp_folder.h"
#include "syncengine/engine.h"
#include "syncengine/paths.h"
#include "syncengine/server.h"

namespace tarnwell::syncengine::testing {

// Removed through the platform layer and the exact path: the tests make names that Windows' path
// rules would refuse or alter, and std::filesystem's removal never gets past a name such as
// "a:b" there (its own paths take the name for a drive).
class TempDir : public tarnwell::testing::TempFolder {
 public:
  TempDir() : TempFolder("tarnwell-local") {}
  ~TempDir() { (void)platform::RemoveTree(tarnwell::testing::ExactPath(path())); }
};

// Every call fails unless a test scripts it; calls are recorded.
class FakeServer : public Server {
 public:
  using SubmitFn = std::function<base::Result<std::vector<remote::SyncOperationResult>>(
      const std::vector<std::string>&)>;
  using UploadFn = std::function<base::Result<remote::UploadSession>(const UploadRequest&)>;

  // Empty until a test assigns it. A test may assign it again between two cycles, as RefusalTest
  // does to turn a refusal into a success.
  SubmitFn on_submit;
  UploadFn on_upload;
  std::map<std::string, remote::Node> nodes;  // answers of GetNode
  // One entry per request, each holding the documents of that request: submitted[1][0] is the
  // first document of the second request. Entries pile up over all cycles of a test.
  std::vector<std::vector<std::string>> submitted;
  std::vector<UploadRequest> uploads;

  base::Status Acknowledge(const base::Context&, int64_t, const std::string&) override {
    return base::Fail("unexpected Acknowledge");
  }
  base::Result<remote::ChangePage> Changes(const base::Context&, const std::string&) override {
    return base::Fail("unexpected Changes");
  }
  base::Result<remote::Snapshot> CreateSnapshot(const base::Context&, const std::string&) override {
    return base::Fail("unexpected CreateSnapshot");
  }
  base::Result<std::string> Download(const base::Context&, const std::string&, const std::string&,
                                     const DownloadPlaceFn&) override {
    return base::Fail("unexpected Download");
  }
  base::Result<remote::Node> GetNode(const base::Context&, const std::string& id) override {
    auto found = nodes.find(id);
    if (found == nodes.end()) return base::Fail("node " + id + " unknown to the fake");
    return found->second;
  }
  base::Result<remote::Page<remote::SyncNode>> SnapshotNodes(const base::Context&,
                                                             const std::string&,
                                                             const std::string&) override {
    return base::Fail("unexpected SnapshotNodes");
  }
  base::Result<std::vector<remote::SyncOperationResult>> SubmitOperations(
      const base::Context&, const std::vector<std::string>& operations) override {
    submitted.push_back(operations);
    if (!on_submit) return base::Fail("unexpected SubmitOperations");
    return on_submit(operations);
  }
  base::Result<remote::UploadSession> GetUpload(const base::Context&, const std::string&) override {
    return base::Fail("unexpected GetUpload");
  }
  base::Result<remote::UploadSession> UploadFile(const base::Context&,
                                                 const UploadRequest& request) override {
    uploads.push_back(request);
    if (!on_upload) return base::Fail("unexpected UploadFile");
    return on_upload(request);
  }
};

// Files are written, read and aged by their exact names (support/special_files.h).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(tarnwell::testing::Utf8Path(tarnwell::testing::ExactPath(path)),
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(tarnwell::testing::Utf8Path(tarnwell::testing::ExactPath(path)),
                    std::ios::binary | std::ios::trunc);
  out << content;
}

// A symbolic link at `path`; false where the system cannot make one (Wine).
inline bool MakeLink(const std::string& target, const std::string& path) {
  return tarnwell::testing::MakeSymlink(
      tarnwell::testing::Utf8Path(target), tarnwell::testing::Utf8Path(path),
      std::filesystem::is_directory(tarnwell::testing::Utf8Path(target)));
}

// Sets the modification time `seconds_ago` into the past, so the scan's settle time has passed.
inline void Age(const std::string& path, int seconds_ago = 3600) {
  const std::string failed = tarnwell::testing::SetModifiedAgo(path, seconds_ago);
  ASSERT_EQ(failed, "") << path;
}

class LocalFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = dir_.path() + "/sync";
    ASSERT_TRUE(platform::MakeDirectory(root_));
    db_path_ = dir_.path() + "/profile.db";
    auto store = localdb::Store::Open(ctx_, db_path_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    engine_.Store = store_.get();
    engine_.Server = &server_;
    engine_.Root = root_;
    engine_.RemoteRootID = "root";
    localdb::Node remote_root;
    remote_root.ID = "root";
    remote_root.ParentID = "cloud";
    remote_root.PathKey = Key("");
    remote_root.Kind = "directory";
    Upsert(remote_root);
  }

  std::string Abs(const std::string& relative) const { return root_ + "/" + relative; }

  // Also used to replace a mapping under the same ID, which is how tests imitate what the server
  // or an earlier cycle has changed.
  void Upsert(const localdb::Node& node) {
    auto stored = store_->UpsertNode(ctx_, node);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // An aged file on disk.
  void WriteOld(const std::string& relative, const std::string& content) {
    WriteFile(Abs(relative), content);
    Age(Abs(relative));
  }

  void MakeDir(const std::string& relative) {
    ASSERT_TRUE(platform::MakeDirectory(tarnwell::testing::ExactPath(Abs(relative)))) << relative;
  }

  // Removes a file by its exact name.
  void Remove(const std::string& relative) {
    ASSERT_TRUE(platform::RemoveFile(tarnwell::testing::ExactPath(Abs(relative)))) << relative;
  }

  // Renames by letter case through a temporary name: Wine keeps the old spelling in a one-step
  // rename by case only. The end is the same: the same entry under the new spelling.
  void RenameByCase(const std::string& from, const std::string& to) {
    const std::string step = Abs(".case-step");
    ASSERT_TRUE(platform::RenameNoReplace(Abs(from), step)) << from;
    ASSERT_TRUE(platform::RenameNoReplace(step, Abs(to))) << to;
  }

  // The mapping of what is on disk at `relative` now, as materialization records it.
  localdb::Node MappingOf(const std::string& relative, const std::string& id,
                          const std::string& parent_id, int64_t lock_version = 1) {
    auto examined = platform::ExamineEntry(Abs(relative));
    EXPECT_TRUE(examined && examined->has_value()) << relative;
    const platform::FileInfo st =
        examined && examined->has_value() ? **examined : platform::FileInfo{};
    const bool is_directory = st.kind == platform::FileInfo::Kind::kDirectory;
    localdb::Node node;
    node.ID = id;
    node.ParentID = parent_id;
    node.Path = relative;
    node.PathKey = Key(relative);
    node.Kind = is_directory ? "directory" : "file";
    node.FileIdentity = platform::FormatFileIdentity(st.device, st.index);
    node.LockVersion = lock_version;
    node.LastEventSequence = 1;
    if (is_directory) {
      node.ModifiedNS = st.birth_ns.value_or(0);
    } else {
      std::string content = ReadFile(Abs(relative));
      node.SizeBytes = static_cast<int64_t>(content.size());
      node.ModifiedNS = st.modified_ns;
      node.SHA256 = base::Sha256Hex(content);
      node.VersionID = "v-" + id;
    }
    return node;
  }

  // Writes an aged file and maps it as in sync.
  localdb::Node MapFile(const std::string& relative, const std::string& content,
                        const std::string& id, const std::string& parent_id = "root",
                        int64_t lock_version = 1) {
    // The file is aged before it is mapped, so the mapping records the aged time. The other way
    // round, the next scan would meet a changed modification time.
    WriteOld(relative, content);
    localdb::Node node = MappingOf(relative, id, parent_id, lock_version);
    Upsert(node);
    return node;
  }

  // The parent directory must exist already, and parent_id is not derived from the path: the
  // caller has to pass the ID under which the parent was mapped.
  localdb::Node MapDir(const std::string& relative, const std::string& id,
                       const std::string& parent_id = "root", int64_t lock_version = 1) {
    MakeDir(relative);
    localdb::Node node = MappingOf(relative, id, parent_id, lock_version);
    Upsert(node);
    return node;
  }

  std::vector<localdb::Operation> PendingOps() {
    // Returns 50 rows at most, so a longer queue cannot be counted through this helper.
    auto ops = store_->PendingOperations(ctx_, 50);
    EXPECT_TRUE(ops) << ops.error().Text();
    return ops ? *ops : std::vector<localdb::Operation>{};
  }

  std::vector<localdb::Transfer> Transfers() {
    auto transfers = store_->PendingTransfers(ctx_);
    EXPECT_TRUE(transfers) << transfers.error().Text();
    return transfers ? *transfers : std::vector<localdb::Transfer>{};
  }

  localdb::Node NodeByID(const std::string& id) {
    auto node = store_->NodeByID(ctx_, id);
    EXPECT_TRUE(node) << node.error().Text();
    return node ? *node : localdb::Node{};
  }

  // Rows of a query on the database file, every column as text; for what the store lists
  // nowhere (finished operations and transfers).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    // A second, read-only connection, so a query cannot alter what the store under test holds.
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << db_path_;
      // SQLite may hand back a connection even when opening fails, and it still has to be closed;
      // closing null does nothing.
      sqlite3_close(db);
      return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* text = sqlite3_column_text(stmt, i);
          // A NULL column becomes an empty string, so the two cannot be told apart in the result.
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
      }
    }
    // The statement must go before the connection, or sqlite3_close refuses with SQLITE_BUSY.
    // After a failed prepare it is null, which finalize accepts.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  std::string Warning() {
    auto warning = store_->Setting(ctx_, "sync_warning");
    EXPECT_TRUE(warning) << warning.error().Text();
    return warning ? *warning : "";
  }

  base::Status Scan() { return engine_.scan(ctx_); }

  base::Context ctx_;
  // Members are destroyed in reverse order: the engine goes before the server and store it points
  // to, and the store closes its database before the folder is removed.
  TempDir dir_;
  std::string root_;
  std::string db_path_;
  std::unique_ptr<localdb::Store> store_;
  FakeServer server_;
  Engine engine_;
};

}  // namespace tarnwell::syncengine::testing
