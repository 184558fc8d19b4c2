// The status record the page polls, and the sync progress message.
#include "app/app.h"
#include "localdb/store.h"

namespace tarnwell::app {

// ensureAccess runs before the lock because it takes authMu_ itself. Its failure is reported only
// when startup failed; being signed out or unable to refresh still yields a status, with LoggedIn
// telling the difference.
base::Result<AppStatus> App::Status() {
  auto access = ensureAccess(ctx_);
  if (!access && startupErr_) return std::unexpected(safe(access.error()));
  std::lock_guard auth(authMu_);
  return statusLocked();
}

base::Result<AppStatus> App::statusLocked() {
  AppStatus status;
  status.Server = config_.Server;
  status.UserID = config_.UserID;
  status.DeviceID = config_.DeviceID;
  status.UserRole = config_.UserRole;
  // No margin is applied: a token with 30 seconds left still counts as logged in, although
  // ensureAccess would refresh it.
  status.LoggedIn = client_ != nullptr && expiresAt_ > base::Now();
  if (store_) {
    auto fail = [this](const base::Error& e) -> base::Result<AppStatus> {
      return std::unexpected(safe(e));
    };
    auto state = store_->State(ctx_);
    if (!state) return fail(state.error());
    auto root = store_->Setting(ctx_, "sync_root");
    if (!root) return fail(root.error());
    auto remote_id = store_->Setting(ctx_, "sync_remote_root_id");
    if (!remote_id) return fail(remote_id.error());
    auto remote_name = store_->Setting(ctx_, "sync_remote_root_name");
    if (!remote_name) return fail(remote_name.error());
    auto warning = store_->Setting(ctx_, "sync_warning");
    if (!warning) return fail(warning.error());
    auto attention = store_->AttentionCount(ctx_);
    if (!attention) return fail(attention.error());
    auto counts = store_->QueueCounts(ctx_);
    if (!counts) return fail(counts.error());
    status.Sync = *state;
    status.SyncRoot = *root;
    status.RemoteSyncRootID = *remote_id;
    status.RemoteSyncRootName = *remote_name;
    // The two flags exclude each other by version. A root at version 1 is a pending legacy sync;
    // at version 2 it is configured once the cloud directory id is there too.
    status.SyncConfigured = config_.ScopeVersion > 1 && !root->empty() && !remote_id->empty();
    status.LegacySyncPending = config_.ScopeVersion <= 1 && !root->empty();
    status.Warning = *warning;
    status.AttentionCount = *attention;
    status.PendingOperations = counts->operations;
    status.PendingTransfers = counts->transfers;
  }
  // The progress fields have a lock of their own, so polling does not wait for syncMu_, which a
  // cycle holds while it runs.
  std::shared_lock progress(syncStatusMu_);
  status.SyncRunning = syncRequests_ > 0;
  status.SyncMessage = syncMessage_;
  return status;
}

void App::beginSyncRequest() {
  std::unique_lock progress(syncStatusMu_);
  // Only the first request sets the text; a second one, taking the count from 1 to 2, must not
  // overwrite the message of the running cycle.
  if (syncRequests_++ == 0) syncMessage_ = "已请求同步，正在等待当前任务";
}

void App::markSyncRunning() {
  std::unique_lock progress(syncStatusMu_);
  syncMessage_ = "正在扫描本地目录并同步所选云端目录";
}

// Pairs with beginSyncRequest. With two requests, the first to finish takes the count from 2 to 1
// and shows the waiting text; the second takes it to 0 and shows its own result.
void App::finishSyncRequest(const base::Status& result) {
  std::unique_lock progress(syncStatusMu_);
  --syncRequests_;
  if (syncRequests_ > 0) {
    syncMessage_ = "当前任务结束，正在等待下一次同步";
  } else {
    syncMessage_ = result ? "同步完成" : "同步失败，任务会自动重试";
  }
}

}  // namespace tarnwell::app
