/*
 * Builds the configuration folder's path by appending a fixed name to an override or to the
 * platform's directory, and creates that folder in a separate call.
 */
#include "app/config_folder.h"

#include "platform/config_dir.h"
#include "platform/files.h"

namespace tarnwell::app {

base::Result<std::string> FindConfigFolder(const std::optional<std::string>& user_config_dir) {
  if (user_config_dir) return *user_config_dir + "/Tarnwell";
  auto dir = platform::UserConfigDir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/Tarnwell";
}

base::Status MakeConfigFolder(const std::string& folder) {
  return platform::MakePrivateDirectories(folder);
}

}  // namespace tarnwell::app
