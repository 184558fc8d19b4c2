// Sync: snapshots, the change feed, acknowledgements and operation documents.
#include <fmt/format.h>

#include "server.h"
#include "tree.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// Writes the position as text, so generation 3 and sequence 41 give "c3.41". ParseChangeCursor
// reads the same form back.
std::string ChangeCursor(int64_t generation, int64_t seq) {
  return fmt::format("c{}.{}", generation, seq);
}

// Takes "c2.17" apart into {2, 17} and returns nullopt for anything malformed. The split is at the
// first dot, so a second dot ends up in the sequence part and is refused there as a non-digit.
std::optional<std::pair<int64_t, int64_t>> ParseChangeCursor(const std::string& text) {
  size_t dot = text.find('.');
  // The shortest valid cursor is "c0.0", hence the minimum of four characters.
  if (text.size() < 4 || text[0] != 'c' || dot == std::string::npos) return std::nullopt;
  auto number = [](const std::string& part) -> std::optional<int64_t> {
    // Eighteen digits always fit in an int64_t, so the multiplication below cannot overflow. The
    // empty check refuses cursors such as "c.12".
    if (part.empty() || part.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  auto generation = number(text.substr(1, dot - 1));
  auto seq = number(text.substr(dot + 1));
  if (!generation || !seq) return std::nullopt;
  return std::make_pair(*generation, *seq);
}

// Copies the user's nodes into snapshot rows through one Tx, together with the feed position they
// belong to. A client pages through the copy with SnapshotNodes, then continues in Changes from
// the returned change_cursor.
void CreateSnapshot(RefServer& s, Call& call) {
  s.KeyedWrite(call, [&](Tx& tx) {
    const std::string& user = call.who.user_id;
    auto q = tx.Q("SELECT last_seq FROM users WHERE id=?");
    q.With(user);
    q.Step();
    int64_t baseline = q.Int(0);
    q.Run();
    std::string id = NewUuid();
    int64_t count = 0;
    {
      // There is no filter on trash_state, so trashed nodes are copied too and their records carry
      // that state.
      auto nodes = tx.Q(NODE_SELECT "WHERE n.user_id=? ORDER BY n.created_at, n.id");
      nodes.With(user);
      while (nodes.Step()) {
        // The ordinals start at 1, which lets SnapshotNodes use 0 as "before the first row". After
        // the loop, count is also the number of nodes.
        tx.Q("INSERT INTO snapshot_nodes VALUES (?,?,?)")
            .With(id, ++count, SyncNodeJson(ReadNode(nodes)).dump())
            .Run();
      }
    }
    // The lifetime is in seconds and the clock in milliseconds, so a lifetime of 60 adds 60000.
    int64_t expires = call.now_ms + s.options().snapshot_ttl_s * 1000;
    // The current snapshot generation is stored with the row, so raising that generation later
    // expires the snapshot before its time is up.
    tx.Q("INSERT INTO snapshots VALUES (?,?,?,?,?,?,?)")
        .With(id, user, baseline, count, call.now_ms, expires, MetaValue(tx, "snapshot_generation"))
        .Run();
    call.Reply(201, {{"snapshot_id", id},
                     {"baseline_sequence", baseline},
                     {"change_cursor", ChangeCursor(MetaValue(tx, "cursor_generation"), baseline)},
                     {"expires_at", Rfc3339(expires)},
                     {"node_count", count}});
  });
}

// Serves one page of a stored snapshot, in ordinal order. Later changes to the tree do not alter
// the pages, because the records were serialised when the snapshot was made.
void SnapshotNodes(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call, 200, false);
  int64_t after = 0;
  std::string cursor = call.Query("cursor");
  if (!cursor.empty()) {
    // A cursor is "s" and 1 to 17 digits, so std::stoll below can neither fail nor overflow.
    // "s200" means that rows up to ordinal 200 have been delivered.
    bool ok = cursor.size() > 1 && cursor.size() < 19 && cursor[0] == 's';
    for (size_t i = 1; ok && i < cursor.size(); ++i) ok = cursor[i] >= '0' && cursor[i] <= '9';
    if (!ok) throw ApiError(400, "INVALID_CURSOR", "unknown cursor");
    after = std::stoll(cursor.substr(1));
  }
  Tx tx = s.db().Read();
  // The user is part of the lookup, so another user's snapshot is reported as not found.
  auto q = tx.Q("SELECT expires_at, generation FROM snapshots WHERE id=? AND user_id=?");
  q.With(call.Param(1), call.who.user_id);
  if (!q.Step()) throw NotFound("snapshot");
  // A snapshot has expired once its expiry time is reached, or when it was made under an older
  // generation.
  if (q.Int(0) <= call.now_ms || q.Int(1) < MetaValue(tx, "snapshot_generation")) {
    throw ApiError(410, "SNAPSHOT_EXPIRED", "the snapshot has expired; create a new one");
  }
  int64_t limit = page.limit;
  std::string body = R"({"data":[)";
  auto rows = tx.Q(
      "SELECT ord, record FROM snapshot_nodes WHERE snapshot_id=? AND ord>? ORDER BY ord "
      "LIMIT ?");
  // One row more than the limit is requested. With a limit of 200, a 201st row only sets has_more
  // and is left out of the page.
  rows.With(call.Param(1), after, limit + 1);
  int64_t n = 0, last = after;
  bool has_more = false;
  while (rows.Step()) {
    if (n == limit) {
      has_more = true;
      break;
    }
    // The record is already JSON text, so it is joined into the body without being parsed again.
    if (n++ > 0) body += ",";
    body += rows.Text(1);
    last = rows.Int(0);
  }
  // The last page has an empty next_cursor. Otherwise the cursor holds the ordinal of the last row
  // that was delivered.
  Json page_info = {{"next_cursor", has_more ? "s" + std::to_string(last) : ""},
                    {"has_more", has_more}};
  body += "],\"page\":" + page_info.dump() + "}";
  call.ReplyRaw(200, body);
}

// Serves one page of the user's events after the cursor. The generation, the limits of the feed
// and the events are read through the same Tx. Status 410 tells the client that its position
// cannot be continued, while 400 means the cursor is malformed.
void Changes(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call, 200, false);
  int64_t limit = page.limit;
  std::string cursor = call.Query("cursor");
  Tx tx = s.db().Read();
  int64_t generation = MetaValue(tx, "cursor_generation");
  auto q = tx.Q("SELECT last_seq, pruned_through FROM users WHERE id=?");
  q.With(call.who.user_id);
  q.Step();
  int64_t high = q.Int(0), pruned = q.Int(1);
  q.Run();
  int64_t after = 0;
  if (!cursor.empty()) {
    auto parsed = ParseChangeCursor(cursor);
    if (!parsed) throw ApiError(400, "INVALID_CURSOR", "unknown cursor");
    // A cursor is refused when it comes from another generation or lies past the last sequence
    // assigned to this user.
    if (parsed->first != generation || parsed->second > high) {
      throw ApiError(410, "CURSOR_EXPIRED", "the change cursor can no longer be served");
    }
    after = parsed->second;
  }
  // This also covers a request without a cursor, which starts at 0 and fails once anything is
  // pruned. If pruned is 50, a cursor at 49 is refused, but one at 50 works because the next event
  // needed is 51.
  if (after < pruned) {
    throw ApiError(410, "CURSOR_EXPIRED", "the change cursor can no longer be served");
  }
  std::string body = R"({"data":[)";
  auto rows = tx.Q(
      "SELECT seq, event_id, event_type, payload FROM events WHERE user_id=? AND seq>? "
      "ORDER BY seq LIMIT ?");
  rows.With(call.who.user_id, after, limit + 1);
  int64_t n = 0, last = after;
  bool has_more = false;
  while (rows.Step()) {
    if (n == limit) {
      has_more = true;
      break;
    }
    if (n++ > 0) body += ",";
    last = rows.Int(0);
    // The event id and type are dumped as JSON strings to get quotes and escapes. The payload is
    // stored as JSON and goes in unchanged. Doubled braces are literal braces for fmt.
    body += fmt::format(R"({{"event_id":{},"sequence":{},"event_type":{},"payload_version":1,)"
                        R"("payload":{}}})",
                        Json(rows.Text(1)).dump(), last, Json(rows.Text(2)).dump(), rows.Text(3));
  }
  // Unlike a snapshot page, this always returns a usable cursor. On an empty page it repeats the
  // current position, so the client can poll again from there.
  Json page_info = {{"next_cursor", ChangeCursor(generation, last)}, {"has_more", has_more}};
  body += "],\"page\":" + page_info.dump() + ",\"high_watermark\":" + std::to_string(high) + "}";
  call.ReplyRaw(200, body);
}

