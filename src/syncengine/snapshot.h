// Snapshot bootstrap helpers shared by the installation, the change feed and their tests.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "remote/records.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

inline constexpr char kSettingSnapshotKey[] = "snapshot_idempotency_key";
inline constexpr char kSettingWarning[] = "sync_warning";
inline constexpr char kSettingRemoteRootName[] = "sync_remote_root_name";
inline constexpr char kScopeWarningSuffix[] = "；本地内容已保留，请重新选择同步目录";

// The name shown for the remote root: its own, or "根目录" when blank.
std::string remoteRootDisplayName(std::string_view name);

// A snapshot node as staged: a JSON object with its keys in a fixed order.
base::Result<std::string> encodeStagedNode(const remote::SyncNode& node);
base::Result<remote::SyncNode> decodeStagedNode(const std::string& record);

// The mappings of every node inside the scope of `root_id`, shortest path first. Fails on a
// cycle, on two nodes with one path key and on names or paths not allowed locally. The texts a
// mapping takes over are moved out of its node, so that a large snapshot is not held twice:
// `nodes` is for releasing afterwards.
base::Result<std::vector<localdb::Node>> mapSnapshotScope(
    std::unordered_map<std::string, remote::SyncNode>& nodes, const std::string& root_id);

// Removes (or preserves) the local entries of current mappings that the new mappings drop,
// move or turn into another kind, and deletes those mappings.
base::Status reconcileSnapshotPaths(const Engine& engine, const base::Context& ctx,
                                    const std::vector<localdb::Node>& current,
                                    const std::vector<localdb::Node>& next);

// Stops syncing until the user chooses a scope again; fails with `reason` as its text.
base::Status invalidateScope(const Engine& engine, const base::Context& ctx,
                             const std::string& reason);

}  // namespace tarnwell::syncengine
