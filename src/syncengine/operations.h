// Sync operation documents: how a local structural change is queued for the server.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

inline constexpr char kCreateDirectory[] = "create_directory";
inline constexpr char kUpdateNode[] = "update_node";
inline constexpr char kTrashNode[] = "trash_node";

// Completes `document` with the operation's identity ("operation_id", "idempotency_key",
// "kind", "node_id", and "base_lock_version" when positive) and queues it for `path`.
base::Status enqueueOperationWithNode(const Engine& engine, const base::Context& ctx,
                                      const std::string& kind, const std::string& node_id,
                                      const std::string& path, int64_t base_lock_version,
                                      nlohmann::json& document);

}  // namespace tarnwell::syncengine
