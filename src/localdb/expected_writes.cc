// Expected writes: files the client is about to write itself, so a scan does not send them back.
#include "localdb/store_internal.h"

namespace tarnwell::localdb {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Keeps one note per path key: a second note for the same key overwrites node, size, hash and
// expiry instead of failing. The caller passes a connection it already holds, so ExpectedWrites
// can repeat this inside one transaction.
Status recordExpectedWriteLocked(Connection& conn, const ExpectedWriteNote& note) {
  TW_TRY_WRAP(conn.Run("INSERT INTO expected_writes(path_key,node_id,size_bytes,sha256,expires_at) "
                       "VALUES(?,?,?,?,?) ON CONFLICT(path_key) DO UPDATE SET "
                       "node_id=excluded.node_id,size_bytes=excluded.size_bytes,"
                       "sha256=excluded.sha256,expires_at=excluded.expires_at",
                       note.PathKey, note.NodeID, note.SizeBytes, note.SHA256,
                       base::FormatRFC3339(note.ExpiresAt)),
              "record expected file write");
  return base::Ok();
}

}  // namespace

Status Store::ExpectedWrite(const Context& ctx, std::string_view path_key, std::string_view node_id,
                            int64_t size_bytes, std::string_view sha256, base::Time expires_at) {
  LOCALDB_TRY(lease, acquire(ctx), "record expected file write");
  return recordExpectedWriteLocked(
      lease->conn(), ExpectedWriteNote{std::string(path_key), std::string(node_id), size_bytes,
                                       std::string(sha256), expires_at});
}

// Stores all notes or none: the first failure returns before Commit, and the rows written so far
// are rolled back. When two notes share a path key, the later one in the span stays.
Status Store::ExpectedWrites(const Context& ctx, std::span<const ExpectedWriteNote> notes) {
  LOCALDB_TRY(lease, acquire(ctx), "record expected file write");
  Connection& conn = lease->conn();
  // Declared after the lease and so destroyed before it: a rollback still runs on a connection
  // this call holds.
  LOCALDB_TRY(tx, Transaction::Begin(conn), "record expected file write");
  for (const ExpectedWriteNote& note : notes) TW_TRY(recordExpectedWriteLocked(conn, note));
  TW_TRY_WRAP(tx->Commit(), "record expected file write");
  return base::Ok();
}

// The node must match as well as the path, so clearing for one node spares a note that was
// meanwhile overwritten for another. Deleting no row still counts as success.
Status Store::ClearExpectedWrite(const Context& ctx, std::string_view path_key,
                                 std::string_view node_id) {
  LOCALDB_TRY(lease, acquire(ctx), "clear expected file write");
  TW_TRY_WRAP(lease->conn().Run("DELETE FROM expected_writes WHERE path_key=? AND node_id=?",
                                path_key, node_id),
              "clear expected file write");
  return base::Ok();
}

// Size and hash must both equal the note's. A mismatch leaves the note in place, so a later call
// with the announced content can still match; a match deletes it, so the same question asked again
// gives false.
Result<bool> Store::MatchExpectedWrite(const Context& ctx, std::string_view path_key,
                                       int64_t size_bytes, std::string_view sha256) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file write");
  Connection& conn = lease->conn();
  LOCALDB_TRY(
      query, conn.Query("SELECT size_bytes,sha256 FROM expected_writes WHERE path_key=?", path_key),
      "read expected file write");
  LOCALDB_TRY(row, query->Step(), "read expected file write");
  if (!*row) return false;
  bool matches = query->Int(0) == size_bytes && query->Text(1) == sha256;
  // The SELECT still stands on its row here, and resetting it ends that read before the DELETE on
  // the same table. The columns are compared first because they cannot be read after the reset.
  query->Reset();
  if (!matches) return false;
  // The note is used up by the write it announced.
  TW_TRY_WRAP(conn.Run("DELETE FROM expected_writes WHERE path_key=?", path_key),
              "clear expected file write");
  return true;
}

// Only looks: unlike MatchExpectedWrite it leaves the note in place, so asking does not use it up.
Result<bool> Store::HasExpectedWriteOf(const Context& ctx, std::string_view path_key,
                                       std::string_view node_id) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file write");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT 1 FROM expected_writes WHERE path_key=? AND node_id=?",
                                  path_key, node_id),
              "read expected file write");
  LOCALDB_TRY(row, query->Step(), "read expected file write");
  return *row;
}

