// config.json: reading at start-up and the atomic save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/app.h"

namespace tarnwell::app {

// The new content goes to a temporary file in the same folder and is then renamed over
// config.json, so a failure at any step before the rename leaves the old file as it was.
base::Status App::saveConfig() {
  std::string json = EncodeSavedConfig(config_);
  // The X's are replaced in place, so temp holds the real name afterwards; the 4 passed below is
  // the length of ".tmp".
  std::string temp = configDir_ + "/config-XXXXXX.tmp";
  int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::FailErrno("create desktop configuration temp file");
  // Whatever happens below, the temporary name must not outlive this call.
  struct RemoveTemp {
    // A reference, so temp must be declared first and stay unchanged. After a successful rename
    // the unlink finds nothing and its result is ignored.
    const std::string& path;
    ~RemoveTemp() { ::unlink(path.c_str()); }
  } remove_temp{temp};

  if (::fchmod(fd, 0600) != 0) {
    // Taken before close(), which may overwrite errno.
    auto err = base::FailErrno("secure desktop configuration");
    ::close(fd);
    return err;
  }
  size_t written = 0;
  while (written < json.size()) {
    ssize_t n = ::write(fd, json.data() + written, json.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = base::FailErrno("write desktop configuration");
      ::close(fd);
      return err;
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that config.json does not come to name data still unwritten.
  if (::fsync(fd) != 0) {
    auto err = base::FailErrno("sync desktop configuration");
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return base::FailErrno("close desktop configuration");
  std::string target = configDir_ + "/config.json";
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return base::FailErrno("replace desktop configuration");
  }
  return base::Ok();
}

}  // namespace tarnwell::app
