// desktop.log: one rotation per start above 5 MiB, then JSON lines from INFO.
#include <cstdio>

#include "app/app.h"
#include "platform/files.h"

namespace tarnwell::app {

namespace {
constexpr int64_t kLogRotateAbove = 5 * 1024 * 1024;
}

// Runs after initProfile, which sets configDir_. Failures are only warned about through the logger
// already in place, so the application still starts without a log file.
void App::initLogger() {
  if (configDir_.empty()) return;
  const std::string path = configDir_ + "/desktop.log";
  const std::string previous = path + ".1";
  auto info = platform::LinkInfo(path);
  // A log of exactly 5242880 bytes stays and one byte more rotates it; when LinkInfo fails, as for
  // a missing file, rotation is skipped.
  if (info && info->size > kLogRotateAbove) {
    if (auto removed = platform::RemoveFile(previous);
        !removed && !removed.error().Is(std::errc::no_such_file_or_directory)) {
      logger_->Warn("remove old desktop log", {{"error", removed.error()}});
    }
    if (auto rotated = platform::RenameReplacing(path, previous); !rotated) {
      logger_->Warn("rotate desktop log", {{"error", rotated.error()}});
    }
  }
  auto file = platform::OpenAppendStream(path);
  if (!file) {
    logger_->Warn("open desktop log", {{"error", file.error()}});
    return;
  }
  logFile_ = *file;
  logger_ = base::Logger::JSONLines(*file, base::LogLevel::kInfo, /*owns_file=*/true);
}

}  // namespace tarnwell::app
