/*
 * Leaves the waiting to the condition variable's predicate overloads, which recheck ready after
 * each wake and return its final value.
 */
#include "base/stop_wait.h"

namespace tarnwell::base {

bool WaitUntilReady(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    const Context& ctx, std::optional<Clock::time_point> deadline,
                    const std::function<bool()>& ready) {
  const std::stop_token& token = ctx.Token();
  if (deadline) return cv.wait_until(lock, token, *deadline, ready);
  return cv.wait(lock, token, ready);
}

}  // namespace tarnwell::base
