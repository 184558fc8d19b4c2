// Server nodes this device cannot hold (a name or a path that the local rules refuse): left out
// of the local tree with their subtrees, and remembered so that the user is told which item it
// is until it is renamed, moved or deleted in the cloud.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

inline constexpr char kSettingSkippedRemote[] = "sync_skipped_remote";
// The notice for an entry the sync leaves out for its name or path, followed by that name (a
// local entry) or its relative path (a cloud item).
inline constexpr char kSkippedPathNotice[] = "已跳过无法同步的路径：";

// A node left out, by identifier, with the relative path it would have had.
using skippedNode = std::pair<std::string, std::string>;

// Remembers the node as left out and names it in the warning.
base::Status noteSkippedRemote(const Engine& engine, const base::Context& ctx,
                               const std::string& node_id, const std::string& path);

// Forgets the node, when it was left out before.
base::Status forgetSkippedRemote(const Engine& engine, const base::Context& ctx,
                                 const std::string& node_id);

// Replaces what is remembered by the nodes one snapshot left out.
base::Status replaceSkippedRemote(const Engine& engine, const base::Context& ctx,
                                  const std::vector<skippedNode>& nodes);

// The notice naming the node left out most recently, or empty when none is.
base::Result<std::string> skippedRemoteNotice(const Engine& engine, const base::Context& ctx);

}  // namespace tarnwell::syncengine
