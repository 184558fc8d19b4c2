#include "shell/call_runner.h"

namespace tarnwell::shell {

void CallRunner::Start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  reapFinishedLocked();
  workers_.push_back(Worker{done, std::jthread([work = std::move(work), done] {
                              work();
                              done->store(true);
                            })});
}

void CallRunner::JoinAll() {
  // Joined outside the lock, in rounds: a finishing call may have started another one.
  while (true) {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      if (workers_.empty()) return;
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
  }
}

size_t CallRunner::Running() {
  std::lock_guard lock(mu_);
  reapFinishedLocked();
  return workers_.size();
}

void CallRunner::reapFinishedLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();  // the thread is past its work; this returns at once
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tarnwell::shell
