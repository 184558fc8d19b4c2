// The sync position and the event inbox.
#include <fmt/format.h>

#include "localdb/store_internal.h"
#include "localdb/text_checks.h"

namespace tarnwell::localdb {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Replaces a limit that is out of range; kMaxEventLimit is the largest one accepted as given.
constexpr int kDefaultEventLimit = 50;
constexpr int kMaxEventLimit = 200;

// Stores one event of a page, or skips it when it is a faithful re-delivery. `received` is the
// received sequence as raised by the events before it.
Status receiveEventLocked(Connection& conn, int64_t& received, const Event& event) {
  // Checked before the sequence is looked at, so a re-delivered event with another payload version
  // fails too.
  if (event.PayloadVersion != 1) {
    return Fail(fmt::format("unsupported sync payload version {} at sequence {}",
                            event.PayloadVersion, event.Sequence));
  }
  // Compared by difference: at the largest sequence, received + 1 does not exist.
  if (event.Sequence > received && event.Sequence - received > 1) {
    // With 7 received, event 9 stops here with "expected 8, got 9". The sum cannot overflow,
    // because a sequence above `received` exists whenever this line is reached.
    return Fail(
        fmt::format("event sequence gap: expected {}, got {}", received + 1, event.Sequence));
  }
  // Past the gap check a larger sequence is exactly received + 1. Anything at or below `received`
  // falls through to the comparison with the stored row.
  if (event.Sequence > received) {
    if (event.EventID.empty() || !ValidJSON(event.Payload)) {
      return Fail(fmt::format("invalid event at sequence {}", event.Sequence));
    }
    auto insert = conn.Query(
        "INSERT INTO inbox(sequence,event_id,event_type,payload_version,payload_json) "
        "VALUES(?,?,?,?,?)",
        event.Sequence, event.EventID, event.EventType, int64_t{event.PayloadVersion});
    // Query took the first four values, so the payload goes to the fifth placeholder. A failed
    // prepare and a failed run end up in the same Status and get the same wrapping.
    Status stored = insert ? insert->BindBlob(5, event.Payload).Run() : Fail(insert.error());
    if (!stored) {
      return Fail(Error::Wrap(stored.error(), fmt::format("persist event {}", event.Sequence)));
    }
    // This writes into the caller's state, so the next event of the page is measured against this
    // one.
    received = event.Sequence;
    return base::Ok();
  }
  std::string differs =
      fmt::format("event sequence {} differs from persisted inbox", event.Sequence);
  // A re-delivery writes nothing. The event id alone decides whether it is the same event; type
  // and payload are not compared.
  auto query = conn.Query("SELECT event_id FROM inbox WHERE sequence=?", event.Sequence);
  Result<bool> row = query ? query->Step() : Result<bool>(Fail(query.error()));
  if (!row) return Fail(Error::Wrap(row.error(), differs));
  // The position covers this sequence but the inbox has no row for it, which can happen after
  // SetState raised the position without storing events.
  if (!*row) return Fail(Error::Wrap(ErrNotFound, differs));
  if (query->Text(0) != event.EventID) return Fail(std::move(differs));
  return base::Ok();
}

}  // namespace

// The caller must hold the lease. Receive calls this inside its transaction, so the position it
// reads is the one it then advances.
Result<State> readStateLocked(Connection& conn) {
  auto query = conn.Query(
      "SELECT received_sequence,acknowledged_sequence,applied_sequence,change_cursor,"
      "snapshot_id,snapshot_cursor,snapshot_baseline,status FROM sync_state WHERE id=1");
  if (!query) return Fail(query.error());
  auto row = query->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  // State is filled by position, so the order of the selected columns must match the order of its
  // fields.
  return State{query->Int(0),  query->Int(1),  query->Int(2), query->Text(3),
               query->Text(4), query->Text(5), query->Int(6), query->Text(7)};
}

Result<State> Store::State(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "read local sync state");
  LOCALDB_TRY(state, readStateLocked(lease->conn()), "read local sync state");
  return *state;
}

// Overwrites the whole row, so the caller has to pass every field. A cursor or snapshot id left
// empty in `state` erases the stored one.
Status Store::SetState(const Context& ctx, const localdb::State& state) {
  // Both positions must lie between 0 and the received one, which also rules out a negative
  // received sequence. Received 5 with applied 3 passes; applied 6 is refused.
  if (state.AcknowledgedSequence > state.ReceivedSequence ||
      state.AppliedSequence > state.ReceivedSequence || state.AcknowledgedSequence < 0 ||
      state.AppliedSequence < 0) {
    return Fail("invalid sync sequence positions");
  }
  LOCALDB_TRY(lease, acquire(ctx), "update local sync state");
  TW_TRY_WRAP(
      lease->conn().Run("UPDATE sync_state SET received_sequence=?,acknowledged_sequence=?,"
                        "applied_sequence=?,change_cursor=?,snapshot_id=?,snapshot_cursor=?,"
                        "snapshot_baseline=?,status=? WHERE id=1",
                        state.ReceivedSequence, state.AcknowledgedSequence, state.AppliedSequence,
                        state.ChangeCursor, state.SnapshotID, state.SnapshotCursor,
                        state.SnapshotBaseline, state.Status),
      "update local sync state");
  return base::Ok();
}

