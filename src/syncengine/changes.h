// Applying change-feed events to the local tree and the mappings.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

// Whether this client understands events of this type.
bool acceptedEventType(const std::string& type);

class downloadNotes;

// Applies one stored event. `notes` is shared by the events of one batch. The mapping the event
// leaves behind may come back in `kept` instead of being written: the caller stores it together
// with the event's applied mark.
base::Status applyEvent(const Engine& engine, const base::Context& ctx, const localdb::Event& event,
                        downloadNotes& notes, std::optional<localdb::Node>& kept);

// Stops syncing until the user chooses a scope again, without failing the event.
base::Status invalidateScopeEvent(const Engine& engine, const base::Context& ctx,
                                  const std::string& reason);

}  // namespace tarnwell::syncengine
