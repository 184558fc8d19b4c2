/*
 * Answers the sync engine's server calls from in-memory state that a test fills in through the Add
 * helpers or the public fields. Each override counts itself in `calls` and ignores its context.
 * Where both apply, injected faults are consulted before the stored data. Faults held in queues
 * are used up one per call, while `acknowledge_error` and the entries of `download_errors` stay in
 * force until the test removes them.
 */
#include "fake_server.h"

#include <cerrno>

#include "base/sha256.h"
#include "platform/files.h"

namespace tarnwell::syncengine::testing {

// Status and code are independent, so a test can pair 410 with NOT_FOUND, which the engine must
// not take for a vanished node.
base::Error APIFailure(int status, const std::string& code) {
  remote::APIError api;
  api.Status = status;
  api.Code = code;
  return api.ToError();
}

void FakeServer::AddDirectory(const std::string& id, const std::string& parent,
                              const std::string& name, const std::string& trash_state) {
  remote::SyncNode node;
  node.ID = id;
  node.ParentID = parent;
  node.Kind = "directory";
  node.Name = name;
  node.TrashState = trash_state;
  node.LockVersion = 1;
  nodes[id] = node;
}

// Adding an id again replaces its node and bytes, which is how a test publishes newer content;
// LockVersion is 1 again each time.
void FakeServer::AddFile(const std::string& id, const std::string& parent, const std::string& name,
                         const std::string& bytes, const std::string& trash_state) {
  remote::SyncNode node;
  node.ID = id;
  node.ParentID = parent;
  node.Kind = "file";
  node.Name = name;
  node.TrashState = trash_state;
  node.LockVersion = 1;
  // Derived from the content: the same bytes under id "f" give the same "v-f-" plus eight hex
  // digits, and other bytes give a new version id.
  node.CurrentVersionID = "v-" + id + "-" + base::Sha256Hex(bytes).substr(0, 8);
  node.SizeBytes = static_cast<int64_t>(bytes.size());
  node.SHA256 = base::Sha256Hex(bytes);
  nodes[id] = node;
  content[id] = bytes;
}

base::Status FakeServer::Acknowledge(const base::Context&, int64_t sequence,
                                     const std::string& snapshot_id) {
  ++calls;
  if (acknowledge_error) return base::Fail(*acknowledge_error);
  // Reached only on success, so a refused acknowledgement shows in `calls` but not here.
  acknowledgements.emplace_back(sequence, snapshot_id);
  return base::Ok();
}

base::Result<remote::ChangePage> FakeServer::Changes(const base::Context&,
                                                     const std::string& cursor) {
  ++calls;
  change_cursors.push_back(cursor);
  if (change_pages.empty()) {
    remote::ChangePage empty;
    // With nothing queued the caller gets its own cursor back, so its position does not move.
    empty.NextCursor = cursor;
    return empty;
  }
  // Taken out before the pop destroys the element. An entry may also hold an error, which is
  // returned the same way.
  auto page = std::move(change_pages.front());
  change_pages.pop_front();
  return page;
}

base::Result<remote::Snapshot> FakeServer::CreateSnapshot(const base::Context&,
                                                          const std::string& key) {
  ++calls;
  // Recorded before the fault check, so a test can compare the key of a failed attempt with that
  // of its retry.
  snapshot_keys.push_back(key);
  if (!create_snapshot_errors.empty()) {
    base::Error err = create_snapshot_errors.front();
    create_snapshot_errors.pop_front();
    return base::Fail(err);
  }
  remote::Snapshot snapshot;
  // Numbered by successes only: after one failed call the first snapshot is still "snap-1". A
  // baseline of 7 gives the cursor "c7".
  snapshot.ID = "snap-" + std::to_string(snapshot_ids.size() + 1);
  snapshot.BaselineSequence = baseline;
  snapshot.ChangeCursor = "c" + std::to_string(baseline);
  snapshot_ids.push_back(snapshot.ID);
  return snapshot;
}

base::Result<std::string> FakeServer::Download(const base::Context&, const std::string& node_id,
                                               const std::string& local_path,
                                               const DownloadPlaceFn& before_place) {
  ++calls;
  downloads.push_back(node_id);
  // Runs before the content lookup and the file creation, so a hook can still change the bytes
  // served or occupy `local_path` to make the placing fail.
  if (before_download) before_download(node_id, local_path);
  if (auto err = download_errors.find(node_id); err != download_errors.end()) {
    return base::Fail(err->second);
  }
  auto bytes = content.find(node_id);
  if (bytes == content.end()) return base::Fail(APIFailure(404, "NOT_FOUND"));
  if (before_place) {
    // The caller learns the size and hash of the bytes about to be written while no file exists
    // yet; if it fails, nothing is created.
    TW_TRY(
        before_place(static_cast<int64_t>(bytes->second.size()), base::Sha256Hex(bytes->second)));
  }
  // Like the real download: never replaces what is already there.
  auto file = platform::File::CreateExclusive(local_path);
  if (!file) return base::Fail(base::Error::Wrap(file.error(), "place downloaded file"));
  if (!file->WriteAll(bytes->second.data(), bytes->second.size()) || !file->Close()) {
    return base::Fail("short write");
  }
  return base::Sha256Hex(bytes->second);
}

base::Result<remote::Node> FakeServer::GetNode(const base::Context&, const std::string& node_id) {
  ++calls;
  auto found = nodes.find(node_id);
  if (found == nodes.end()) return base::Fail(APIFailure(404, "NOT_FOUND"));
  remote::Node node;
  node.ID = found->second.ID;
  node.Name = found->second.Name;
  node.Kind = found->second.Kind;
  return node;
}

base::Result<remote::Page<remote::SyncNode>> FakeServer::SnapshotNodes(
    const base::Context&, const std::string& snapshot_id, const std::string& cursor) {
  ++calls;
  snapshot_requests.emplace_back(snapshot_id, cursor);
  if (!snapshot_page_faults.empty()) {
    // An empty entry lets its call through, so queueing nullopt and then an error fails the second
    // page only.
    auto fault = snapshot_page_faults.front();
    snapshot_page_faults.pop_front();
    if (fault) return base::Fail(*fault);
  }
  if (snapshot_pages) return snapshot_pages(snapshot_id, cursor);
  // Cursors are "p" plus an offset into `nodes` in id order. Five nodes with page size 2 give
  // pages starting at 0, 2 and 4, with cursors "p2", "p4" and finally an empty one. The page size
  // must be at least 1, or the offset never advances.
  size_t start = cursor.empty() ? 0 : std::stoul(cursor.substr(1));
  remote::Page<remote::SyncNode> page;
  size_t index = 0;
  for (const auto& [id, node] : nodes) {
    if (index >= start && page.Data.size() < static_cast<size_t>(snapshot_page_size)) {
      page.Data.push_back(node);
    }
    ++index;
  }
  size_t next = start + page.Data.size();
  page.HasMore = next < nodes.size();
  page.NextCursor = page.HasMore ? "p" + std::to_string(next) : "";
  return page;
}

base::Result<std::vector<remote::SyncOperationResult>> FakeServer::SubmitOperations(
    const base::Context&, const std::vector<std::string>&) {
  ++calls;
  return std::vector<remote::SyncOperationResult>{};
}

base::Result<remote::UploadSession> FakeServer::GetUpload(const base::Context&,
                                                          const std::string& session_id) {
  ++calls;
  if (!get_upload_errors.empty()) {
    // Used up before the session lookup, so a test can have one question fail and the repeated one
    // find the session.
    base::Error err = get_upload_errors.front();
    get_upload_errors.pop_front();
    return base::Fail(err);
  }
  auto found = upload_sessions.find(session_id);
  if (found == upload_sessions.end()) return base::Fail(APIFailure(404, "NOT_FOUND"));
  return found->second;
}

base::Result<remote::UploadSession> FakeServer::UploadFile(const base::Context&,
                                                           const UploadRequest&) {
  ++calls;
  return base::Fail("uploads are not scripted in this fake");
}

}  // namespace tarnwell::syncengine::testing
