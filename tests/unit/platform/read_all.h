// The whole content of an open file, read in small pieces so that reads at an offset are used.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace tarnwell::platform {

inline std::string ReadAll(const File& file) {
  std::string content;
  char buffer[3];
  for (int64_t offset = 0;;) {
    auto n = file.ReadAt(offset, buffer, sizeof buffer);
    if (!n || *n == 0) return content;
    content.append(buffer, *n);
    offset += static_cast<int64_t>(*n);
  }
}

}  // namespace tarnwell::platform
