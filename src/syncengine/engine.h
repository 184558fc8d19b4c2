// One sync cycle over the store and the server. An Engine lives for one cycle, owns nothing
// and keeps no state between cycles: every cycle starts from the store's sync position.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "syncengine/server.h"

namespace tarnwell::localdb {
class Store;
}

namespace tarnwell::syncengine {

// Sync status words.
inline constexpr char kStatusUninitialized[] = "uninitialized";
inline constexpr char kStatusSnapshotting[] = "snapshotting";
inline constexpr char kStatusCatchingUp[] = "catching_up";
inline constexpr char kStatusOnline[] = "online";
inline constexpr char kStatusPaused[] = "paused";
inline constexpr char kStatusRebuildRequired[] = "rebuild_required";
inline constexpr char kStatusClientUpgradeRequired[] = "client_upgrade_required";
inline constexpr char kStatusAttentionRequired[] = "attention_required";
inline constexpr char kStatusReauthRequired[] = "reauth_required";
inline constexpr char kStatusScopeSelectionRequired[] = "scope_selection_required";

// The statuses in which a cycle does nothing.
bool IsStopState(const std::string& status);

class pendingPathIndex;

class Engine {
 public:
  localdb::Store* Store = nullptr;
  syncengine::Server* Server = nullptr;
  std::string Root;          // absolute local sync root
  std::string RemoteRootID;  // the synced cloud directory
  std::string DeviceID;      // this device at the server; may be empty

  // Set by a scan that left an edited mapped file alone because it had not held still long
  // enough: when the last such file will have (nanoseconds since the Unix epoch), else 0. The
  // cycle waits for that moment before its rescan, so an edit does not sit until the next
  // periodic cycle. Written through const scan helpers, hence mutable.
  mutable int64_t unsettledUntilNS = 0;
  // While a scan runs: the paths with unfinished work (scan.h), else null.
  pendingPathIndex* scanPending = nullptr;

  // Runs one cycle; succeeds also when a stop state ends it early.
  base::Status RunOnce(const base::Context& ctx);
  // Sends every pending queued operation and records the server's verdicts.
  base::Status SubmitQueuedOperations(const base::Context& ctx);

  // The phases, public so tests can drive them one at a time.
  base::Status validateRoot() const;
  base::Result<bool> prepareScopeWork(const base::Context& ctx);

  // Snapshot bootstrap (snapshot.cc).
  base::Status snapshot(const base::Context& ctx, const localdb::State& state);
  base::Status installSnapshot(const base::Context& ctx, const localdb::State& state);
  // Change feed (changes.cc).
  base::Status applyPending(const base::Context& ctx);
  base::Status changes(const base::Context& ctx);
  // Local half (scan.cc, operations.cc, uploads.cc).
  base::Status scan(const base::Context& ctx);
  base::Status submitOperations(const base::Context& ctx);
  base::Status submitTransfers(const base::Context& ctx);
};

}  // namespace tarnwell::syncengine
