// Mapped paths of entries below a moved directory. A directory whose move was already made
// locally is moved in its mapping only (there is nothing left to move on disk), and the entries
// below it keep their old paths, which no event rewrites. Their paths follow their parents here.
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "localdb/store.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {
namespace {

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Status repairMappedPaths(const Engine& engine, const base::Context& ctx,
                               std::vector<localdb::Node>& nodes) {
  std::unordered_map<std::string, size_t> by_id;
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < nodes.size(); ++i) {
    by_id.emplace(nodes[i].ID, i);
    keys.insert(nodes[i].PathKey);
  }
  // The path each mapping should have: its parent's path and its own name.
  std::unordered_map<size_t, std::string> expected;
  std::function<const std::string&(size_t, int)> expectedPath =
      [&](size_t index, int depth) -> const std::string& {
    if (auto known = expected.find(index); known != expected.end()) return known->second;
    const localdb::Node& node = nodes[index];
    std::string path = node.Path;
    auto parent = by_id.find(node.ParentID);
    if (!node.Path.empty() && parent != by_id.end() && parent->second != index &&
        nodes[parent->second].Kind == kKindDirectory && depth < 4096) {
      auto joined = Join(expectedPath(parent->second, depth + 1), lastElement(node.Path));
      if (joined) path = std::move(*joined);
    }
    return expected.emplace(index, std::move(path)).first->second;
  };
  std::vector<localdb::Node> repaired;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string& path = expectedPath(i, 0);
    if (path == nodes[i].Path) continue;
    std::string key = Key(path);
    if (key != nodes[i].PathKey && keys.contains(key)) continue;  // taken: leave it to events
    keys.insert(key);
    nodes[i].Path = path;
    nodes[i].PathKey = std::move(key);
    repaired.push_back(nodes[i]);
  }
  if (repaired.empty()) return base::Ok();
  return engine.Store->UpdatePaths(ctx, repaired);
}

}  // namespace tarnwell::syncengine
