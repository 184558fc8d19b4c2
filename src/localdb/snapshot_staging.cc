// Snapshot staging: pages of a server snapshot kept apart until the whole snapshot is swapped in.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "localdb/store_internal.h"

namespace tarnwell::localdb {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

constexpr char kDecodeStaged[] = "decode staged snapshot node";

// The "id" member of one snapshot record.
Result<std::string> stagedNodeID(const std::string& record) {
  nlohmann::json parsed;
  // The parser reports malformed text by throwing; it is turned into an error here so that callers
  // only have a Result to check.
  try {
    parsed = nlohmann::json::parse(record);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap(Error::New(e.what()), kDecodeStaged));
  }
  if (!parsed.is_object()) {
    return Fail(Error::Wrap(Error::New("snapshot node is not a JSON object"), kDecodeStaged));
  }
  auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_string()) {
    return Fail(Error::Wrap(Error::New("snapshot node has no text \"id\""), kDecodeStaged));
  }
  std::string value = id->get<std::string>();
  // The id is the key of snapshot_nodes, so records with an empty one would overwrite each other.
  if (value.empty()) return Fail(kDecodeStaged);
  return value;
}

}  // namespace

// Starts over: whatever was staged is dropped and the page cursor emptied in the transaction that
// records the new boundary. The nodes, the inbox and the three sequences stay as they are until
// CommitSnapshotFrom, so an abandoned snapshot costs no mapping.
Status Store::BeginSnapshot(const Context& ctx, std::string_view snapshot_id, int64_t baseline,
                            std::string_view change_cursor) {
  if (snapshot_id.empty() || baseline < 0 || change_cursor.empty()) {
    return Fail("invalid snapshot boundary");
  }
  LOCALDB_TRY(lease, acquire(ctx), "begin local snapshot");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin local snapshot");
  TW_TRY_WRAP(conn.Run("DELETE FROM snapshot_nodes"), "clear previous snapshot staging");
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET snapshot_id=?,snapshot_baseline=?,change_cursor=?,"
                       "snapshot_cursor='',status='snapshotting' WHERE id=1",
                       snapshot_id, baseline, change_cursor),
              "save snapshot boundary");
  TW_TRY_WRAP(tx->Commit(), "commit snapshot boundary");
  return base::Ok();
}

// Records and next cursor are committed together, so the saved cursor matches the staged pages
// after an interruption, and one bad record discards its whole page. A page staged twice
// overwrites its rows by id, and an empty page still moves the cursor.
Status Store::StageSnapshotPage(const Context& ctx, std::span<const std::string> records,
                                std::string_view next_cursor) {
  LOCALDB_TRY(lease, acquire(ctx), "begin snapshot page");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin snapshot page");
  LOCALDB_TRY(insert,
              conn.Prepare("INSERT INTO snapshot_nodes(id,payload_json) VALUES(?,?) "
                           "ON CONFLICT(id) DO UPDATE SET payload_json=excluded.payload_json"),
              "stage snapshot node");
  for (const std::string& record : records) {
    auto id = stagedNodeID(record);
    if (!id) return Fail(id.error());
    // One statement serves all records, and SQLite refuses new bindings on a statement that has
    // run until it is reset.
    insert->Reset();
    TW_TRY_WRAP(insert->Bind(1, *id).BindBlob(2, record).Run(), "stage snapshot node");
  }
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET snapshot_cursor=? WHERE id=1", next_cursor),
              "save snapshot page cursor");
  TW_TRY_WRAP(tx->Commit(), "commit snapshot page");
  return base::Ok();
}

Result<std::vector<std::string>> Store::StagedNodes(const Context& ctx) {
  std::vector<std::string> records;
  TW_TRY(ForEachStagedNode(ctx, [&](const std::string& record) {
    records.push_back(record);
    return base::Ok();
  }));
  return records;
}

