/*
 * Picks the path of the configuration folder and creates it one level at a time. Finding touches
 * no folder itself, so a caller passes the result on to the creating step before using any file
 * inside.
 */
#include "app/config_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/config_dir.h"

namespace tarnwell::app {

base::Result<std::string> FindConfigFolder(const std::optional<std::string>& user_config_dir) {
  if (user_config_dir) return *user_config_dir + "/Tarnwell";
  auto dir = platform::UserConfigDir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/Tarnwell";
}

base::Status MakeConfigFolder(const std::string& folder) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(folder)) {
    built /= part;
    if (built.empty() || built == built.root_path()) continue;
    // EEXIST also comes back for a plain file of that name, which is why the finished path is
    // checked with stat() below.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return base::FailErrno("mkdir");
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return base::FailErrno("stat");
  if (!S_ISDIR(st.st_mode)) return base::Fail(folder + " is not a directory");
  return base::Ok();
}

}  // namespace tarnwell::app
