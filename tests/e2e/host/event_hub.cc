/*
 * Encodes each published event once and queues the text for every live subscription, whose reader
 * takes it out with Next. The hub holds weak pointers only, so a stream ends its subscription by
 * dropping its shared pointer, and expired entries are swept by Publish and Subscribers. Where
 * both locks are needed, the hub's is taken before the subscription's. CloseAll is final: later
 * subscriptions start out closed.
 */
#include "event_hub.h"

#include <fmt/format.h>

namespace tarnwell::testhost {

using nlohmann::json;

base::Result<std::string> EventHub::Frame(const std::string& event, const json& args) {
  try {
    // A single value is wrapped, so 5 is sent as [5], while [1,2] stays as it is.
    json data{{"event", event}, {"args", args.is_array() ? args : json::array({args})}};
    // One line: a frame's data must not hold a bare line end.
    return fmt::format("data: {}\n\n", data.dump());
  } catch (const json::exception& e) {
    // dump throws when a string is not valid UTF-8.
    return base::Fail(fmt::format("encode event {}: {}", event, e.what()));
  }
}

size_t EventHub::Publish(const std::string& event, const json& args) {
  auto frame = Frame(event, args);
  if (!frame) {
    std::fprintf(stderr, "testhost: event dropped: %s\n", frame.error().Text().c_str());
    return 0;
  }
  std::lock_guard lock(mu_);
  size_t delivered = 0;
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    auto subscriber = it->lock();
    if (subscriber == nullptr) {
      it = subscribers_.erase(it);
      continue;
    }
    {
      std::lock_guard sub_lock(subscriber->mu_);
      subscriber->frames_.push_back(*frame);
    }
    // Notified after the subscription's lock is released, so the woken reader does not block on
    // it.
    subscriber->cv_.notify_all();
    ++delivered;
    ++it;
  }
  return delivered;
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mu_);
  if (closed_) {
    subscription->closed_ = true;
  } else {
    subscribers_.push_back(subscription);
  }
  return subscription;
}

size_t EventHub::Subscribers() {
  std::lock_guard lock(mu_);
  subscribers_.remove_if([](const auto& weak) { return weak.expired(); });
  return subscribers_.size();
}

void EventHub::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& weak : subscribers_) {
    if (auto subscriber = weak.lock()) {
      {
        std::lock_guard sub_lock(subscriber->mu_);
        subscriber->closed_ = true;
      }
      subscriber->cv_.notify_all();
    }
  }
  subscribers_.clear();
}

std::optional<std::string> EventHub::Subscription::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); });
  // Closing wins over queued frames: whatever is still queued is not delivered.
  if (closed_ || frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool EventHub::Subscription::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tarnwell::testhost
