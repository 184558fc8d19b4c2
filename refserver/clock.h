// The server's clock: wall time plus an offset that test controls can move.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnwell::refserver {

class Clock {
 public:
  int64_t NowMs() const {
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return wall + offset_ms_.load();
  }
  void Advance(int64_t ms) { offset_ms_ += ms; }
  void SetNow(int64_t ms) { offset_ms_ = ms - (NowMs() - offset_ms_.load()); }

 private:
  std::atomic<int64_t> offset_ms_{0};
};

}  // namespace tarnwell::refserver
