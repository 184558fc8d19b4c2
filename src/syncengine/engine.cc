#include "syncengine/engine.h"

#include <cerrno>

#include "base/timefmt.h"
#include "base/wake_signal.h"
#include "localdb/store.h"
#include "platform/files.h"
#include "syncengine/snapshot.h"

namespace tarnwell::syncengine {
namespace {

// The longest a cycle waits for edited files to hold still: the scan's settle time. A later
// moment (a modification time in the future) is not waited for.
constexpr int64_t kLongestSettleWaitNS = 2'000'000'000;

// Waits until `until_ns` (nanoseconds since the Unix epoch) when that is near; fails only when
// the context ends.
base::Status waitUntilSettled(const base::Context& ctx, int64_t until_ns) {
  const int64_t left = until_ns - base::Now().time_since_epoch().count();
  if (left <= 0 || left > kLongestSettleWaitNS) return base::Ok();
  base::WakeSignal never;  // nothing posts: a cancellable sleep
  auto waited = never.Wait(ctx, std::chrono::milliseconds(left / 1'000'000 + 1));
  if (!waited) return base::Fail(waited.error());
  return base::Ok();
}

}  // namespace

bool IsStopState(const std::string& status) {
  return status == kStatusPaused || status == kStatusClientUpgradeRequired ||
         status == kStatusAttentionRequired || status == kStatusReauthRequired ||
         status == kStatusScopeSelectionRequired;
}

base::Status Engine::validateRoot() const {
  if (Store == nullptr || Server == nullptr || Root.empty() || RemoteRootID.empty()) {
    return base::Fail("sync engine is not configured");
  }
  auto st = platform::LinkInfo(Root);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), "stat sync root"));
  if (st->kind != platform::FileInfo::Kind::kDirectory)
    return base::Fail("sync root must be a real directory");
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
    // The snapshot is in force: its key must not bring it back for a later rebuild, so it goes
    // before the status says online (see installSnapshot).
    TW_TRY(Store->SetSetting(ctx, kSettingSnapshotKey, ""));
    TW_TRY(Store->CompleteSnapshotAck(ctx));
  }
  TW_TRY(applyPending(ctx));
  TW_TRY(changes(ctx));

  unsettledUntilNS = 0;
  auto proceed = prepareScopeWork(ctx);
  TW_TRY(proceed);
  if (!*proceed) return base::Ok();
  TW_TRY_WRAP(scan(ctx), "scan local sync directory");
  TW_TRY(submitOperations(ctx));
  TW_TRY(changes(ctx));

  TW_TRY(waitUntilSettled(ctx, unsettledUntilNS));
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
