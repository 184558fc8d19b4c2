// A transfer waits in curl_multi_poll; its context's cancellation must end that wait soon.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <stop_token>

namespace tarnwell::remote {

// Wakes the multi handle's wait when the token is stopped, or, where a stop callback is not
// safe to use, leaves that to waits bounded by MaxWaitMs. Lives no longer than the multi handle.
class StopWake {
 public:
  StopWake(std::stop_token token, CURLM* multi);
  ~StopWake();
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  // The longest one wait may last before the transfer looks at its context again.
  static int MaxWaitMs();

 private:
  struct Callback;
  std::unique_ptr<Callback> callback_;
};

}  // namespace tarnwell::remote
