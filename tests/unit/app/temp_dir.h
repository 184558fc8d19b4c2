// A temporary folder removed with everything in it at the end of a test, and whole-file reads
// and writes; paths are UTF-8 on every system.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_folder.h"

namespace tarnwell::testing {

class TempDir : public TempFolder {
 public:
  TempDir() : TempFolder("tarnwell-test") {}
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tarnwell::testing