// Stores how far a device has read, one row per device. The range check and the upsert share a
// write transaction. A later call replaces the whole position, including the snapshot id when that
// is omitted.
void Acknowledge(RefServer& s, Call& call) {
  Json body = call.Body();
  auto seq = OptInt(body, "acknowledged_sequence");
  std::string snapshot = OptString(body, "snapshot_id").value_or("");
  if (!seq || *seq < 0) throw BadRequest("\"acknowledged_sequence\" must be a sequence number");
  Tx tx = s.db().Write();
  auto q = tx.Q("SELECT last_seq FROM users WHERE id=?");
  q.With(call.who.user_id);
  q.Step();
  if (*seq > q.Int(0)) {
    throw ApiError(400, "INVALID_SEQUENCE", "the sequence is beyond the feed");
  }
  q.Run();
  if (!snapshot.empty()) {
    auto snap = tx.Q("SELECT 1 FROM snapshots WHERE id=? AND user_id=?");
    snap.With(snapshot, call.who.user_id);
    if (!snap.Step()) throw NotFound("snapshot");
  }
  tx.Q("INSERT INTO sync_cursors VALUES (?,?,?,?,?) ON CONFLICT (device_id) DO UPDATE SET "
       "acknowledged_seq=excluded.acknowledged_seq, snapshot_id=excluded.snapshot_id, "
       "updated_at=excluded.updated_at")
      .Bind(1, call.who.device_id)
      .Bind(2, call.who.user_id)
      .Bind(3, *seq)
      .BindOpt(4, snapshot)
      .Bind(5, call.now_ms)
      .Run();
  tx.Commit();
  call.Reply(200, {{"acknowledged_sequence", *seq}, {"snapshot_id", snapshot}});
}

