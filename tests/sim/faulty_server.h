// The engine's Server with faults the reference server cannot produce by itself: an answer lost
// after the server committed the request, and the device killed just before or after a request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crash_points.h"
#include "syncengine/server.h"

namespace tarnwell::sim {

class FaultyServer : public syncengine::Server {
 public:
  // The `lose_answer_at`-th request (counting from 0) is carried out but its answer is lost;
  // negative: none.
  FaultyServer(syncengine::Server& inner, int64_t lose_answer_at)
      : inner_(inner), lose_answer_at_(lose_answer_at) {}

  base::Status Acknowledge(const base::Context& ctx, int64_t sequence,
                           const std::string& snapshot_id) override {
    return pass([&] { return inner_.Acknowledge(ctx, sequence, snapshot_id); });
  }
  base::Result<remote::ChangePage> Changes(const base::Context& ctx,
                                           const std::string& cursor) override {
    return pass([&] { return inner_.Changes(ctx, cursor); });
  }
  base::Result<remote::Snapshot> CreateSnapshot(const base::Context& ctx,
                                                const std::string& key) override {
    return pass([&] { return inner_.CreateSnapshot(ctx, key); });
  }
  base::Result<std::string> Download(const base::Context& ctx, const std::string& node_id,
                                     const std::string& local_path,
                                     const syncengine::DownloadPlaceFn& before_place) override {
    // A download's answer is the file itself: once it is in place the client has it, so there
    // is no answer left to lose (a connection cut mid-download is its own fault).
    return pass([&] { return inner_.Download(ctx, node_id, local_path, before_place); }, false);
  }
  base::Result<remote::Node> GetNode(const base::Context& ctx,
                                     const std::string& node_id) override {
    return pass([&] { return inner_.GetNode(ctx, node_id); });
  }
  base::Result<remote::Page<remote::SyncNode>> SnapshotNodes(const base::Context& ctx,
                                                             const std::string& snapshot_id,
                                                             const std::string& cursor) override {
    return pass([&] { return inner_.SnapshotNodes(ctx, snapshot_id, cursor); });
  }
  base::Result<std::vector<remote::SyncOperationResult>> SubmitOperations(
      const base::Context& ctx, const std::vector<std::string>& operations) override {
    return pass([&] { return inner_.SubmitOperations(ctx, operations); });
  }
  base::Result<remote::UploadSession> GetUpload(const base::Context& ctx,
                                                const std::string& session_id) override {
    return pass([&] { return inner_.GetUpload(ctx, session_id); });
  }
  base::Result<remote::UploadSession> UploadFile(
      const base::Context& ctx, const syncengine::UploadRequest& request) override {
    return pass([&] { return inner_.UploadFile(ctx, request); });
  }

  int64_t answers_lost() const { return answers_lost_; }

 private:
  template <typename Call>
  auto pass(Call call, bool answer_can_be_lost = true) -> decltype(call()) {
    CrashPoint(PointKind::kRequest, false);
    auto result = call();
    CrashPoint(PointKind::kRequest, true);
    if (requests_++ == lose_answer_at_ && answer_can_be_lost) {
      ++answers_lost_;
      return base::Fail("connection reset before the answer arrived");
    }
    return result;
  }

  syncengine::Server& inner_;
  int64_t lose_answer_at_;
  int64_t requests_ = 0;
  int64_t answers_lost_ = 0;
};

}  // namespace tarnwell::sim
