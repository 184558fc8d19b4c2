// The engine's own disk actions over the platform's files: examining an entry without following
// links, and renames that never replace what already sits at the destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/files.h"

namespace tarnwell::syncengine {

using platform::FileInfo;

// The entry at `path`, a link not followed; nullopt when nothing is there. Other failures keep
// their errno.
base::Result<std::optional<FileInfo>> examineEntry(const std::string& path);

inline bool isDirectory(const FileInfo& info) { return info.kind == FileInfo::Kind::kDirectory; }
inline bool isRegular(const FileInfo& info) { return info.kind == FileInfo::Kind::kRegular; }
inline bool isLink(const FileInfo& info) { return info.kind == FileInfo::Kind::kLink; }

// Whether nothing is at `path` (ENOENT); any other failure is not a missing entry.
bool missingEntry(const std::string& path);

// Modification time in nanoseconds since the Unix epoch.
inline int64_t modifiedNS(const FileInfo& info) { return info.modified_ns; }

// The entry's file identity (see platform::FormatFileIdentity).
std::string identityOf(const FileInfo& info);

// A rename that fails with EEXIST instead of replacing an existing destination.
base::Status renameNoReplace(const std::string& from, const std::string& to);

// The directory part of an absolute path ("/a/b/c" -> "/a/b").
std::string directoryOf(const std::string& path);

}  // namespace tarnwell::syncengine
