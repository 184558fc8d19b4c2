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

std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Paths have at most this many levels (a level takes at least two characters of the limit).
constexpr int kMaxLevels = 128;

}  // namespace

base::Status repairMappedPaths(const Engine& engine, const base::Context& ctx,
                               scanMappings& mappings) {
  std::vector<scannedMapping>& nodes = mappings.rows();
  std::unordered_set<std::string_view> keys;  // filled only once something needs repair
  // The identifiers of the repaired mappings, read under the keys the store still has for them.
  std::unordered_map<size_t, std::string> repaired;
  // Each pass brings one more level in line, so passes stop after the deepest level.
  bool changed = true;
  for (int pass = 0; changed && pass < kMaxLevels; ++pass) {
    changed = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      scannedMapping& node = nodes[i];
      if (node.path.empty() || node.parent >= nodes.size() || node.parent == i) continue;
      const scannedMapping& parent_node = nodes[node.parent];
      if (parent_node.kind() != kKindDirectory || parentOf(node.path) == parent_node.path) continue;
      auto joined = Join(parent_node.path, lastName(node.path));
      if (!joined) continue;  // the event that brings the node again reports it
      std::string key = Key(*joined);
      if (keys.empty()) {
        for (const scannedMapping& each : nodes) keys.insert(each.key);
      }
      if (key != node.key && keys.contains(key)) continue;  // taken: leave it to events
      if (!repaired.contains(i)) {
        auto id = mappedID(engine, ctx, node);
        TW_TRY(id);
        repaired.emplace(i, std::move(*id));
      }
      node.key = mappings.texts().Add(key);
      keys.insert(node.key);
      node.path = mappings.texts().Add(*joined);
      changed = true;
    }
  }
  if (repaired.empty()) return base::Ok();
  std::vector<localdb::Node> updates;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto id = repaired.find(i);
    if (id == repaired.end()) continue;
    localdb::Node update;  // the path update reads the id, path and key only
    update.ID = std::move(id->second);
    update.Path = nodes[i].path;
    update.PathKey = nodes[i].key;
    updates.push_back(std::move(update));
  }
  return engine.Store->UpdatePaths(ctx, updates);
}

}  // namespace tarnwell::syncengine
