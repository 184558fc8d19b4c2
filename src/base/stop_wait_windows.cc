/*
 * Waits in slices of at most 100 ms, testing ready first, so a condition already met wins over a
 * stop or passed deadline.
 */
#include <algorithm>
#include <chrono>

#include "base/stop_wait.h"

namespace tarnwell::base {

namespace {
constexpr auto kTokenPoll = std::chrono::milliseconds(100);
}  // namespace

bool WaitUntilReady(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    const Context& ctx, std::optional<Clock::time_point> deadline,
                    const std::function<bool()>& ready) {
  while (!ready()) {
    if (ctx.Token().stop_requested() || !ctx.Err()) return false;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    auto until = now + kTokenPoll;
    // With 30 ms left, the slice shrinks from 100 ms to 30.
    if (deadline) until = std::min(until, *deadline);
    cv.wait_until(lock, until);
  }
  return true;
}

}  // namespace tarnwell::base
