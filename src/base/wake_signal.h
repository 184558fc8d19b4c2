// A capacity-one wake-up: posts never block and merge while one is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tarnwell::base {

class WakeSignal {
 public:
  // Returns false when a wake-up was already pending (the post is dropped).
  bool Post();
  // Waits for a pending wake-up and takes it. Returns true when woken, false on timeout;
  // ErrCancelled when the context is stopped first.
  Result<bool> Wait(const Context& ctx, std::chrono::milliseconds timeout);
  // Takes a pending wake-up without waiting.
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace tarnwell::base
