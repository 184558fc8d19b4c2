// The queue of uploads and downloads.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "localdb/store_internal.h"

namespace tarnwell::localdb {
namespace {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;

// Bounds one call of PendingTransfers, which takes no limit from its caller.
constexpr int64_t kPendingTransferLimit = 100;
// The statuses UpdateTransfer accepts. The queries below treat "pending" and "running" together as
// unfinished; "done" and "attention" rows are not returned by PendingTransfers.
constexpr std::array<std::string_view, 4> kTransferStatuses = {"pending", "running", "done",
                                                               "attention"};

}  // namespace

// OperationID must be set for downloads as well as uploads. RemoteNodeID and BaseVersionID may be
// empty; for uploads, an empty BaseVersionID marks a new file, and the queries at the end of the
// file rely on that.
Status Store::QueueTransfer(const Context& ctx, const Transfer& transfer) {
  if (transfer.ID.empty() || transfer.OperationID.empty() || transfer.LocalPath.empty() ||
      (transfer.Direction != "upload" && transfer.Direction != "download")) {
    return Fail("invalid transfer");
  }
  LOCALDB_TRY(lease, acquire(ctx), "queue local transfer");
  // Session, progress and status always start from their defaults, whatever the caller set.
  TW_TRY_WRAP(
      lease->conn().Run("INSERT INTO transfers(id,operation_id,direction,local_path,remote_node_id,"
                        "base_version_id,size_bytes,expected_sha256,updated_at) "
                        "VALUES(?,?,?,?,?,?,?,?,?)",
                        transfer.ID, transfer.OperationID, transfer.Direction, transfer.LocalPath,
                        transfer.RemoteNodeID, transfer.BaseVersionID, transfer.SizeBytes,
                        transfer.ExpectedSHA256, base::FormatRFC3339Nano(base::Now())),
      "queue local transfer");
  return base::Ok();
}

// Overwrites session, status and progress together, so a caller changing only one must pass the
// current values of the others; an empty session_id erases the stored session. The row's present
// status is not looked at, unlike in CompleteOperation. The new updated_at moves an unfinished
// transfer to the back of PendingTransfers, and for a "done" one it is the time that `done_since`
// is compared with.
Status Store::UpdateTransfer(const Context& ctx, std::string_view transfer_id,
                             std::string_view session_id, std::string_view status,
                             int64_t completed_bytes) {
  if (std::find(kTransferStatuses.begin(), kTransferStatuses.end(), status) ==
      kTransferStatuses.end()) {
    return Fail("invalid transfer status");
  }
  LOCALDB_TRY(lease, acquire(ctx), "update local transfer");
  Connection& conn = lease->conn();
  TW_TRY_WRAP(conn.Run("UPDATE transfers SET session_id=?,status=?,completed_bytes=?,"
                       "updated_at=? WHERE id=?",
                       session_id, status, completed_bytes, base::FormatRFC3339Nano(base::Now()),
                       transfer_id),
              "update local transfer");
  // Returned without a wrapping phrase, as the header promises the error itself. The count is read
  // while the lease is held, so it is that of the UPDATE above.
  if (conn.Changes() == 0) return Fail(ErrNotFound);
  return base::Ok();
}

// A transfer that is "done" or held for "attention" stays in the table, and the caller gets
// ErrNotFound just as for an unknown identifier.
Status Store::DiscardTransfer(const Context& ctx, std::string_view transfer_id) {
  LOCALDB_TRY(lease, acquire(ctx), "discard stale transfer");
  Connection& conn = lease->conn();
  TW_TRY_WRAP(
      conn.Run("DELETE FROM transfers WHERE id=? AND status IN ('pending','running')", transfer_id),
      "discard stale transfer");
  if (conn.Changes() == 0) return Fail(ErrNotFound);
  return base::Ok();
}

// The transfers untouched for longest come first, with the identifier settling ties. Of 130
// unfinished transfers a call returns the first 100; the other 30 come into reach as earlier ones
// finish, are discarded or are updated, since an update gives a row a newer time.
Result<std::vector<Transfer>> Store::PendingTransfers(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "list local transfers");
  LOCALDB_TRY(query,
              lease->conn().Query(
                  "SELECT id,operation_id,direction,local_path,remote_node_id,base_version_id,"
                  "session_id,expected_sha256,size_bytes,completed_bytes,status FROM transfers "
                  "WHERE status IN ('pending','running') ORDER BY updated_at,id LIMIT ?",
                  kPendingTransferLimit),
              "list local transfers");
  std::vector<Transfer> transfers;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "scan local transfer");
    if (!*row) break;
    // Positions follow the SELECT list, which is in the member order of Transfer. The INSERT in
    // QueueTransfer names its columns in another order, so the two lists cannot be swapped.
    transfers.push_back(Transfer{query->Text(0), query->Text(1), query->Text(2), query->Text(3),
                                 query->Text(4), query->Text(5), query->Text(6), query->Text(7),
                                 query->Int(8), query->Int(9), query->Text(10)});
  }
  return transfers;
}