// A note for the same path and node but with another size or hash gives false here, while the
// shorter overload gives true.
Result<bool> Store::HasExpectedWriteOf(const Context& ctx, std::string_view path_key,
                                       std::string_view node_id, int64_t size_bytes,
                                       std::string_view sha256) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file write");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT 1 FROM expected_writes WHERE path_key=? AND node_id=? "
                                  "AND size_bytes=? AND sha256=?",
                                  path_key, node_id, size_bytes, sha256),
              "read expected file write");
  LOCALDB_TRY(row, query->Step(), "read expected file write");
  return *row;
}

// Several paths can await the same content, such as two copies of one file, so every matching key
// is returned. The query sets no order, and no match gives an empty vector.
Result<std::vector<std::string>> Store::ExpectedWriteKeysWithContent(const Context& ctx,
                                                                     int64_t size_bytes,
                                                                     std::string_view sha256) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file writes");
  LOCALDB_TRY(
      query,
      lease->conn().Query("SELECT path_key FROM expected_writes WHERE size_bytes=? AND sha256=?",
                          size_bytes, sha256),
      "read expected file writes");
  std::vector<std::string> keys;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "read expected file writes");
    if (!*row) break;
    keys.push_back(query->Text(0));
  }
  return keys;
}

// A path without a note is not an error but an empty string, which callers must tell apart from a
// node id.
Result<std::string> Store::ExpectedWriteNodeAt(const Context& ctx, std::string_view path_key) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file write");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT node_id FROM expected_writes WHERE path_key=?", path_key),
              "read expected file write");
  LOCALDB_TRY(row, query->Step(), "read expected file write");
  if (!*row) return std::string();
  return query->Text(0);
}

Result<std::vector<ExpectedWriteNote>> Store::ExpectedWritesOf(const Context& ctx,
                                                               std::string_view node_id) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file writes");
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT path_key,size_bytes,sha256,expires_at FROM "
                                  "expected_writes WHERE node_id=?",
                                  node_id),
              "read expected file writes");
  std::vector<ExpectedWriteNote> notes;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "read expected file writes");
    if (!*row) break;
    // The expiry is kept as RFC 3339 text. One row whose text does not parse fails the entire call
    // rather than being left out of the list.
    auto expires = base::ParseRFC3339(query->Text(3));
    TW_TRY_WRAP(expires, "read expected file writes");
    notes.push_back(
        {query->Text(0), std::string(node_id), query->Int(1), query->Text(2), *expires});
  }
  return notes;
}

// Moves the note at from_key and those below it in one statement. From "a" to "b/c", the key "a"
// becomes "b/c" and "a/x" keeps its tail "/x" to become "b/c/x"; "ab" stays, because the prefix
// compared is "a/".
Status Store::MoveExpectedWrites(const Context& ctx, std::string_view from_key,
                                 std::string_view to_key) {
  if (from_key.empty() || from_key == to_key) return base::Ok();
  LOCALDB_TRY(lease, acquire(ctx), "move expected file writes");
  const std::string below = std::string(from_key) + "/";
  // OR REPLACE lets a moved note displace one already at its new key, where a plain UPDATE would
  // fail on the unique key. Comparing with substr takes the prefix literally, whereas LIKE would
  // treat "%" and "_" in a path as wildcards.
  TW_TRY_WRAP(lease->conn().Run("UPDATE OR REPLACE expected_writes SET "
                                "path_key=?||substr(path_key,length(?)+1) "
                                "WHERE path_key=? OR substr(path_key,1,length(?))=?",
                                to_key, from_key, from_key, below, below),
              "move expected file writes");
  return base::Ok();
}

// A node with notes at several paths appears once. The set is a copy, so notes recorded or cleared
// later do not change it.
Result<std::unordered_set<std::string>> Store::NodesWithExpectedWrites(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "read expected file writes");
  LOCALDB_TRY(query, lease->conn().Query("SELECT DISTINCT node_id FROM expected_writes"),
              "read expected file writes");
  std::unordered_set<std::string> nodes;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "read expected file writes");
    if (!*row) break;
    nodes.insert(query->Text(0));
  }
  return nodes;
}

}  // namespace tarnwell::localdb
