// Fans events out to every open event stream of the test host.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarnwell::testhost {

class EventHub {
 public:
  class Subscription;

  // The server-sent-events frame of one event: data {"event": ..., "args": [...]}.
  static base::Result<std::string> Frame(const std::string& event, const nlohmann::json& args);

  // Queues the event for every open stream; returns how many there are.
  size_t Publish(const std::string& event, const nlohmann::json& args);
  std::shared_ptr<Subscription> Subscribe();
  size_t Subscribers();
  // Ends every stream (the host is stopping).
  void CloseAll();

  class Subscription {
   public:
    // The next frame; nullopt after `wait` without one, or once closed (see Closed()).
    std::optional<std::string> Next(std::chrono::milliseconds wait);
    bool Closed();

   private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;  // guarded by mu_
    bool closed_ = false;             // guarded by mu_
  };

 private:
  std::mutex mu_;
  std::list<std::weak_ptr<Subscription>> subscribers_;  // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
};

}  // namespace tarnwell::testhost
