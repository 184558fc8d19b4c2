/*
 * Decides whether this start owns a configuration folder or hands over to the copy that does. Each
 * round tries the lock first and, if it is held, asks the owner through the socket. Starting again
 * from the lock lets this start take over when the owner exits between rounds.
 */
#include "app/single_instance.h"

#include <thread>

#include "platform/activation_channel.h"

namespace tarnwell::app {

std::string InstanceLockPath(const std::string& folder) { return folder + "/desktop.lock"; }

std::string ActivationSocketPath(const std::string& folder) { return folder + "/desktop.sock"; }

base::Result<std::optional<platform::InstanceLock>> ClaimConfigFolder(
    const std::string& folder, const std::string& startup_id, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = platform::InstanceLock::TryAcquire(InstanceLockPath(folder));
    if (lock) return std::optional<platform::InstanceLock>(std::move(*lock));
    if (!lock.error().Is(platform::ErrLockHeld)) {
      return base::Fail(base::Error::Wrap(lock.error(), "lock configuration folder"));
    }
    auto asked = platform::RequestActivation(ActivationSocketPath(folder), startup_id);
    if (asked) return std::optional<platform::InstanceLock>();
    // Tested after a full round, so even a patience of zero makes one attempt at both the lock and
    // the request.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(
          base::Error::Wrap(asked.error(), "another copy of tarnwell-desktop is running on " +
                                               folder + " and did not show its window"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarnwell::app
