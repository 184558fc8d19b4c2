/*
 * Finds the user's configuration directory from the environment, then the password database; a
 * relative $XDG_CONFIG_HOME is ignored, an empty $HOME counts as unset, and the directory is not
 * created or checked.
 */
#include "platform/config_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tarnwell::platform {

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  std::string home_dir = home != nullptr ? home : "";
  if (home_dir.empty()) {
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) home_dir = pw->pw_dir;
  }
  if (home_dir.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home_dir + "/.config";
}

}  // namespace tarnwell::platform
