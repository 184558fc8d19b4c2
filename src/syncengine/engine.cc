#include "syncengine/engine.h"

#include <sys/stat.h>

#include <cerrno>

#include "localdb/store.h"
#include "syncengine/snapshot.h"

namespace tarnwell::syncengine {

bool IsStopState(const std::string& status) {
  return status == kStatusPaused || status == kStatusClientUpgradeRequired ||
         status == kStatusAttentionRequired || status == kStatusReauthRequired ||
         status == kStatusScopeSelectionRequired;
}

base::Status Engine::validateRoot() const {
  if (Store == nullptr || Server == nullptr || Root.empty() || RemoteRootID.empty()) {
    return base::Fail("sync engine is not configured");
  }
  struct stat st {};
  if (::lstat(Root.c_str(), &st) != 0) return base::FailErrno("stat sync root");
  if (!S_ISDIR(st.st_mode)) return base::Fail("sync root must be a real directory");
  return base::Ok();
}

base::Status Engine::RunOnce(const base::Context& ctx) {
  TW_TRY(validateRoot());
  auto state = Store->State(ctx);
  TW_TRY(state);
  if (IsStopState(state->Status)) return base::Ok();
  if (state->Status == kStatusUninitialized || state->Status == kStatusSnapshotting ||
      state->Status == kStatusRebuildRequired) {
    TW_TRY(snapshot(ctx, *state));
  }
  state = Store->State(ctx);
  TW_TRY(state);
  if (state->Status == kStatusCatchingUp && !state->SnapshotID.empty()) {
    TW_TRY_WRAP(Server->Acknowledge(ctx, state->AcknowledgedSequence, state->SnapshotID),
                "repeat snapshot acknowledgement");
    TW_TRY(Store->CompleteSnapshotAck(ctx));
    // The snapshot is in force: its key must not bring it back for a later rebuild.
    TW_TRY(Store->SetSetting(ctx, kSettingSnapshotKey, ""));
  }
  TW_TRY(applyPending(ctx));
  TW_TRY(changes(ctx));

  auto proceed = prepareScopeWork(ctx);
  TW_TRY(proceed);
  if (!*proceed) return base::Ok();
  TW_TRY_WRAP(scan(ctx), "scan local sync directory");
  TW_TRY(submitOperations(ctx));
  TW_TRY(changes(ctx));

  proceed = prepareScopeWork(ctx);
  TW_TRY(proceed);
  if (!*proceed) return base::Ok();
  TW_TRY_WRAP(scan(ctx), "rescan local sync directory");
  TW_TRY(submitTransfers(ctx));
  return changes(ctx);
}

base::Result<bool> Engine::prepareScopeWork(const base::Context& ctx) {
  auto state = Store->State(ctx);
  TW_TRY(state);
  if (IsStopState(state->Status)) return false;
  if (state->Status == kStatusRebuildRequired) {
    TW_TRY(snapshot(ctx, *state));
  }
  return true;
}

}  // namespace tarnwell::syncengine
