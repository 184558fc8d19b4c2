// A temporary folder removed with everything in it at the end of a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwell::testing {

// Gives a test its own uniquely named folder, with helpers that read and write whole files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A missing file reads as an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tarnwell::testing
