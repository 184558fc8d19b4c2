// The process's environment, read as UTF-8 on every system.
#pragma once

#include <optional>
#include <string>

namespace tarnwell::platform {

// The variable's value; nullopt when it is not set (an empty value is a value). On Windows the
// system's UTF-16 text, which the narrow getenv would give in the ANSI code page, losing what
// that cannot spell.
std::optional<std::string> EnvironmentVariable(const std::string& name);

}  // namespace tarnwell::platform
