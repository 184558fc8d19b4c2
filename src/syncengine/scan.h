// The local scan: what the walk of the sync root found, and how each difference from the
// mappings becomes queued work (a sync operation or an upload).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

inline constexpr char kKindDirectory[] = "directory";
inline constexpr char kKindFile[] = "file";

// One entry found by the walk. Kept small: a walk of a large tree holds one per entry.
struct observedFile {
  std::string path;       // relative sync path, "/" separated
  std::string key;        // path key of `path`
  std::string_view kind;  // kKindDirectory or kKindFile
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  int64_t birth = 0;  // creation time in nanoseconds where the file system keeps one, else 0
  uint64_t device = 0;
  uint64_t inode = 0;

  // The absolute path, as the walk of `root` produced it.
  std::string absolute(const std::string& root) const;
  // The file identity text.
  std::string identity() const;
};

// What one walk of the sync root gave.
struct localWalk {
  std::vector<observedFile> entries;  // in walk order
  std::string warning;                // the last skip notice met, or empty
  // Path keys of entries skipped silently because of their names: they are still there, so
  // their mappings are not taken for deletions.
  std::unordered_set<std::string> ignored_keys;
  // Absolute paths of entries still under a two-step rename's temporary name.
  std::vector<std::string> rename_leftovers;
};

// Walks `root` in lexical order without following links, recording directories and regular
// files and skipping everything the sync leaves alone.
// `expected` is how many entries the walk probably finds (the number of mappings).
base::Result<localWalk> walkLocal(const base::Context& ctx, const std::string& root,
                                  size_t expected);

// Whether an entry found elsewhere with a mapping's file identity is that mapped entry, moved.
bool sameFileMoved(const localdb::Node& mapping, const observedFile& observed);

// The paths with unfinished work, read once per scan instead of asking the store for each entry
// (the transfers' paths have no index, and a first upload queues thousands). What the scan
// queues itself is added as it goes.
class pendingPathIndex {
 public:
  explicit pendingPathIndex(localdb::PendingPaths paths);
  bool Busy(std::string_view relative_path, std::string_view absolute_path) const;
  void AddOperation(std::string relative_path) { operations_.insert(std::move(relative_path)); }
  void AddTransfer(std::string absolute_path) { transfers_.insert(std::move(absolute_path)); }

 private:
  std::unordered_set<std::string> operations_;
  std::unordered_set<std::string> transfers_;
};

// Mappings by path key; keys and pointers refer into the scan's list of mappings.
using mappingIndex = std::unordered_map<std::string_view, const localdb::Node*>;

// Brings the paths of mappings below a moved directory in line with their parents' paths, in
// the store and in `nodes`.
base::Status repairMappedPaths(const Engine& engine, const base::Context& ctx,
                               std::vector<localdb::Node>& nodes);

// A mapped file found at its mapped path: refreshes its local facts or queues its upload.
base::Status scanMappedFile(const Engine& engine, const base::Context& ctx,
                            const localdb::Node& mapping, const observedFile& observed);
// A new local directory under a mapped directory: queues its creation.
base::Status queueDirectory(const Engine& engine, const base::Context& ctx,
                            const mappingIndex& mappings, const observedFile& observed);
// A mapped entry found at a new path under a mapped directory: queues the move or new name.
base::Status queueMove(const Engine& engine, const base::Context& ctx, const mappingIndex& mappings,
                       const localdb::Node& previous, const observedFile& observed);
// New or edited file content: queues its upload. An empty `node_id` means a new file, whose
// parent directory must be mapped.
base::Status queueFile(const Engine& engine, const base::Context& ctx, const mappingIndex& mappings,
                       const std::string& node_id, const std::string& base_version_id,
                       const observedFile& observed);

}  // namespace tarnwell::syncengine
