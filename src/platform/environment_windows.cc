#include <cstdlib>

#include "platform/environment.h"
#include "platform/support_windows.h"

namespace tarnwell::platform {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  auto wide = windows::Wide(name);
  if (!wide) return std::nullopt;  // no variable has a name that is not text
  const wchar_t* value = _wgetenv(wide->c_str());
  if (value == nullptr) return std::nullopt;
  return windows::Utf8(value);
}

}  // namespace tarnwell::platform