// Builds the result for one operation. Callers pass an empty code on success and sequence 0 when
// nothing was applied.
Json Verdict(const std::string& operation_id, const std::string& status, const std::string& code,
             const std::string& node_id, const std::string& name, int64_t seq) {
  return {{"operation_id", operation_id}, {"status", status}, {"code", code},
          {"node_id", node_id},           {"name", name},     {"event_sequence", seq}};
}

// Applies one operation document; ApiErrors become conflict or rejected verdicts.
Json ApplyOperation(Tree& tree, const std::string& user, const Json& op,
                    const std::string& operation_id) {
  std::string kind = OptString(op, "kind").value_or("");
  std::string node_id = OptString(op, "node_id").value_or("");
  auto base_lock = OptInt(op, "base_lock_version");
  if (kind == "create_directory") {
    // The client's node_id is only a proposal. CreateDirectory may choose another id, so the
    // client must use the one in the verdict.
    NodeRow dir =
        tree.CreateDirectory(user, ReqString(op, "parent_id"), ReqString(op, "name"), node_id);
    return Verdict(operation_id, "succeeded", "", dir.id, dir.name, dir.last_event_seq);
  }
  if (kind != "update_node" && kind != "trash_node") {
    throw ApiError(400, "INVALID_OPERATION", "unknown operation kind");
  }
  NodeRow node = tree.Get(user, node_id);
  // The check applies only if the client sent a base version. With base 3 and a node now at 4, the
  // operation fails before anything is written.
  if (base_lock && *base_lock != node.lock_version) {
    throw ApiError(412, "LOCK_VERSION_MISMATCH", "the node changed on the server");
  }
  // Handled before the liveness check, so trashing a node that is already trashed succeeds without
  // a change.
  if (kind == "trash_node") {
    node = tree.Trash(node);
    return Verdict(operation_id, "succeeded", "", node.id, node.name, node.last_event_seq);
  }
  // Tree::Update would report such a node as not found. Checking here gives NODE_TRASHED, which
  // RunOperation turns into a conflict.
  if (!tree.IsLive(node)) throw ApiError(409, "NODE_TRASHED", "the node is in the trash");
  node = tree.Update(node, OptString(op, "name"), OptString(op, "parent_id"));
  return Verdict(operation_id, "succeeded", "", node.id, node.name, node.last_event_seq);
}

