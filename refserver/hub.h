// Per-user notifications for the event stream, with a short replay buffer for Last-Event-ID.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwell::refserver {

struct Note {
  int64_t id = 0;
  std::string event;  // "sync" or "device"
  std::string data;   // one line of JSON
};

class Hub {
 public:
  Hub();
  void Publish(const std::string& user_id, const std::string& event, const std::string& data);
  // What a stream resuming after `last_id` must send first; `catch_up` is set when the
  // identifier is unknown (older than the buffer, from an earlier run, or malformed).
  struct Resume {
    std::vector<Note> replay;
    bool catch_up = false;
    int64_t position = 0;
  };
  Resume ResumeAfter(const std::string& user_id, const std::string& last_id);
  // Notes after `after`, waiting up to `wait` for the first one.
  std::vector<Note> Wait(const std::string& user_id, int64_t after, std::chrono::milliseconds wait);
  int64_t NextId() { return next_id_++; }
  void Shutdown();
  bool stopping() const;

 private:
  struct UserNotes {
    std::deque<Note> notes;
    int64_t trimmed_through = 0;
  };
  static constexpr size_t kKeep = 256;

  int64_t base_id_;
  std::atomic<int64_t> next_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, UserNotes> users_;  // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
};

}  // namespace tarnwell::refserver
