// Mapped paths of entries below a moved directory. A directory whose move was already made
// locally is moved in its mapping only (there is nothing left to move on disk), and the entries
// below it keep their old paths, which no event rewrites. Their paths follow their parents here.
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "localdb/store.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {
namespace {

std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Paths have at most this many levels (a level takes at least two characters of the limit).
constexpr int kMaxLevels = 128;

}  // namespace

base::Status repairMappedPaths(const Engine& engine, const base::Context& ctx,
                               std::vector<localdb::Node>& nodes) {
  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) by_id.emplace(nodes[i].ID, i);
  std::unordered_set<std::string> keys;  // filled only once something needs repair
  std::vector<bool> repaired(nodes.size(), false);
  bool any = false;
  // Each pass brings one more level in line, so passes stop after the deepest level.
  bool changed = true;
  for (int pass = 0; changed && pass < kMaxLevels; ++pass) {
    changed = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      localdb::Node& node = nodes[i];
      auto parent = by_id.find(node.ParentID);
      if (node.Path.empty() || parent == by_id.end() || parent->second == i) continue;
      const localdb::Node& parent_node = nodes[parent->second];
      if (parent_node.Kind != kKindDirectory || parentOf(node.Path) == parent_node.Path) continue;
      auto joined = Join(parent_node.Path, lastElement(node.Path));
      if (!joined) continue;  // the event that brings the node again reports it
      std::string key = Key(*joined);
      if (keys.empty()) {
        for (const localdb::Node& each : nodes) keys.insert(each.PathKey);
      }
      if (key != node.PathKey && keys.contains(key)) continue;  // taken: leave it to events
      keys.insert(key);
      node.Path = std::move(*joined);
      node.PathKey = std::move(key);
      repaired[i] = true;
      any = changed = true;
    }
  }
  if (!any) return base::Ok();
  std::vector<localdb::Node> updates;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (repaired[i]) updates.push_back(nodes[i]);
  }
  return engine.Store->UpdatePaths(ctx, updates);
}

}  // namespace tarnwell::syncengine