// An upload in "attention" that has a session is left alone. The rows changed get a fresh
// updated_at, so they queue behind transfers that were already waiting. Zero is a normal answer,
// not a failure.
Result<int64_t> Store::RequeueRefusedUploads(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "requeue refused uploads");
  Connection& conn = lease->conn();
  TW_TRY_WRAP(conn.Run("UPDATE transfers SET status='pending',updated_at=? "
                       "WHERE status='attention' AND session_id='' AND direction='upload'",
                       base::FormatRFC3339Nano(base::Now())),
              "requeue refused uploads");
  return conn.Changes();
}

// A transfer that is only queued, with no session yet, does not count. For finished ones the bound
// is inclusive: an upload done exactly at `done_since` counts. That time goes through the same
// formatter that wrote updated_at, so both sides of the comparison have the same form. The values
// are bound in the order of the two selects, which is why path and hash appear twice, and LIMIT 1
// applies to the union as a whole.
Result<bool> Store::HasSentUpload(const Context& ctx, std::string_view local_path,
                                  std::string_view sha256, base::Time done_since) {
  LOCALDB_TRY(lease, acquire(ctx), "check sent upload");
  // Two selects, so that each reads only its range of the status index.
  LOCALDB_TRY(query,
              lease->conn().Query(
                  "SELECT 1 FROM transfers WHERE status IN ('pending','running') AND "
                  "session_id<>'' AND direction='upload' AND local_path=? AND expected_sha256=? "
                  "UNION ALL "
                  "SELECT 1 FROM transfers WHERE status='done' AND updated_at>=? AND "
                  "direction='upload' AND local_path=? AND expected_sha256=? LIMIT 1",
                  local_path, sha256, base::FormatRFC3339Nano(done_since), local_path, sha256),
              "check sent upload");
  LOCALDB_TRY(row, query->Step(), "check sent upload");
  return *row;
}

// The condition session_id<>'' keeps an empty answer unambiguous: it means that no row matched.
// The query sets no order, so if several uploads match, callers must not count on which session
// they get.
Result<std::string> Store::UnfinishedUploadSession(const Context& ctx, std::string_view local_path,
                                                   std::string_view sha256) {
  LOCALDB_TRY(lease, acquire(ctx), "read unfinished upload");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT session_id FROM transfers WHERE status IN "
                                  "('pending','running') AND session_id<>'' AND "
                                  "direction='upload' AND local_path=? AND expected_sha256=? "
                                  "LIMIT 1",
                                  local_path, sha256),
              "read unfinished upload");
  LOCALDB_TRY(row, query->Step(), "read unfinished upload");
  if (!*row) return std::string();
  return query->Text(0);
}

// Unlike HasSentUpload, this needs no session and compares no hash, so an upload merely queued
// from this file counts whatever its content. The condition base_version_id<>'' leaves out uploads
// of new files, where remote_node_id names the directory instead of the node.
Result<bool> Store::HasVersionUploadFrom(const Context& ctx, std::string_view node_id,
                                         std::string_view local_path, base::Time done_since) {
  LOCALDB_TRY(lease, acquire(ctx), "check queued version upload");
  LOCALDB_TRY(query,
              lease->conn().Query(
                  "SELECT 1 FROM transfers WHERE status IN ('pending','running') AND "
                  "direction='upload' AND remote_node_id=? AND base_version_id<>'' AND "
                  "local_path=? "
                  "UNION ALL "
                  "SELECT 1 FROM transfers WHERE status='done' AND updated_at>=? AND "
                  "direction='upload' AND remote_node_id=? AND base_version_id<>'' AND "
                  "local_path=? LIMIT 1",
                  node_id, local_path, base::FormatRFC3339Nano(done_since), node_id, local_path),
              "check queued version upload");
  LOCALDB_TRY(row, query->Step(), "check queued version upload");
  return *row;
}

// This is the second half of HasSentUpload alone: an unfinished upload gives false here even when
// it has a server session.
Result<bool> Store::HasCompletedUpload(const Context& ctx, std::string_view local_path,
                                       std::string_view sha256, base::Time done_since) {
  LOCALDB_TRY(lease, acquire(ctx), "check completed upload");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT 1 FROM transfers WHERE status='done' AND updated_at>=? "
                                  "AND direction='upload' AND local_path=? AND expected_sha256=? "
                                  "LIMIT 1",
                                  base::FormatRFC3339Nano(done_since), local_path, sha256),
              "check completed upload");
  LOCALDB_TRY(row, query->Step(), "check completed upload");
  return *row;
}

