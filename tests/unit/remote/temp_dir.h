// A temporary directory removed with its content at the end of a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwell::remote::testing {

// Creates a uniquely named directory on construction and deletes the whole tree on destruction, so
// files last only as long as the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwell-remote-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, which is why the pattern is a writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code the removal does not throw on file system errors, which would end the
    // program inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned.
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }
  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tarnwell::remote::testing
