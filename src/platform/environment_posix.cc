/*
 * Copies the value out of getenv's storage, which a later setenv or putenv may change.
 */
#include <cstdlib>

#include "platform/environment.h"

namespace tarnwell::platform {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tarnwell::platform
