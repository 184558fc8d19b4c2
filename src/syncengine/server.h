// The server operations the sync engine needs. The API client implements them (remote_server.h);
// tests substitute fakes for faults the real server cannot produce.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/records.h"

namespace tarnwell::syncengine {

// Called with the length and SHA-256 of a verified download just before the file is put in
// place; an error leaves the place untouched.
using DownloadPlaceFn = std::function<base::Status(int64_t size, const std::string& sha256)>;
// Called with the server's upload session as soon as it is known, before any part is sent.
using UploadPersistFn = std::function<base::Status(const remote::UploadSession&)>;
// Called after each part with the bytes covered so far and the file size.
using UploadProgressFn = std::function<base::Status(int64_t covered, int64_t size)>;

struct UploadRequest {
  std::string local_path;
  std::string node_id;          // target file when base_version_id is set, else the parent
  std::string base_version_id;  // empty: a new file
  std::string session_id;       // empty: a first attempt
  std::string expected_sha256;  // empty: no check
  std::string create_key;
  std::string complete_key;
  UploadPersistFn persist;
  UploadProgressFn progress;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual base::Status Acknowledge(const base::Context& ctx, int64_t sequence,
                                   const std::string& snapshot_id) = 0;
  virtual base::Result<remote::ChangePage> Changes(const base::Context& ctx,
                                                   const std::string& cursor) = 0;
  virtual base::Result<remote::Snapshot> CreateSnapshot(const base::Context& ctx,
                                                        const std::string& key) = 0;
  // Gives the SHA-256 of what it wrote: the node's content now, which may be newer than the
  // event that asked for it. `before_place` learns that content before the file is in place.
  virtual base::Result<std::string> Download(const base::Context& ctx, const std::string& node_id,
                                             const std::string& local_path,
                                             const DownloadPlaceFn& before_place) = 0;
  virtual base::Result<remote::Node> GetNode(const base::Context& ctx,
                                             const std::string& node_id) = 0;
  virtual base::Result<remote::Page<remote::SyncNode>> SnapshotNodes(const base::Context& ctx,
                                                                     const std::string& snapshot_id,
                                                                     const std::string& cursor) = 0;
  // Each element is one operation document, inserted verbatim as JSON.
  virtual base::Result<std::vector<remote::SyncOperationResult>> SubmitOperations(
      const base::Context& ctx, const std::vector<std::string>& operations) = 0;
  // The upload session as the server has it now.
  virtual base::Result<remote::UploadSession> GetUpload(const base::Context& ctx,
                                                        const std::string& session_id) = 0;
  // On failure after the session was made, the session is returned inside the error's chain by
  // the implementation's own means; callers rely on the persist callback instead.
  virtual base::Result<remote::UploadSession> UploadFile(const base::Context& ctx,
                                                         const UploadRequest& request) = 0;
};

}  // namespace tarnwell::syncengine
