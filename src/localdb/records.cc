/*
 * Defines the two error values the store returns for absent rows and for use after closing, and
 * the JSON form of the sync position.
 */
#include "localdb/records.h"

#include <nlohmann/json.hpp>

namespace tarnwell::localdb {

const base::Error ErrNotFound = base::Error::New("no rows in result set");
const base::Error ErrClosed = base::Error::New("local database is closed");

// The JSON library finds this by argument-dependent lookup, so it must stay in the namespace of
// State.
void to_json(nlohmann::json& out, const State& state) {
  out = nlohmann::json{{"received_sequence", state.ReceivedSequence},
                       {"acknowledged_sequence", state.AcknowledgedSequence},
                       {"applied_sequence", state.AppliedSequence},
                       {"change_cursor", state.ChangeCursor},
                       {"snapshot_id", state.SnapshotID},
                       {"snapshot_cursor", state.SnapshotCursor},
                       {"snapshot_baseline", state.SnapshotBaseline},
                       {"status", state.Status}};
}

}  // namespace tarnwell::localdb
