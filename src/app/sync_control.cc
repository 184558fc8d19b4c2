// One sync cycle on request, and the status changes the user can ask for.
#include "app/app.h"
#include "localdb/store.h"
#include "syncengine/engine.h"
#include "syncengine/remote_server.h"

namespace tarnwell::app {

// The request is counted before waiting for syncMu_, so the page shows it while another cycle
// runs. The work sits in a lambda so that each early return still reaches finishSyncRequest; a
// missed one would leave SyncRunning true.
base::Status App::SyncNow() {
  beginSyncRequest();
  std::lock_guard sync(syncMu_);
  markSyncRunning();
  base::Status result = [&]() -> base::Status {
    auto client = ensureAccess(ctx_);
    if (!client) return std::unexpected(safe(client.error()));
    if (!store_) return std::unexpected(safe(base::Error::New("local sync state is unavailable")));
    auto root = store_->Setting(ctx_, "sync_root");
    if (!root) return std::unexpected(safe(root.error()));
    auto remote_id = store_->Setting(ctx_, "sync_remote_root_id");
    if (!remote_id) return std::unexpected(safe(remote_id.error()));
    // Nothing to sync is a success, and a legacy scope is not run here.
    if (root->empty() || remote_id->empty() || config_.ScopeVersion <= 1) return base::Ok();
    syncengine::RemoteServer server(*client);
    syncengine::Engine engine;
    // A bare pointer: syncMu_, held for the whole cycle, keeps store_ from being replaced under
    // the engine.
    engine.Store = store_.get();
    engine.Server = &server;
    engine.Root = *root;
    engine.RemoteRootID = *remote_id;
    engine.DeviceID = config_.DeviceID;
    if (auto ran = engine.RunOnce(ctx_); !ran) {
      return std::unexpected(safe(base::Error::Wrap(ran.error(), "run desktop sync cycle")));
    }
    return base::Ok();
  }();
  finishSyncRequest(result);
  return result;
}

base::Status App::changeSyncStatus(const std::string& status) {
  std::lock_guard sync(syncMu_);
  if (!store_) return std::unexpected(safe(base::Error::New("local sync state is unavailable")));
  auto state = store_->State(ctx_);
  if (!state) return std::unexpected(safe(state.error()));
  state->Status = status;
  // Without a change cursor there is no position to resume from, so the state becomes
  // uninitialized instead of online. The trigger below tests the requested status, so it is posted
  // in this case too.
  if (status == syncengine::kStatusOnline && state->ChangeCursor.empty()) {
    state->Status = syncengine::kStatusUninitialized;
  }
  if (auto written = store_->SetState(ctx_, *state); !written) {
    return std::unexpected(safe(written.error()));
  }
  if (status != syncengine::kStatusPaused) syncTrigger_.Post();
  return base::Ok();
}

base::Status App::PauseSync() { return changeSyncStatus(syncengine::kStatusPaused); }
base::Status App::ResumeSync() { return changeSyncStatus(syncengine::kStatusOnline); }
base::Status App::RebuildSyncIndex() {
  return changeSyncStatus(syncengine::kStatusRebuildRequired);
}

// Gives an empty string, not an error, when no store is open, the version is below 2, or either
// the local root or the cloud id is missing. Errors come back unfiltered, so a caller that shows
// them must pass them through safe().
base::Result<std::string> App::activeSyncRoot(const base::Context& ctx) {
  if (!store_ || config_.ScopeVersion < 2) return std::string();
  auto root = store_->Setting(ctx, "sync_root");
  if (!root) return std::unexpected(root.error());
  if (root->empty()) return std::string();
  auto remote_id = store_->Setting(ctx, "sync_remote_root_id");
  if (!remote_id) return std::unexpected(remote_id.error());
  if (remote_id->empty()) return std::string();
  return *root;
}

}  // namespace tarnwell::app
