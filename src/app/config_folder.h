// Where the configuration folder is, and making it; used at start-up before anything else
// reads or writes there.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tarnwell::app {

// The "Tarnwell" folder inside `user_config_dir`, or inside the user's configuration directory
// when that is unset.
base::Result<std::string> FindConfigFolder(const std::optional<std::string>& user_config_dir);

// Creates the folder and its missing parents, owner-only.
base::Status MakeConfigFolder(const std::string& folder);

}  // namespace tarnwell::app
