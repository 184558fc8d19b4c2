// A folder of its own for one test, removed with everything in it when the test ends; its path
// is UTF-8 (the platform layer's form) on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/uuid.h"

namespace tarnwell::testing {

// UTF-8 text as a path, never through the system's narrow code page.
inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix)
      : path_(Utf8Of(std::filesystem::temp_directory_path() /
                     Utf8Path(std::string(prefix) + "-" + base::NewUUID()))) {
    std::filesystem::create_directory(Utf8Path(path_));
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Utf8Path(path_), ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path fs() const { return Utf8Path(path_); }

 private:
  std::string path_;
};

// Makes a symbolic link and tells whether one is there: some systems report success and make
// nothing (Wine), or need a privilege for it (Windows without developer mode).
inline bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool folder) {
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec && std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
}

}  // namespace tarnwell::testing
