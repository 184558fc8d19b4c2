// A scripted Server: a remote tree for snapshots and downloads, queued change pages and
// injectable faults, with a record of every call the engine made.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/api_error.h"
#include "remote/records.h"
#include "syncengine/server.h"

namespace tarnwell::syncengine::testing {

base::Error APIFailure(int status, const std::string& code);

class FakeServer : public Server {
 public:
  // ---- The remote tree: snapshots list it, downloads read its content. ----
  std::map<std::string, remote::SyncNode> nodes;
  std::map<std::string, std::string> content;  // by node identifier
  int snapshot_page_size = 2;
  int64_t baseline = 0;

  // ---- Faults and hooks ----
  std::deque<base::Error> create_snapshot_errors;
  // Consumed one per SnapshotNodes call before it answers.
  std::deque<std::optional<base::Error>> snapshot_page_faults;
  // Replaces the paging of `nodes` entirely when set.
  std::function<base::Result<remote::Page<remote::SyncNode>>(const std::string& snapshot,
                                                             const std::string& cursor)>
      snapshot_pages;
  std::deque<base::Result<remote::ChangePage>> change_pages;
  std::map<std::string, base::Error> download_errors;  // by node identifier
  std::function<void(const std::string& node_id, const std::string& path)> before_download;
  std::optional<base::Error> acknowledge_error;
  std::map<std::string, remote::UploadSession> upload_sessions;  // answers of GetUpload
  std::deque<base::Error> get_upload_errors;                     // consumed one per GetUpload

  // ---- What the engine asked for ----
  std::vector<std::string> snapshot_keys;
  std::vector<std::string> snapshot_ids;                               // created, in order
  std::vector<std::pair<std::string, std::string>> snapshot_requests;  // (snapshot, cursor)
  std::vector<std::string> change_cursors;
  std::vector<std::pair<int64_t, std::string>> acknowledgements;
  std::vector<std::string> downloads;  // node identifiers
  int calls = 0;

  // Adds a node to the remote tree (content only for files).
  void AddDirectory(const std::string& id, const std::string& parent, const std::string& name,
                    const std::string& trash_state = "active");
  void AddFile(const std::string& id, const std::string& parent, const std::string& name,
               const std::string& bytes, const std::string& trash_state = "active");

  base::Status Acknowledge(const base::Context& ctx, int64_t sequence,
                           const std::string& snapshot_id) override;
  base::Result<remote::ChangePage> Changes(const base::Context& ctx,
                                           const std::string& cursor) override;
  base::Result<remote::Snapshot> CreateSnapshot(const base::Context& ctx,
                                                const std::string& key) override;
  base::Result<std::string> Download(const base::Context& ctx, const std::string& node_id,
                                     const std::string& local_path,
                                     const DownloadPlaceFn& before_place) override;
  base::Result<remote::Node> GetNode(const base::Context& ctx, const std::string& node_id) override;
  base::Result<remote::Page<remote::SyncNode>> SnapshotNodes(const base::Context& ctx,
                                                             const std::string& snapshot_id,
                                                             const std::string& cursor) override;
  base::Result<std::vector<remote::SyncOperationResult>> SubmitOperations(
      const base::Context& ctx, const std::vector<std::string>& operations) override;
  base::Result<remote::UploadSession> GetUpload(const base::Context& ctx,
                                                const std::string& session_id) override;
  base::Result<remote::UploadSession> UploadFile(const base::Context& ctx,
                                                 const UploadRequest& request) override;
};

}  // namespace tarnwell::syncengine::testing
