/*
 * Forwards the engine's server calls to the API client, one client call per method, and returns
 * the client's result or error as it came. Nothing is retried, cached or checked on the way, so
 * failure handling stays with the caller. The methods share only the client pointer, and this
 * layer asks for no order between them.
 */
#include "syncengine/remote_server.h"

namespace tarnwell::syncengine {

base::Status RemoteServer::Acknowledge(const base::Context& ctx, int64_t sequence,
                                       const std::string& snapshot_id) {
  return client_->Acknowledge(ctx, sequence, snapshot_id);
}

// One call gets one page; the cursor goes on as given, even when empty, and following the pages is
// up to the caller.
base::Result<remote::ChangePage> RemoteServer::Changes(const base::Context& ctx,
                                                       const std::string& cursor) {
  return client_->Changes(ctx, cursor);
}

base::Result<remote::Snapshot> RemoteServer::CreateSnapshot(const base::Context& ctx,
                                                            const std::string& key) {
  return client_->CreateSnapshot(ctx, key);
}

base::Result<std::string> RemoteServer::Download(const base::Context& ctx,
                                                 const std::string& node_id,
                                                 const std::string& local_path,
                                                 const DownloadPlaceFn& before_place) {
  // The callback is only handed on, not run here.
  return client_->Download(ctx, node_id, local_path, before_place);
}

base::Result<remote::Node> RemoteServer::GetNode(const base::Context& ctx,
                                                 const std::string& node_id) {
  return client_->GetNode(ctx, node_id);
}

base::Result<remote::UploadSession> RemoteServer::GetUpload(const base::Context& ctx,
                                                            const std::string& session_id) {
  return client_->GetUpload(ctx, session_id);
}

base::Result<remote::Page<remote::SyncNode>> RemoteServer::SnapshotNodes(
    const base::Context& ctx, const std::string& snapshot_id, const std::string& cursor) {
  return client_->SnapshotNodes(ctx, snapshot_id, cursor);
}

base::Result<std::vector<remote::SyncOperationResult>> RemoteServer::SubmitOperations(
    const base::Context& ctx, const std::vector<std::string>& operations) {
  return client_->SubmitOperations(ctx, operations);
}

base::Result<remote::UploadSession> RemoteServer::UploadFile(const base::Context& ctx,
                                                             const UploadRequest& request) {
  // The client takes the request's fields one by one, so their order here must follow its
  // signature. A field added to the request has no effect until it is passed here too.
  return client_->UploadFile(ctx, request.local_path, request.node_id, request.base_version_id,
                             request.session_id, request.expected_sha256, request.create_key,
                             request.complete_key, request.persist, request.progress);
}

}  // namespace tarnwell::syncengine