// Runs one operation in its own write transaction and stores the verdict under its key. Repeating
// the key returns the stored verdict, even a conflict or rejection, so a new attempt after those
// needs a new key.
Json RunOperation(RefServer& s, Call& call, const Json& op) {
  if (!op.is_object()) return Verdict("", "rejected", "INVALID_OPERATION", "", "", 0);
  std::string operation_id, key;
  try {
    operation_id = OptString(op, "operation_id").value_or("");
    // Without an explicit key the operation id serves as one, so sending the same operation again
    // is a replay.
    key = OptString(op, "idempotency_key").value_or(operation_id);
  } catch (const ApiError&) {
    return Verdict("", "rejected", "INVALID_OPERATION", "", "", 0);
  }
  if (operation_id.empty() || key.size() > 200) {
    return Verdict(operation_id, "rejected", "INVALID_OPERATION", "", "", 0);
  }
  std::string stored_key = "op:" + key;
  Tx tx = s.db().Write();
  {
    auto q = tx.Q("SELECT body FROM idempotency WHERE user_id=? AND key=?");
    q.With(call.who.user_id, stored_key);
    if (q.Step()) return Json::parse(q.Text(0));
  }
  // Comes after the replay lookup, so stored verdicts do not use up the counter. Nothing is stored
  // here, so the same key can succeed later.
  if (s.retryable_operations > 0) {
    --s.retryable_operations;
    return Verdict(operation_id, "retryable_error", "UNAVAILABLE", "", "", 0);
  }
  std::string node_id =
      op.contains("node_id") && op["node_id"].is_string() ? op["node_id"].get<std::string>() : "";
  Json verdict;
  // The savepoint lets a failed operation be undone while the transaction stays open to record its
  // verdict.
  tx.Exec("SAVEPOINT operation");
  Tree tree(tx, s.hub(), call.now_ms);
  try {
    verdict = ApplyOperation(tree, call.who.user_id, op, operation_id);
    tx.Exec("RELEASE operation");
  } catch (const ApiError& e) {
    tx.Exec("ROLLBACK TO operation");
    // ROLLBACK TO undoes the changes but leaves the savepoint in place, so it still has to be
    // released.
    tx.Exec("RELEASE operation");
    // Server-side failures leave before the insert and commit, so the key stays free for a retry.
    if (e.status >= 500) return Verdict(operation_id, "retryable_error", e.code, node_id, "", 0);
    // These codes mean that the server's state differs from what the client expected. Others, such
    // as INVALID_NAME, become rejections.
    bool conflict = e.code == "NAME_CONFLICT" || e.code == "LOCK_VERSION_MISMATCH" ||
                    e.code == "NODE_TRASHED" || e.code == "VERSION_CONFLICT";
    verdict = Verdict(operation_id, conflict ? "conflict" : "rejected", e.code, node_id, "", 0);
  }
  tx.Q("INSERT INTO idempotency VALUES (?,?,?,200,?,?)")
      .With(call.who.user_id, stored_key, Sha256Hex(op.dump()), verdict.dump(), call.now_ms)
      .Run();
  tx.Commit();
  return verdict;
}

// Runs the operations in list order and returns the verdicts in the same order. Each one commits
// before the next starts, so a later operation can build on an earlier one, and a failure does not
// undo its predecessors.
void SubmitOperations(RefServer& s, Call& call) {
  Json body = call.Body();
  auto it = body.find("operations");
  if (it == body.end() || !it->is_array() || it->empty() || it->size() > 100) {
    throw BadRequest("\"operations\" must be a list of 1 to 100 operations");
  }
  Json results = Json::array();
  for (const Json& op : *it) {
    try {
      // A database error is reported for this operation alone, and the remaining ones still run.
      results.push_back(RunOperation(s, call, op));
    } catch (const DbError&) {
      results.push_back(Verdict(op.is_object() ? op.value("operation_id", "") : "",
                                "retryable_error", "INTERNAL", "", "", 0));
    }
  }
  call.Reply(200, results);
}

}  // namespace

void RegisterSyncRoutes(RefServer& s) {
  s.Route("POST", "/api/v1/sync/snapshots", Access::kUser, [&s](Call& c) { CreateSnapshot(s, c); });
  // The group in the pattern is the snapshot id that SnapshotNodes reads as Param(1).
  s.Route("GET", "/api/v1/sync/snapshots/([^/]+)/nodes", Access::kUser,
          [&s](Call& c) { SnapshotNodes(s, c); });
  s.Route("GET", "/api/v1/sync/changes", Access::kUser, [&s](Call& c) { Changes(s, c); });
  s.Route("PUT", "/api/v1/sync/cursor", Access::kUser, [&s](Call& c) { Acknowledge(s, c); });
  s.Route("POST", "/api/v1/sync/operations", Access::kUser,
          [&s](Call& c) { SubmitOperations(s, c); });
}

}  // namespace tarnwell::refserver
