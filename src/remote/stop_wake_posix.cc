/*
 * Turns a stop request into curl_multi_wakeup, which may be called from another thread.
 */
#include <climits>
#include <functional>

#include "remote/stop_wake.h"

namespace tarnwell::remote {

struct StopWake::Callback {
  std::stop_callback<std::function<void()>> wake;
};

StopWake::StopWake(std::stop_token token, CURLM* multi)
    : callback_(new Callback{std::stop_callback<std::function<void()>>(
          std::move(token), std::function<void()>([multi] { curl_multi_wakeup(multi); }))}) {}

// Destroying the stop_callback waits out a call running on another thread, so multi must outlive
// this.
StopWake::~StopWake() = default;

// The callback ends the wait at once.
int StopWake::MaxWaitMs() { return INT_MAX; }

}  // namespace tarnwell::remote
