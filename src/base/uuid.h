#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::base {

// A random version 4 UUID in canonical lower-case text.
std::string NewUUID();
// Parses the standard forms (36 characters, braces, "urn:uuid:", 32 hex digits, either case)
// and returns the canonical lower-case text.
std::optional<std::string> ParseUUID(std::string_view text);

}  // namespace tarnwell::base
