// Where a mapped path is on disk now. Events are applied before the scan of the same cycle, so
// a directory the user moved or removed since the last scan is still mapped at its old path.
// Writing below it must neither stop at the missing directory (every later event would wait
// behind it) nor drop what the server sent.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "localdb/store.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {
namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::string joinPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The mappings and the walk, read only when an ancestor is missing.
struct lookups {
  std::optional<std::vector<localdb::Node>> nodes;
  std::unordered_map<std::string, const localdb::Node*> by_key;
  std::optional<localWalk> walk;
};

// Where the mapped directory `mapped_path` is now, found by its file identity; nullopt when it
// is nowhere in the sync root (removed, or moved out of it).
base::Result<std::optional<std::string>> findMovedDirectory(const Engine& engine,
                                                            const base::Context& ctx,
                                                            lookups& found,
                                                            const std::string& mapped_path) {
  if (!found.nodes) {
    auto nodes = engine.Store->Nodes(ctx);
    TW_TRY(nodes);
    found.nodes = std::move(*nodes);
    for (const localdb::Node& node : *found.nodes) found.by_key.emplace(node.PathKey, &node);
  }
  auto mapping = found.by_key.find(Key(mapped_path));
  if (mapping == found.by_key.end() || mapping->second->Kind != kKindDirectory ||
      mapping->second->FileIdentity.empty()) {
    return std::optional<std::string>();
  }
  if (!found.walk) {
    auto walk = walkLocal(ctx, engine.Root, found.nodes->size());
    TW_TRY(walk);
    found.walk = std::move(*walk);
  }
  for (const observedFile& observed : found.walk->entries) {
    if (observed.kind != kKindDirectory || observed.identity() != mapping->second->FileIdentity) {
      continue;
    }
    // An entry at a path mapped to another node is that node (its inode number reused), not
    // the one that moved.
    auto occupant = found.by_key.find(observed.key);
    if (occupant != found.by_key.end() && occupant->second != mapping->second) continue;
    return std::optional<std::string>(observed.path);
  }
  return std::optional<std::string>();
}

// The name of an entry of `directory` that differs from `name` only in letter case or Unicode
// form: the same entry on a file system that compares names like Windows does. Empty if none.
std::string sameKeySibling(const std::string& directory, const std::string& name) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return "";
  std::string key = Key(name);
  std::string found;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string candidate = entry->d_name;
    if (candidate != name && !IgnoreLocal(candidate) && Key(candidate) == key) {
      found = std::move(candidate);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// `name` in `parent` (relative), or the spelling of it that exists there.
base::Result<std::string> existingSpelling(const Engine& engine, const std::string& parent,
                                           const std::string& name, bool& missing) {
  std::string candidate = joinPath(parent, name);
  auto absolute = Absolute(engine.Root, candidate);
  TW_TRY(absolute);
  auto entry = examineEntry(*absolute);
  missing = entry && !entry->has_value();
  if (!missing) return candidate;
  auto directory = Absolute(engine.Root, parent);
  TW_TRY(directory);
  std::string sibling = sameKeySibling(*directory, name);
  if (sibling.empty()) return candidate;
  missing = false;
  return joinPath(parent, sibling);
}

}  // namespace

base::Result<std::string> placeLocal(const Engine& engine, const base::Context& ctx,
                                     const std::string& mapped_path, bool create_missing) {
  std::vector<std::string> parts = splitPath(mapped_path);
  lookups found;
  std::string located;  // where the ancestors examined so far are on disk
  std::string mapped;   // their mapped path
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    mapped = joinPath(mapped, parts[i]);
    bool missing = false;
    auto spelled = existingSpelling(engine, located, parts[i], missing);
    TW_TRY(spelled);
    std::string candidate = std::move(*spelled);
    if (!missing) {
      // A real directory is where it belongs; anything else is reported by the ancestor check
      // of whoever writes there.
      located = std::move(candidate);
      continue;
    }
    auto moved = findMovedDirectory(engine, ctx, found, mapped);
    TW_TRY(moved);
    if (moved->has_value()) {
      located = std::move(**moved);
      continue;
    }
    if (create_missing) {
      TW_TRY(SafeParents(engine.Root, candidate));
      auto absolute = Absolute(engine.Root, candidate);
      TW_TRY(absolute);
      if (::mkdir(absolute->c_str(), 0700) != 0 && errno != EEXIST) {
        return base::FailErrno("create local directory");
      }
    }
    located = std::move(candidate);
  }
  bool missing = false;
  return existingSpelling(engine, located, parts.back(), missing);
}

}  // namespace tarnwell::syncengine
