// Snapshot bootstrap helpers shared by the installation, the change feed and their tests.
#pragma once

#include <string>
#include <string_view>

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

// Stops syncing until the user chooses a scope again; fails with `reason` as its text.
base::Status invalidateScope(const Engine& engine, const base::Context& ctx,
                             const std::string& reason);

}  // namespace tarnwell::syncengine
