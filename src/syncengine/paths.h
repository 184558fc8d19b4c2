// The rules at the border between server names and a local directory tree: which names may exist
// locally (Windows rules on every platform, so a tree stays valid on every device), relative sync
// paths, their comparison key, and safe absolute paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::syncengine {

// Longest local name and longest relative sync path, in UTF-16 code units.
inline constexpr size_t kMaxNameUnits = 255;
inline constexpr size_t kMaxRelativePathUnits = 240;

// Whether a single name may exist locally.
base::Status ValidName(std::string_view name);

// The relative path of a node from its parent's relative path and its name.
base::Result<std::string> Join(std::string_view parent, std::string_view name);

// Whether a relative path is within kMaxRelativePathUnits, the limit Join applies.
bool withinPathLimit(std::string_view relative_path);

// The comparison form of a relative path: NFC, then full default case folding (no Turkic
// mappings), not normalised again. Text that is not UTF-8 is its own key.
std::string Key(std::string_view path);

// Where a relative path lives below the root; refuses anything that is not a clean relative
// path of valid names, so the result can never leave the root lexically.
base::Result<std::string> Absolute(std::string_view root, std::string_view relative_path);

// Names the scan, the watcher and the scope preview skip.
bool IgnoreLocal(std::string_view name);

// Checks, without following links, that the root and every ancestor of the target are real
// directories. The target itself is not examined.
base::Status SafeParents(std::string_view root, std::string_view relative_path);

// Everything before the last "/"; empty for a single component.
std::string parentPath(std::string_view relative_path);
// Everything after the last "/"; the whole path for a single component.
std::string_view lastName(std::string_view relative_path);

// Lexical cleaning of a "/" path: empty and "." components dropped, ".." resolved against the
// component before it, no trailing "/"; "." for an empty result.
std::string cleanPath(std::string_view path);

}  // namespace tarnwell::syncengine