// Stores a page as one unit: the commit is reached only after each event and the new position were
// written, and an earlier return leaves the transaction uncommitted. Returns the state as saved.
Result<State> Store::Receive(const Context& ctx, std::span<const Event> events,
                             std::string_view cursor) {
  LOCALDB_TRY(lease, acquire(ctx), "begin event inbox transaction");
  Connection& conn = lease->conn();
  // Declared after the lease and therefore destroyed before it, while the connection is still
  // held.
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin event inbox transaction");
  LOCALDB_TRY(state, readStateLocked(conn), "read inbox position");
  // Events must come in ascending order, though the page may overlap what is stored. With 7
  // received, a page of 6, 7, 8, 9 compares the first two with the inbox, inserts the others and
  // ends at 9.
  for (const Event& event : events) {
    TW_TRY(receiveEventLocked(conn, state->ReceivedSequence, event));
  }
  // An empty cursor keeps the stored one.
  if (!cursor.empty()) state->ChangeCursor = std::string(cursor);
  // Acknowledging up to the received position is right only because the events are committed in
  // this same transaction.
  state->AcknowledgedSequence = state->ReceivedSequence;
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET received_sequence=?, acknowledged_sequence=?, "
                       "change_cursor=? WHERE id=1",
                       state->ReceivedSequence, state->AcknowledgedSequence, state->ChangeCursor),
              "advance inbox position");
  TW_TRY_WRAP(tx->Commit(), "commit inbox page");
  return *state;
}

Result<std::vector<Event>> Store::PendingEvents(const Context& ctx, int limit) {
  // An out-of-range limit becomes the default, not the nearest bound: 0 and 500 both give 50,
  // while 200 stays.
  if (limit < 1 || limit > kMaxEventLimit) limit = kDefaultEventLimit;
  LOCALDB_TRY(lease, acquire(ctx), "list pending events");
  // Events are applied in sequence order and each is marked with the position that passes it,
  // so the unapplied ones lie past that position: starting there keeps the inbox's whole
  // applied history from being read again for every batch.
  LOCALDB_TRY(query,
              lease->conn().Query(
                  "SELECT sequence,event_id,event_type,payload_version,payload_json FROM inbox "
                  "WHERE sequence>(SELECT applied_sequence FROM sync_state WHERE id=1) "
                  "AND applied=0 ORDER BY sequence LIMIT ?",
                  int64_t{limit}),
              "list pending events");
  std::vector<Event> events;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "scan pending event");
    if (!*row) break;
    // receiveEventLocked stores only payload version 1, so narrowing the column to int loses
    // nothing for its rows.
    events.push_back(Event{query->Int(0), query->Text(1), query->Text(2),
                           static_cast<int>(query->Int(3)), query->Blob(4)});
  }
  return events;
}

Status Store::MarkApplied(const Context& ctx, int64_t sequence) {
  return markApplied(ctx, sequence, nullptr);
}

Status Store::MarkApplied(const Context& ctx, int64_t sequence, const Node& mapping) {
  return markApplied(ctx, sequence, &mapping);
}

// Both public overloads end here; a null mapping means the event has no node to record. Node,
// inbox flag and position change in one transaction, so a failure between them cannot leave a node
// saved with the position still behind it.
Status Store::markApplied(const Context& ctx, int64_t sequence, const Node* mapping) {
  LOCALDB_TRY(lease, acquire(ctx), "begin apply transaction");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin apply transaction");
  LOCALDB_TRY(query, conn.Query("SELECT applied_sequence FROM sync_state WHERE id=1"),
              "read applied position");
  LOCALDB_TRY(row, query->Step(), "read applied position");
  if (!*row) return Fail(Error::Wrap(ErrNotFound, "read applied position"));
  int64_t applied = query->Int(0);
  // The position has been copied out, so the read is ended before the connection goes on to write.
  query->Reset();
  // Only the direct successor passes: after 4, sequence 5 is accepted while 4 and 6 are refused.
  // This keeps the position free of holes, which PendingEvents relies on when it starts reading
  // there.
  if (sequence <= applied || sequence - applied != 1) {
    return Fail(fmt::format("cannot apply sequence {} after {}", sequence, applied));
  }
  if (mapping != nullptr) TW_TRY(upsertNodeLocked(conn, *mapping));
  TW_TRY_WRAP(conn.Run("UPDATE inbox SET applied=1 WHERE sequence=?", sequence),
              "mark event applied");
  // PendingEvents filters on both the flag and this position, so the two have to move together.
  TW_TRY_WRAP(conn.Run("UPDATE sync_state SET applied_sequence=? WHERE id=1", sequence),
              "advance applied position");
  TW_TRY_WRAP(tx->Commit(), "commit applied position");
  return base::Ok();
}

}  // namespace tarnwell::localdb
