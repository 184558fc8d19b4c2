// Runs each bridge call on a thread of its own, so calls that block (dialogs, uploads) neither
// hold up the window nor each other. Every thread is joined, never detached.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwell::shell {

class CallRunner {
 public:
  CallRunner() = default;
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;
  ~CallRunner() { JoinAll(); }

  void Start(std::function<void()> work);
  // Waits until every started call has returned.
  void JoinAll();
  // Calls started and not yet joined (finished ones are joined lazily).
  size_t Running();

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  void reapFinishedLocked();

  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

}  // namespace tarnwell::shell