// The connection stays leased while take runs, so take must not call the store: such a call would
// wait for the lease held here.
Status Store::ForEachStagedNode(const Context& ctx,
                                const std::function<Status(const std::string&)>& take) {
  LOCALDB_TRY(lease, acquire(ctx), "read staged snapshot nodes");
  LOCALDB_TRY(query, lease->conn().Query("SELECT payload_json FROM snapshot_nodes ORDER BY id"),
              "read staged snapshot nodes");
  while (true) {
    LOCALDB_TRY(row, query->Step(), "scan staged snapshot node");
    if (!*row) break;
    TW_TRY(take(query->Blob(0)));
  }
  return base::Ok();
}

// Feeds the span to CommitSnapshotFrom one mapping at a time: two mappings give true, true, false.
// An empty span is accepted and leaves the store without mappings.
Status Store::CommitSnapshot(const Context& ctx, std::span<const Node> mappings) {
  auto next = mappings.begin();
  return CommitSnapshotFrom(ctx, [&](Node& node) {
    if (next == mappings.end()) return false;
    node = *next++;
    return true;
  });
}

// Needs the status set by BeginSnapshot; a repeated commit finds 'catching_up' instead and fails
// with ErrNotFound. Mappings, inbox and position change in one transaction, so a failure partway
// keeps the old ones. next runs under the lease and must not call the store.
Status Store::CommitSnapshotFrom(const Context& ctx, const std::function<bool(Node&)>& next) {
  LOCALDB_TRY(lease, acquire(ctx), "begin snapshot commit");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin snapshot commit");
  LOCALDB_TRY(boundary,
              conn.Query("SELECT snapshot_id,snapshot_baseline,change_cursor FROM sync_state "
                         "WHERE id=1 AND status='snapshotting'"),
              "read snapshot boundary before commit");
  LOCALDB_TRY(row, boundary->Step(), "read snapshot boundary before commit");
  if (!*row) return Fail(Error::Wrap(ErrNotFound, "read snapshot boundary before commit"));
  std::string snapshot_id = boundary->Text(0);
  int64_t baseline = boundary->Int(1);
  std::string change_cursor = boundary->Text(2);
  // The values are already copied out; the reset ends this read before the tables are rewritten.
  boundary->Reset();
  if (snapshot_id.empty() || change_cursor.empty()) return Fail("snapshot boundary is missing");

  TW_TRY_WRAP(conn.Run("DELETE FROM nodes"), "replace local snapshot nodes");
  // Events kept for the old position go too, since the sequences restart at the baseline.
  TW_TRY_WRAP(conn.Run("DELETE FROM inbox"), "replace local event inbox");
  LOCALDB_TRY(insert,
              conn.Prepare(fmt::format("INSERT INTO nodes({}) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                       kNodeColumns)),
              "install snapshot node");
  // One object is reused for all rows, so next must set every field, or the previous mapping's
  // value is stored again.
  Node node;
  while (next(node)) {
    insert->Reset();
    bindNode(*insert, node);
    TW_TRY_WRAP(insert->Run(), fmt::format("install snapshot node {}", node.ID));
  }
  // With a baseline of 120, all three sequences become 120. snapshot_id and snapshot_baseline stay
  // set until CompleteSnapshotAck clears them.
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET received_sequence=?,acknowledged_sequence=?,"
                       "applied_sequence=?,snapshot_cursor='',status='catching_up' WHERE id=1",
                       baseline, baseline, baseline),
              "install snapshot position");
  TW_TRY_WRAP(conn.Run("DELETE FROM snapshot_nodes"), "remove committed snapshot staging");
  TW_TRY_WRAP(tx->Commit(), "commit local snapshot");
  return base::Ok();
}

// Call this only after the commit: the current status is not tested, and going 'online' earlier
// would leave CommitSnapshotFrom without a boundary to find.
Status Store::CompleteSnapshotAck(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "finish local snapshot acknowledgement");
  TW_TRY_WRAP(lease->conn().Run("UPDATE sync_state SET snapshot_id='',snapshot_baseline=0,"
                                "status='online' WHERE id=1"),
              "finish local snapshot acknowledgement");
  return base::Ok();
}

}  // namespace tarnwell::localdb
