#pragma once

#include <string>

#include "base/error.h"

namespace tarnwell::platform {

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an absolute path,
// else $HOME/.config (the home from the password database when HOME is unset).
base::Result<std::string> UserConfigDir();

}  // namespace tarnwell::platform
