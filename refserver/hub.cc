/*
 * Hands each user's notes to waiting streams and keeps the latest ones for replay. Publish numbers
 * a note, stores it and wakes the waiters. A stream first calls ResumeAfter, sends the replay,
 * then passes its last position to Wait repeatedly. One mutex guards the buffers and the stop
 * flag.
 */
#include "hub.h"

namespace tarnwell::refserver {

Hub::Hub() {
  // Identifiers keep growing across restarts, so an identifier from an earlier run is never
  // mistaken for a current one.
  base_id_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  next_id_ = base_id_;
}

void Hub::Publish(const std::string& user_id, const std::string& event, const std::string& data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& user = users_[user_id];
    user.notes.push_back(Note{next_id_++, event, data});
    // The 257th note pushes out the oldest, whose id is remembered so ResumeAfter can detect a
    // gap.
    while (user.notes.size() > kKeep) {
      user.trimmed_through = user.notes.front().id;
      user.notes.pop_front();
    }
  }
  cv_.notify_all();
}

Hub::Resume Hub::ResumeAfter(const std::string& user_id, const std::string& last_id) {
  Resume out;
  std::lock_guard<std::mutex> lock(mu_);
  auto& user = users_[user_id];
  out.position = user.notes.empty() ? next_id_ - 1 : user.notes.back().id;
  if (last_id.empty()) return out;
  int64_t id = 0;
  bool valid = last_id.size() <= 18;
  for (char c : last_id) {
    valid = valid && c >= '0' && c <= '9';
    if (valid) id = id * 10 + (c - '0');
  }
  // An id equal to trimmed_through is accepted, since that note was already received: with 300
  // trimmed, 300 resumes and 299 must catch up.
  if (!valid || id < base_id_ - 1 || id >= next_id_ || id < user.trimmed_through) {
    out.catch_up = true;
    return out;
  }
  for (const auto& note : user.notes) {
    if (note.id > id) out.replay.push_back(note);
  }
  return out;
}

std::vector<Note> Hub::Wait(const std::string& user_id, int64_t after,
                            std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  // Must run with mu_ held, which wait_for ensures when it evaluates the condition.
  auto pending = [&] {
    std::vector<Note> out;
    for (const auto& note : users_[user_id].notes) {
      if (note.id > after) out.push_back(note);
    }
    return out;
  };
  std::vector<Note> out = pending();
  if (out.empty() && !stopping_) {
    cv_.wait_for(lock, wait, [&] { return stopping_ || !pending().empty(); });
    out = pending();
  }
  return out;
}

void Hub::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool Hub::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

}  // namespace tarnwell::refserver
