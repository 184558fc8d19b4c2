/*
 * Makes named pipes and sets file times through POSIX and the standard library; paths pass through
 * unchanged, and a failure comes back as false or as the error's text.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "support/special_files.h"

namespace tarnwell::testing {

bool MakePipe(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

std::string ExactPath(const std::string& path) { return path; }

std::string SetModifiedAgo(const std::string& path, int seconds_ago) {
  std::error_code ec;
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago), ec);
  return ec ? ec.message() : std::string();
}

}  // namespace tarnwell::testing
