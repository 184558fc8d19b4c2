/*
 * Passes the engine's disk calls on to the platform layer, whose results and errors come back
 * unaltered.
 */
#include "syncengine/local_disk.h"

#include "platform/file_identity.h"

namespace tarnwell::syncengine {

base::Result<std::optional<FileInfo>> examineEntry(const std::string& path) {
  return platform::ExamineEntry(path);
}

bool missingEntry(const std::string& path) {
  auto entry = examineEntry(path);
  // A failed look yields false too, so false does not prove that an entry exists.
  return entry && !entry->has_value();
}

std::string identityOf(const FileInfo& info) {
  return platform::FormatFileIdentity(info.device, info.index);
}

base::Status renameNoReplace(const std::string& from, const std::string& to) {
  return platform::RenameNoReplace(from, to);
}

std::string directoryOf(const std::string& path) { return platform::DirectoryOf(path); }

}  // namespace tarnwell::syncengine
