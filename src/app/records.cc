/*
 * Converts between App's records and JSON at the page's boundary. Outgoing, the method table calls
 * ToJSON on a finished status or preview; incoming, the JSON library finds from_json when the
 * table reads the node list for BatchTrash. The key strings are the contract with the page and are
 * separate from the C++ field names.
 */
#include "app/records.h"

#include "remote/records.h"

namespace tarnwell::app {

nlohmann::ordered_json ToJSON(const AppStatus& s) {
  // ordered_json keeps insertion order, so the assignments set the key order; this object is built
  // first but added last.
  nlohmann::ordered_json sync;
  sync["received_sequence"] = s.Sync.ReceivedSequence;
  sync["acknowledged_sequence"] = s.Sync.AcknowledgedSequence;
  sync["applied_sequence"] = s.Sync.AppliedSequence;
  sync["change_cursor"] = s.Sync.ChangeCursor;
  sync["snapshot_id"] = s.Sync.SnapshotID;
  sync["snapshot_cursor"] = s.Sync.SnapshotCursor;
  sync["snapshot_baseline"] = s.Sync.SnapshotBaseline;
  sync["status"] = s.Sync.Status;
  nlohmann::ordered_json j;
  j["server"] = s.Server;
  j["user_id"] = s.UserID;
  j["device_id"] = s.DeviceID;
  j["user_role"] = s.UserRole;
  j["sync_root"] = s.SyncRoot;
  j["remote_sync_root_id"] = s.RemoteSyncRootID;
  j["remote_sync_root_name"] = s.RemoteSyncRootName;
  j["sync_configured"] = s.SyncConfigured;
  j["legacy_sync_pending"] = s.LegacySyncPending;
  j["warning"] = s.Warning;
  j["attention_count"] = s.AttentionCount;
  j["pending_operations"] = s.PendingOperations;
  j["pending_transfers"] = s.PendingTransfers;
  j["sync_running"] = s.SyncRunning;
  j["sync_message"] = s.SyncMessage;
  j["logged_in"] = s.LoggedIn;
  j["sync"] = std::move(sync);
  return j;
}

nlohmann::ordered_json ToJSON(const SyncScopePreview& p) {
  nlohmann::ordered_json j;
  j["local_root"] = p.LocalRoot;
  j["remote_root_id"] = p.RemoteRootID;
  j["remote_root_name"] = p.RemoteRootName;
  j["local_files"] = p.LocalFiles;
  j["local_dirs"] = p.LocalDirs;
  j["local_bytes"] = p.LocalBytes;
  j["remote_files"] = p.RemoteFiles;
  j["remote_dirs"] = p.RemoteDirs;
  j["replacing"] = p.Replacing;
  return j;
}

void from_json(const nlohmann::json& j, BatchNode& node) {
  // find() on a non-object simply returns end(), so without this check a bare 5 would pass as an
  // empty node.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "batch node must be an object", &j);
  // A missing or null field keeps its default, "" or 0, and BatchTrash refuses both.
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) node.ID = it->get<std::string>();
  if (auto it = j.find("lock_version"); it != j.end() && !it->is_null()) {
    // Goes through the checked integer reader, so 1.5 is refused instead of becoming 1.
    node.LockVersion = remote::json_fields::Integer<int64_t>(*it, "lock_version");
  }
}

}  // namespace tarnwell::app
