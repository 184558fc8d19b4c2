/*
 * Makes missing folders from the top down, and makes paths absolute without resolving links.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace tarnwell::platform {

namespace fs = std::filesystem;

base::Status MakePrivateDirectories(const std::string& directory) {
  if (directory.empty()) return base::Ok();
  fs::path current;
  for (const fs::path& part : fs::path(directory)) {
    current /= part;
    // Trying mkdir before looking means a folder another process makes meanwhile counts as
    // existing.
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int saved = errno;
    struct stat info {};
    // stat follows links, so a link to a folder passes; a dangling link still fails with EEXIST.
    if (saved == EEXIST && ::stat(current.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      saved = ENOTDIR;
    }
    return base::Fail(base::Error::Wrap(base::Error::FromErrno(saved),
                                        fmt::format("mkdir {}", current.string())));
  }
  return base::Ok();
}

base::Result<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value()));
  // Normalizing keeps a trailing slash: "/a/b/../" becomes "/a/", then "/a"; "/" itself stays.
  std::string cleaned = absolute.lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

}  // namespace tarnwell::platform
