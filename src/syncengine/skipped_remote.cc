// The nodes left out of the local tree, kept in one setting as a JSON array of
// [identifier, path] pairs, the most recent last.
#include "syncengine/skipped_remote.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "localdb/store.h"
#include "syncengine/snapshot.h"

namespace tarnwell::syncengine {
namespace {

// An empty setting gives an empty list. So does malformed JSON: the assignment happens only once
// parsing and conversion have both succeeded, so a throw leaves the list as it was. Only a failure
// of the store comes back as an error.
base::Result<std::vector<skippedNode>> readSkipped(const Engine& engine, const base::Context& ctx) {
  auto text = engine.Store->Setting(ctx, kSettingSkippedRemote);
  TW_TRY(text);
  std::vector<skippedNode> nodes;
  if (text->empty()) return nodes;
  try {
    nodes = nlohmann::json::parse(*text).get<std::vector<skippedNode>>();
  } catch (const nlohmann::json::exception&) {
    // Only this file writes the setting; whatever else is there names nothing worth keeping.
  }
  return nodes;
}

base::Status writeSkipped(const Engine& engine, const base::Context& ctx,
                          const std::vector<skippedNode>& nodes) {
  // An empty list is stored as an empty string rather than "[]", which readSkipped answers without
  // parsing.
  return engine.Store->SetSetting(ctx, kSettingSkippedRemote,
                                  nodes.empty() ? std::string() : nlohmann::json(nodes).dump());
}

}  // namespace

base::Status noteSkippedRemote(const Engine& engine, const base::Context& ctx,
                               const std::string& node_id, const std::string& path) {
  auto nodes = readSkipped(engine, ctx);
  TW_TRY(nodes);
  // Dropping the node's earlier pair before appending keeps one pair per identifier and moves the
  // node to the end: with A, B stored, noting A again gives B, A, and skippedRemoteNotice then
  // names A.
  std::erase_if(*nodes, [&](const skippedNode& node) { return node.first == node_id; });
  nodes->emplace_back(node_id, path);
  // The list goes first: if storing the warning fails, the node is still remembered and
  // skippedRemoteNotice can produce the text later.
  TW_TRY(writeSkipped(engine, ctx, *nodes));
  return engine.Store->SetSetting(ctx, kSettingWarning, kSkippedPathNotice + path);
}

base::Status forgetSkippedRemote(const Engine& engine, const base::Context& ctx,
                                 const std::string& node_id) {
  auto nodes = readSkipped(engine, ctx);
  TW_TRY(nodes);
  // Nothing is written when the node was not in the list. The warning setting is left alone in
  // either case.
  if (std::erase_if(*nodes, [&](const skippedNode& node) { return node.first == node_id; }) == 0) {
    return base::Ok();
  }
  return writeSkipped(engine, ctx, *nodes);
}

base::Status replaceSkippedRemote(const Engine& engine, const base::Context& ctx,
                                  const std::vector<skippedNode>& nodes) {
  return writeSkipped(engine, ctx, nodes);
}

base::Result<std::string> skippedRemoteNotice(const Engine& engine, const base::Context& ctx) {
  auto nodes = readSkipped(engine, ctx);
  TW_TRY(nodes);
  if (nodes->empty()) return std::string();
  return kSkippedPathNotice + nodes->back().second;
}

}  // namespace tarnwell::syncengine
