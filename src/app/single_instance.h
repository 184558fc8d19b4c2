// One running copy per configuration folder. The first start owns the folder for its whole
// life; a later start asks the owner to show its window and leaves before it reads or writes
// anything there.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/instance_lock.h"

namespace tarnwell::app {

// The owner's lock file and the socket a later start asks through, inside the folder.
std::string InstanceLockPath(const std::string& folder);
std::string ActivationSocketPath(const std::string& folder);

// Takes the folder for this start, or hands over to the copy that owns it. Gives the lock to
// hold for the life of the process when this start is the owner, or nullopt once the owner has
// shown its window (`startup_id`, from the launcher, goes with the request). While the owner is
// still opening or closing its window it keeps trying for `patience`, then fails saying that
// another copy runs and did not answer.
base::Result<std::optional<platform::InstanceLock>> ClaimConfigFolder(
    const std::string& folder, const std::string& startup_id,
    std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace tarnwell::app
