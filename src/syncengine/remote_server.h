// The API client seen through the engine's Server interface.
#pragma once

#include <memory>

#include "remote/client.h"
#include "syncengine/server.h"

namespace tarnwell::syncengine {

// Lets code written against Server use a remote::Client without depending on that type. The
// overrides add no behaviour of their own, so a new server operation needs a declaration in
// Server, an override here and a body that forwards to the client.
class RemoteServer : public Server {
 public:
  // The pointer must not be null, since the methods dereference it without a check. It is taken by
  // value and moved, so a caller that gives up its own pointer causes no extra reference count
  // change.
  explicit RemoteServer(std::shared_ptr<remote::Client> client) : client_(std::move(client)) {}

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

 private:
  // Shared ownership keeps the client alive at least as long as this object, even after other
  // holders release it.
  std::shared_ptr<remote::Client> client_;
};

}  // namespace tarnwell::syncengine
