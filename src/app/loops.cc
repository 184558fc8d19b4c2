// The background loops: the sync loop, the notification loop and the file-system watcher task.
#include "app/app.h"
#include "localdb/store.h"
#include "remote/client.h"
#include "syncengine/watcher.h"

namespace tarnwell::app {

namespace {

constexpr auto kSyncInterval = std::chrono::seconds(60);
// A fixed pause while no access is available; unlike the stream delay it does not grow.
constexpr auto kSignedOutRetry = std::chrono::seconds(5);
constexpr auto kMaxStreamRetry = std::chrono::seconds(30);

// True when the whole duration passed, false when the context ended first.
bool sleepContext(const base::Context& ctx, base::Clock::duration duration) {
  // Nobody else can post this local signal, so the wait ends only by timeout or through the
  // context.
  base::WakeSignal never;
  auto slept = never.Wait(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(duration));
  return slept.has_value() && !ctx.Done();
}

}  // namespace

// ctx_ must be set first, as startup() does. Each thread captures its own copy of the context.
void App::startLoops() {
  base::Context ctx = ctx_;
  syncLoopThread_ = std::jthread([this, ctx] { syncLoop(ctx); });
  notificationLoopThread_ = std::jthread([this, ctx] { notificationLoop(ctx); });
}

void App::syncLoop(const base::Context& ctx) {
  {
    // Resumes watching the saved root before the first cycle, holding syncMu_ for the store and
    // the watcher change.
    std::lock_guard sync(syncMu_);
    if (store_) {
      if (auto root = activeSyncRoot(ctx); root) restartWatchLocked(*root);
    }
  }
  // Ticks stay on a fixed 60-second grid. If one is due at 60 s and the cycle ends at 190 s,
  // advance_tick steps through 120 and 180 to 240, and one cycle runs.
  auto next_tick = base::Clock::now() + kSyncInterval;
  auto advance_tick = [&next_tick] {
    auto now = base::Clock::now();
    while (next_tick <= now) next_tick += kSyncInterval;
  };
  while (!ctx.Done()) {
    if (base::Clock::now() >= next_tick) {
      advance_tick();  // a tick fell due during the last cycle; several collapse into one
    } else {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick -
                                                                        base::Clock::now());
      // The cast drops fractions of a millisecond, so the extra one keeps the timeout from ending
      // just before the tick.
      auto woke = syncTrigger_.Wait(ctx, wait + std::chrono::milliseconds(1));
      if (!woke) return;
      // False means the wait timed out. A posted wake leaves next_tick alone, so extra cycles do
      // not shift the grid.
      if (!*woke) advance_tick();
    }
    if (auto done = SyncNow(); !done) {
      logger_->Warn("background sync cycle failed", {{"error", done.error()}});
    }
  }
}

void App::notificationLoop(const base::Context& ctx) {
  auto delay = std::chrono::seconds(1);
  // Lives outside the loop, so a reconnect passes on the last ID seen; hints without an ID leave
  // it unchanged.
  std::string last_event_id;
  while (!ctx.Done()) {
    auto client = ensureAccess(ctx);
    if (!client) {
      if (!sleepContext(ctx, kSignedOutRetry)) return;
      continue;
    }
    auto streamed = (*client)->WatchNotifications(
        ctx, last_event_id, [this, &last_event_id](const remote::StreamHint& hint) {
          if (!hint.ID.empty()) last_event_id = hint.ID;
          if (hint.Event == "sync" || hint.Event == "device") syncTrigger_.Post();
        });
    if (ctx.Done()) return;
    if (!streamed) {
      logger_->Warn("notification stream interrupted", {{"error", streamed.error()}});
    } else {
      delay = std::chrono::seconds(1);
    }
    if (!sleepContext(ctx, delay)) return;
    // Repeated failures wait 1, 2, 4, 8, 16, then 30 seconds. A stream that ended without error
    // resets the delay to 1 first.
    delay = std::min<std::chrono::seconds>(delay * 2, kMaxStreamRetry);
  }
}

// The mutex is released before the join, so shutdown() can take it to cancel without waiting for
// the thread.
void App::stopWatchLocked() {
  {
    std::lock_guard lock(watchCancelMu_);
    if (watchCancel_) watchCancel_->Cancel();
    watchCancel_.reset();
  }
  watchThread_ = {};  // joins the stopped task
}

void App::restartWatchLocked(const std::string& local_root) {
  stopWatchLocked();
  // An empty root therefore just stops the watcher, as does a call before startup().
  if (local_root.empty() || !loopScope_) return;
  auto scope = std::make_unique<base::CancelScope>(ctx_);
  base::Context watch_ctx = scope->Get();
  {
    std::lock_guard lock(watchCancelMu_);
    watchCancel_ = std::move(scope);
  }
  // local_root is captured by value because the thread outlives the caller's string.
  watchThread_ = std::jthread([this, watch_ctx, local_root] {
    if (auto watched = syncengine::Watch(watch_ctx, local_root, syncTrigger_); !watched) {
      logger_->Warn("filesystem watcher stopped", {{"error", watched.error()}});
      // Wakes syncLoop, since changes are no longer being reported by this watcher.
      syncTrigger_.Post();
    }
  });
}

}  // namespace tarnwell::app