namespace {

// Uploads sent with this content: unfinished with a server session, or done at or after
// `done_since`. `versions` picks new versions of a node (else new files into a directory);
// `remote_node_id`, when given, names that node or directory.
Result<std::vector<Transfer>> sentUploads(Connection& conn, bool versions,
                                          std::optional<std::string_view> remote_node_id,
                                          std::string_view sha256, base::Time done_since) {
  // The same text goes into both selects, so unfinished and finished uploads pass the same filter.
  // Only fixed fragments are joined; the identifier itself is bound as a parameter.
  std::string which = versions ? "base_version_id<>''" : "base_version_id=''";
  if (remote_node_id) which += " AND remote_node_id=?";
  const std::string sql =
      "SELECT local_path,remote_node_id,session_id FROM transfers WHERE status IN "
      "('pending','running') AND session_id<>'' AND direction='upload' AND " +
      which +
      " AND expected_sha256=? UNION ALL SELECT local_path,remote_node_id,session_id FROM "
      "transfers WHERE status='done' AND updated_at>=? AND direction='upload' AND " +
      which + " AND expected_sha256=?";
  const std::string since = base::FormatRFC3339Nano(done_since);
  // The number of values must match the placeholders built above: five when the identifier is
  // given (node, hash, time, node, hash), three when it is not (hash, time, hash).
  auto query = remote_node_id
                   ? conn.Query(sql, *remote_node_id, sha256, since, *remote_node_id, sha256)
                   : conn.Query(sql, sha256, since, sha256);
  TW_TRY_WRAP(query, "list sent uploads");
  std::vector<Transfer> sent;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "list sent uploads");
    if (!*row) break;
    // Only four members are filled; the others, ID and Status among them, keep their defaults, so
    // the result cannot be used to update or discard a transfer. The hash comes from the argument,
    // because each row found was matched on it.
    Transfer transfer;
    transfer.Direction = "upload";
    transfer.LocalPath = query->Text(0);
    transfer.RemoteNodeID = query->Text(1);
    transfer.SessionID = query->Text(2);
    transfer.ExpectedSHA256 = std::string(sha256);
    sent.push_back(std::move(transfer));
  }
  // A row has one status and so appears in one of the selects only, but two transfers of the same
  // file both appear. There is no limit and no promised order.
  return sent;
}

// Takes the whole Result, so that callers can pass sentUploads straight in and an error goes
// through with the phrase it already has. The list is owned here, which allows the paths to be
// moved out.
Result<std::vector<std::string>> localPathsOf(Result<std::vector<Transfer>> sent) {
  TW_TRY(sent);
  std::vector<std::string> paths;
  paths.reserve(sent->size());
  for (Transfer& transfer : *sent) paths.push_back(std::move(transfer.LocalPath));
  return paths;
}

}  // namespace

Result<std::vector<std::string>> Store::SentNewFileUploads(const Context& ctx,
                                                           std::string_view parent_id,
                                                           std::string_view sha256,
                                                           base::Time done_since) {
  LOCALDB_TRY(lease, acquire(ctx), "list sent uploads");
  // `false` picks uploads without a base version, for which remote_node_id holds the parent
  // directory. The lease outlives the call, and sentUploads has read its rows to the end before
  // the paths are taken.
  return localPathsOf(sentUploads(lease->conn(), false, parent_id, sha256, done_since));
}

Result<std::vector<std::string>> Store::SentVersionUploads(const Context& ctx,
                                                           std::string_view node_id,
                                                           std::string_view sha256,
                                                           base::Time done_since) {
  LOCALDB_TRY(lease, acquire(ctx), "list sent uploads");
  // With `true` the same column is matched as the node that gets the new version.
  return localPathsOf(sentUploads(lease->conn(), true, node_id, sha256, done_since));
}

Result<std::vector<Transfer>> Store::SentNewFilesWithContent(const Context& ctx,
                                                             std::string_view sha256,
                                                             base::Time done_since) {
  LOCALDB_TRY(lease, acquire(ctx), "list sent uploads");
  // Without an identifier the directory is not filtered, so the whole records are returned: the
  // caller needs RemoteNodeID to tell where each file went.
  return sentUploads(lease->conn(), false, std::nullopt, sha256, done_since);
}

}  // namespace tarnwell::localdb
