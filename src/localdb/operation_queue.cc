// The queue of local operations waiting to be submitted to the server.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/timefmt.h"
#include "localdb/store_internal.h"
#include "localdb/text_checks.h"

namespace tarnwell::localdb {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// PendingOperations uses this both as its largest batch and as the replacement for a limit out of
// range.
constexpr int kMaxOperationLimit = 50;
// The statuses that end an operation. "pending" is not among them, so CompleteOperation cannot put
// an operation back into the queue.
constexpr std::array<std::string_view, 4> kFinalOperationStatuses = {"succeeded", "conflict",
                                                                     "rejected", "attention"};

}  // namespace

// The Status and Result of the argument are not written: the INSERT leaves those columns out, so
// the row starts with the table's defaults. An empty request is refused, since an empty text is
// not a JSON document.
Status Store::Enqueue(const Context& ctx, const Operation& operation) {
  if (operation.ID.empty() || operation.IdempotencyKey.empty() || operation.NodeID.empty() ||
      operation.Path.empty() || !ValidJSON(operation.Request)) {
    return Fail("invalid local operation");
  }
  LOCALDB_TRY(lease, acquire(ctx), "persist local operation");
  LOCALDB_TRY(
      insert,
      lease->conn().Query("INSERT INTO operations(operation_id,idempotency_key,kind,node_id,path,"
                          "base_lock_version,base_version_id,request_json,fingerprint,created_at) "
                          "VALUES(?,?,?,?,?,?,?,?,?,?)",
                          operation.ID, operation.IdempotencyKey, operation.Kind, operation.NodeID,
                          operation.Path, operation.BaseLockVersion, operation.BaseVersionID),
      "persist local operation");
  // Query has bound places 1 to 7, so the numbering goes on at 8. The request goes in as a blob,
  // and PendingOperations reads it back with Blob.
  insert->BindBlob(8, operation.Request)
      .Bind(9, operation.Fingerprint)
      .Bind(10, base::FormatRFC3339Nano(base::Now()));
  TW_TRY_WRAP(insert->Run(), "persist local operation");
  return base::Ok();
}

Result<std::vector<Operation>> Store::PendingOperations(const Context& ctx, int limit) {
  // An odd limit is replaced, not moved to the nearest bound: 0, -3 and 51 all become 50.
  if (limit < 1 || limit > kMaxOperationLimit) limit = kMaxOperationLimit;
  LOCALDB_TRY(lease, acquire(ctx), "list pending operations");
  // `query` is declared after `lease` and so destroyed before it: the statement is gone by the
  // time another operation can get the connection.
  LOCALDB_TRY(query,
              lease->conn().Query(
                  "SELECT operation_id,idempotency_key,kind,node_id,path,base_lock_version,"
                  "base_version_id,request_json,fingerprint,status,result_json FROM operations "
                  "WHERE status='pending' ORDER BY created_at,operation_id LIMIT ?",
                  int64_t{limit}),
              "list pending operations");
  std::vector<Operation> operations;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "scan pending operation");
    if (!*row) break;
    // The positions follow the SELECT list, and the list follows the member order of Operation. A
    // column or member added in the middle must be added in all three places.
    operations.push_back(Operation{query->Text(0), query->Text(1), query->Text(2), query->Text(3),
                                   query->Text(4), query->Int(5), query->Text(6), query->Blob(7),
                                   query->Text(8), query->Text(9), query->Blob(10)});
  }
  return operations;
}

// The sort is the exact reverse of the one in PendingOperations, so the row found is the move that
// would be handed out last. An empty answer means no such move, because Enqueue refuses an empty
// path.
Result<std::string> Store::PendingMovePath(const Context& ctx, std::string_view node_id) {
  LOCALDB_TRY(lease, acquire(ctx), "find queued move");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT path FROM operations WHERE status='pending' AND "
                                  "kind='update_node' AND node_id=? "
                                  "ORDER BY created_at DESC,operation_id DESC LIMIT 1",
                                  node_id),
              "find queued move");
  LOCALDB_TRY(row, query->Step(), "find queued move");
  if (!*row) return std::string();
  return query->Text(0);
}

// Only moves queued from exactly this version go: with moves from versions 4 and 5, a call with 5
// leaves the first in place. Deleting nothing is a success too.
Status Store::DropPendingMoves(const Context& ctx, std::string_view node_id,
                               int64_t base_lock_version) {
  LOCALDB_TRY(lease, acquire(ctx), "drop queued moves");
  TW_TRY_WRAP(lease->conn().Run("DELETE FROM operations WHERE status='pending' AND "
                                "kind='update_node' AND node_id=? AND base_lock_version=?",
                                node_id, base_lock_version),
              "drop queued moves");
  return base::Ok();
}

// There is no condition on status here, unlike in the two methods above, so a trash that already
// has its verdict still counts.
Result<bool> Store::HasTrashOperation(const Context& ctx, std::string_view node_id,
                                      int64_t base_lock_version) {
  LOCALDB_TRY(lease, acquire(ctx), "find queued trash");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT 1 FROM operations WHERE node_id=? AND "
                                  "kind='trash_node' AND base_lock_version=? LIMIT 1",
                                  node_id, base_lock_version),
              "find queued trash");
  LOCALDB_TRY(row, query->Step(), "find queued trash");
  return *row;
}

Status Store::CompleteOperation(const Context& ctx, std::string_view operation_id,
                                std::string_view status, std::string_view result_json) {
  if (std::find(kFinalOperationStatuses.begin(), kFinalOperationStatuses.end(), status) ==
      kFinalOperationStatuses.end()) {
    return Fail("invalid operation result status");
  }
  if (!ValidJSON(result_json)) return Fail("invalid operation result json");
  LOCALDB_TRY(lease, acquire(ctx), "complete local operation");
  Connection& conn = lease->conn();
  LOCALDB_TRY(update,
              conn.Prepare("UPDATE operations SET status=?,result_json=? "
                           "WHERE operation_id=? AND status='pending'"),
              "complete local operation");
  update->Bind(1, status).BindBlob(2, result_json).Bind(3, operation_id);
  // The lease is held until the return, so the change count read next belongs to this update and
  // not to another caller's statement. A count of zero covers an unknown identifier as well as an
  // operation already completed.
  TW_TRY_WRAP(update->Run(), "complete local operation");
  // Only a pending operation takes a verdict; a second completion finds nothing to change.
  if (conn.Changes() == 0) return Fail(fmt::format("pending operation {} not found", operation_id));
  return base::Ok();
}

}  // namespace tarnwell::localdb
