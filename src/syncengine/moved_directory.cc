// Telling a moved directory from a new one that got a deleted directory's identity: an inode
// number freed by a deletion is handed to the next new entry at once, so for directories the
// identity alone proves nothing.
#include <string>
#include <string_view>

#include "syncengine/scan.h"

namespace tarnwell::syncengine {

bool sameDirectoryMoved(const localWalk& walk, const observedFile& directory,
                        bool mapped_had_entries, int64_t mapped_birth,
                        const std::function<bool(const observedFile&)>& mapped_inside) {
  const auto& entries = walk.entries;
  const size_t at = static_cast<size_t>(&directory - entries.data());
  if (at >= entries.size()) return false;
  const std::string prefix = std::string(directory.path.view()) + "/";
  bool empty = true;
  // The walk lists a directory's whole subtree right after it.
  for (size_t i = at + 1; i < entries.size() && entries[i].path.view().starts_with(prefix); ++i) {
    empty = false;
    // Files only: they carry a birth time to tell a reused identity by; a directory would need
    // this very test again.
    if (entries[i].kind == kKindFile && mapped_inside(entries[i])) return true;
  }
  if (!empty || mapped_had_entries) return false;
  // Nothing inside to tell by: a rename keeps the birth time, a new directory is born later.
  return mapped_birth == 0 || directory.birth == 0 || directory.birth <= mapped_birth;
}

}  // namespace tarnwell::syncengine
