// Applying change-feed events to the local tree and the mappings.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

// Whether this client understands events of this type.
bool acceptedEventType(const std::string& type);

// Applies one stored event.
base::Status applyEvent(const Engine& engine, const base::Context& ctx,
                        const localdb::Event& event);

// Stops syncing until the user chooses a scope again, without failing the event.
base::Status invalidateScopeEvent(const Engine& engine, const base::Context& ctx,
                                  const std::string& reason);

}  // namespace tarnwell::syncengine
