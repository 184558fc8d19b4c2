// desktop.log: one rotation per start above 5 MiB, then JSON lines from INFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/app.h"

namespace tarnwell::app {

namespace {
// 5,242,880 bytes. The comparison is strict, so a log of exactly this size is kept.
constexpr off_t kLogRotateAbove = 5 * 1024 * 1024;
}

// Must run after initProfile(), which sets configDir_. Each early return leaves logger_ as it was,
// so a log problem does not stop the start.
void App::initLogger() {
  if (configDir_.empty()) return;
  const std::string path = configDir_ + "/desktop.log";
  const std::string previous = path + ".1";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRotateAbove) {
    // ENOENT is the normal case at the first rotation.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
      logger_->Warn("remove old desktop log", {{"error", base::Error::FromErrno(errno)}});
    }
    if (::rename(path.c_str(), previous.c_str()) != 0) {
      logger_->Warn("rotate desktop log", {{"error", base::Error::FromErrno(errno)}});
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger_->Warn("open desktop log", {{"error", base::Error::FromErrno(errno)}});
    return;
  }
  // The mode given to open() applies only to a newly created file; this narrows one that already
  // existed.
  if (::fchmod(fd, 0600) != 0) {
    int saved = errno;
    ::close(fd);
    logger_->Warn("secure desktop log", {{"error", base::Error::FromErrno(saved)}});
    return;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    int saved = errno;
    ::close(fd);
    logger_->Warn("open desktop log", {{"error", base::Error::FromErrno(saved)}});
    return;
  }
  // The new logger owns the stream. logFile_ only tells shutdown() that there is a file to close
  // through the logger.
  logFile_ = file;
  logger_ = base::Logger::JSONLines(file, base::LogLevel::kInfo, /*owns_file=*/true);
}

}  // namespace tarnwell::app
