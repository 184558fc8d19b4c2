/*
 * A flag under a mutex carries at most one wake-up from Post to whichever of Wait or TryTake
 * clears it first, so two posts before a take count as one.
 */
#include "base/wake_signal.h"

#include "base/stop_wait.h"

namespace tarnwell::base {

bool WakeSignal::Post() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool WakeSignal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

Result<bool> WakeSignal::Wait(const Context& ctx, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The earlier limit wins: a 500 ms timeout under a context with 200 ms left waits 200 ms.
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.Token();
  bool woke = WaitUntilReady(cv_, lock, ctx, deadline, [this] { return pending_; });
  if (woke) {
    pending_ = false;
    return true;
  }
  if (token.stop_requested()) return Fail(ErrCancelled);
  TW_TRY(ctx.Err());
  return false;
}

}  // namespace tarnwell::base
