// Queue counts and the start and stop of a sync scope.
#include <fmt/format.h>

#include <array>

#include "localdb/store_internal.h"
#include "localdb/text_checks.h"

namespace tarnwell::localdb {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Emptied by a new scope; work_items first since it refers to the inbox.
constexpr std::array<std::string_view, 7> kScopeTables = {
    "work_items", "inbox", "snapshot_nodes", "expected_writes", "nodes", "operations", "transfers"};
// StopScope blanks these. ConfigureScope writes the same three keys with the new roots, so a key
// added here needs an entry there as well.
constexpr std::array<std::string_view, 3> kScopeRootSettings = {"sync_root", "sync_remote_root_id",
                                                                "sync_remote_root_name"};

// Runs a query without parameters and returns its first column, or 0 when there is no row. Errors
// come back unwrapped because the callers add their own phrase.
Result<int64_t> countLocked(Connection& conn, std::string_view sql) {
  auto query = conn.Query(sql);
  if (!query) return Fail(query.error());
  auto row = query->Step();
  if (!row) return Fail(row.error());
  return *row ? query->Int(0) : 0;
}

}  // namespace

Result<PendingWork> Store::QueueCounts(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "count pending sync work");
  // Both counts are subselects of one statement, so they describe the same moment of the database.
  LOCALDB_TRY(
      query,
      lease->conn().Query("SELECT (SELECT COUNT(*) FROM operations WHERE status='pending'),"
                          "(SELECT COUNT(*) FROM transfers WHERE status IN ('pending','running'))"),
      "count pending sync work");
  LOCALDB_TRY(row, query->Step(), "count pending sync work");
  if (!*row) return PendingWork{};
  return PendingWork{query->Int(0), query->Int(1)};
}

Result<int64_t> Store::AttentionCount(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "count local attention items");
  // Operations count in three statuses, transfers in one: two conflicts, one rejected operation
  // and one transfer needing attention give 4.
  LOCALDB_TRY(count,
              countLocked(lease->conn(),
                          "SELECT (SELECT COUNT(*) FROM operations "
                          "WHERE status IN ('conflict','rejected','attention')) + "
                          "(SELECT COUNT(*) FROM transfers WHERE status='attention')"),
              "count local attention items");
  return *count;
}

// Switches to a new pair of roots and drops all that was recorded for the old pair. The check for
// unfinished work, the deletions and the new settings share one transaction, so a refusal or
// failure before the commit does not leave a half-reset scope committed.
Status Store::ConfigureScope(const Context& ctx, std::string_view local_root,
                             std::string_view remote_root_id, std::string_view remote_root_name) {
  // The remote root's name is not required; a blank one is stored as given.
  if (IsBlank(local_root) || IsBlank(remote_root_id)) {
    return Fail("sync scope requires local and remote roots");
  }
  LOCALDB_TRY(lease, acquire(ctx), "begin sync scope configuration");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin sync scope configuration");
  // Transfers needing attention block the change, but operations in 'conflict', 'rejected' or
  // 'attention' do not and are deleted with the rest.
  LOCALDB_TRY(unfinished,
              countLocked(conn,
                          "SELECT (SELECT COUNT(*) FROM operations WHERE status='pending') + "
                          "(SELECT COUNT(*) FROM transfers "
                          "WHERE status IN ('pending','running','attention'))"),
              "count work before sync scope change");
  if (*unfinished != 0) return Fail(fmt::format("sync scope has {} unfinished items", *unfinished));

  for (std::string_view table : kScopeTables) {
    // Table names come from the constant list above.
    TW_TRY_WRAP(conn.Run(fmt::format("DELETE FROM {}", table)), "reset local sync scope");
  }
  // The row is reset instead of deleted, because readStateLocked and markApplied fail with
  // ErrNotFound without it. With the received position at 0, the next event Receive accepts is
  // sequence 1.
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET received_sequence=0,acknowledged_sequence=0,"
                       "applied_sequence=0,snapshot_baseline=0,change_cursor='',snapshot_id='',"
                       "snapshot_cursor='',status='uninitialized' WHERE id=1"),
              "reset local sync position");
  // The empty values wipe what the former scope left under those keys. The views point at the
  // caller's arguments, which outlive the loop below.
  const std::array<std::pair<std::string_view, std::string_view>, 7> settings = {{
      {"sync_scope_version", "2"},
      {"sync_warning", ""},
      {"sync_skipped_remote", ""},
      {"snapshot_idempotency_key", ""},
      {"sync_root", local_root},
      {"sync_remote_root_id", remote_root_id},
      {"sync_remote_root_name", remote_root_name},
  }};
  for (const auto& [key, value] : settings) {
    TW_TRY_WRAP(upsertSettingLocked(conn, key, value),
                fmt::format("save sync scope setting {}", key));
  }
  TW_TRY_WRAP(tx->Commit(), "commit sync scope configuration");
  return base::Ok();
}

// Unlike ConfigureScope, this keeps the queues, inbox and nodes and does not ask whether work is
// unfinished.
Status Store::StopScope(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "begin stopping sync scope");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin stopping sync scope");
  // The upsert also creates a key that was never set, so afterwards all three exist with an empty
  // value.
  for (std::string_view key : kScopeRootSettings) {
    TW_TRY_WRAP(conn.Run("INSERT INTO settings(key,value) VALUES(?,'') "
                         "ON CONFLICT(key) DO UPDATE SET value=''",
                         key),
                fmt::format("clear sync scope setting {}", key));
  }
  // Only the status changes; positions and cursors stay as they were.
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET status='paused' WHERE id=1"),
              "pause stopped sync scope");
  TW_TRY_WRAP(tx->Commit(), "commit stopped sync scope");
  return base::Ok();
}

}  // namespace tarnwell::localdb
