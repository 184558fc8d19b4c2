// The cloud file space: nodes, listings, favourites, recent files, trash.
#include "server.h"
#include "tree.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// Matches one path segment, never a slash. As the only capture group in the patterns below, it is
// what handlers read as Param(1); index 0 is the whole match.
constexpr const char* kId = "([^/]+)";

// Runs a listing whose placeholders must come in the order user, argument, limit, offset. The SQL
// has to select the node columns first, because ReadNode reads the row by position.
Json NodePage(Tx& tx, const char* sql, const std::string& user, const std::string& arg,
              const PageRequest& page) {
  Json items = Json::array();
  auto q = tx.Q(sql);
  // One row more than the page is requested so that ReplyPage can tell whether another page
  // exists. With limit 100 the query asks for 101 rows.
  q.With(user, arg, page.limit + 1, page.offset);
  while (q.Step()) items.push_back(NodeJson(ReadNode(q)));
  return items;
}

// The directory is looked up for the calling user before the query, in the same read transaction,
// so the check and the listing see the same data.
void ListChildren(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Tree tree(tx, s.hub(), call.now_ms);
  NodeRow dir = tree.GetLiveDir(call.who.user_id, call.Param(1));
  // The comparison n.kind='file' yields 0 or 1, so directories sort ahead of files. The final n.id
  // breaks ties between equal names; without a total order, offset paging could repeat or skip
  // rows between pages.
  Json items = NodePage(tx,
                        NODE_SELECT
                        "WHERE n.user_id=? AND n.parent_id=? AND n.trash_state='active' "
                        "ORDER BY n.kind='file', n.name COLLATE NOCASE, n.id LIMIT ? OFFSET ?",
                        call.who.user_id, dir.id, page);
  ReplyPage(call, std::move(items), page);
}

// Substring search over the caller's live nodes. A missing or empty name gives the pattern "%%",
// which matches every name, and the root is left out because it has no parent.
void Search(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  std::string pattern = "%";
  for (char c : call.Query("name")) {
    // LIKE wildcards in the user's text are escaped to match literally, and so is the escape
    // character itself. The input 50%_a becomes %50\%\_a% once the outer wildcards are added.
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += "%";
  Tx tx = s.db().Read();
  Json items = NodePage(tx,
                        LIVE_CTE NODE_SELECT
                        "JOIN live ON live.id=n.id WHERE n.parent_id IS NOT NULL AND "
                        "n.name LIKE ? ESCAPE '\\' ORDER BY n.name COLLATE NOCASE, n.id "
                        "LIMIT ? OFFSET ?",
                        call.who.user_id, pattern, page);
  ReplyPage(call, std::move(items), page);
}

// Lists nodes by latest access. The join with live drops rows whose node is no longer live,
// although their entry in recent may still exist.
void Recent(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Json items = Json::array();
  // In SQLite a plain ? takes the next number after the highest one used so far. The user id is ?1
  // wherever it appears, so limit and offset become ?2 and ?3, matching the three bound values.
  auto q = tx.Q(LIVE_CTE NODE_COLUMNS ", r.accessed_at" NODE_FROM
                                      "JOIN recent r ON r.node_id=n.id JOIN live ON live.id=n.id "
                                      "WHERE r.user_id=?1 ORDER BY r.accessed_at DESC, n.id "
                                      "LIMIT ? OFFSET ?");
  q.With(call.who.user_id, page.limit + 1, page.offset);
  while (q.Step()) {
    // Column 15 is the timestamp appended right after the node columns, which take 0 to 14. Adding
    // a node column shifts it, here and in Favorites.
    items.push_back({{"node", NodeJson(ReadNode(q))}, {"accessed_at", Rfc3339(q.Int(15))}});
  }
  ReplyPage(call, std::move(items), page);
}

// Built like Recent, with the same parameter numbering and the same position for the extra column,
// but ordered by when the favourite was set.
void Favorites(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Json items = Json::array();
  auto q =
      tx.Q(LIVE_CTE NODE_COLUMNS ", f.favorited_at" NODE_FROM
                                 "JOIN favorites f ON f.node_id=n.id JOIN live ON live.id=n.id "
                                 "WHERE f.user_id=?1 ORDER BY f.favorited_at DESC, n.id "
                                 "LIMIT ? OFFSET ?");
  q.With(call.who.user_id, page.limit + 1, page.offset);
  while (q.Step()) {
    items.push_back({{"node", NodeJson(ReadNode(q))}, {"favorited_at", Rfc3339(q.Int(15))}});
  }
  ReplyPage(call, std::move(items), page);
}

void SetFavorite(RefServer& s, Call& call, bool on) {
  Tx tx = s.db().Write();
  Tree tree(tx, s.hub(), call.now_ms);
  // Setting a favourite needs a live node, while clearing one uses the wider lookup that also
  // finds trashed nodes, so a favourite can still be removed after its node went to the trash.
  NodeRow node = on ? tree.GetLive(call.who.user_id, call.Param(1))
                    : tree.Get(call.who.user_id, call.Param(1));
  if (on) {
    // An existing row is left as it is, so repeating the PUT keeps the first favourite time and
    // the node's place in the list.
    tx.Q("INSERT OR IGNORE INTO favorites VALUES (?,?,?)")
        .With(call.who.user_id, node.id, call.now_ms)
        .Run();
  } else {
    // Deleting a row that does not exist changes nothing and still answers 200, so the call can be
    // repeated.
    tx.Q("DELETE FROM favorites WHERE user_id=? AND node_id=?")
        .With(call.who.user_id, node.id)
        .Run();
  }
  tx.Commit();
  call.Reply(200, {{"node_id", node.id}, {"favorite", on}});
}

// Selects only the few columns it reports, so it builds the JSON itself instead of going through
// NodePage and NodeJson.
void TrashList(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Json items = Json::array();
  auto q = tx.Q(
      "SELECT id, original_parent_id, kind, name, trashed_at FROM nodes WHERE user_id=? AND "
      "trash_state='trashed' ORDER BY trashed_at DESC, id LIMIT ? OFFSET ?");
  q.With(call.who.user_id, page.limit + 1, page.offset);
  while (q.Step()) {
    // Times are stored in milliseconds and the retention option in seconds, hence the factor 1000:
    // a retention of 86400 puts purge_after 86,400,000 ms after trashed_at.
    items.push_back({{"id", q.Text(0)},
                     {"original_parent_id", q.Text(1)},
                     {"kind", q.Text(2)},
                     {"name", q.Text(3)},
                     {"trashed_at", Rfc3339(q.Int(4))},
                     {"purge_after", Rfc3339(q.Int(4) + s.options().trash_retention_s * 1000)}});
  }
  ReplyPage(call, std::move(items), page);
}

// The body is read before KeyedWrite, so a malformed request throws before any write begins. The
// callback only fills in the reply and does not commit, unlike the handlers that open their own
// transaction.
void CreateDirectory(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string parent = ReqString(body, "parent_id");
  std::string name = ReqString(body, "name");
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    NodeRow dir = tree.CreateDirectory(call.who.user_id, parent, name);
    call.Reply(201, {{"id", dir.id}});
  });
}

// Renames a node, moves it, or both. A field that is absent or null reaches Tree::Update as an
// empty optional, and an empty body is accepted.
void UpdateNode(RefServer& s, Call& call) {
  int64_t lock = RequireIfMatch(call);
  Json body = call.Body(true);
  auto name = OptString(body, "name");
  auto parent = OptString(body, "parent_id");
  Tx tx = s.db().Write();
  Tree tree(tx, s.hub(), call.now_ms);
  NodeRow node = tree.GetLive(call.who.user_id, call.Param(1));
  // The version is read and compared inside the write transaction that also makes the change, so
  // no other writer can slip in between. A client holding version 7 of a node now at 8 gets 412,
  // and the throw skips the commit.
  if (node.lock_version != lock) {
    throw ApiError(412, "PRECONDITION_FAILED", "the node changed; reload it and try again");
  }
  node = tree.Update(node, name, parent);
  tx.Commit();
  call.Reply(200, NodeJson(node));
}

// The source must be live and belong to the caller. It is looked up inside the keyed callback, so
// the check and the copy share one transaction.
void CopyNode(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string parent = ReqString(body, "parent_id");
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    NodeRow source = tree.GetLive(call.who.user_id, call.Param(1));
    NodeRow copy = tree.Copy(source, parent);
    call.Reply(201, {{"id", copy.id}});
  });
}

// Uses Get instead of GetLive, so a node already in the trash is still found and handed to
// Tree::Trash.
void TrashNode(RefServer& s, Call& call) {
  Tx tx = s.db().Write();
  Tree tree(tx, s.hub(), call.now_ms);
  NodeRow node = tree.Get(call.who.user_id, call.Param(1));
  node = tree.Trash(node);
  tx.Commit();
  call.Reply(200, NodeJson(node));
}

void RestoreNode(RefServer& s, Call& call) {
  // The result is dropped on purpose: the call only rejects a body that is oversized, malformed or
  // not an object, while an empty one passes.
  call.Body(true);
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    NodeRow node = tree.Get(call.who.user_id, call.Param(1));
    if (node.trash_state != "trashed") {
      throw ApiError(409, "NOT_IN_TRASH", "node is not in the trash");
    }
    call.Reply(200, NodeJson(tree.Restore(node)));
  });
}

Json PurgeJson(const std::string& id, const std::string& root, const std::string& status,
               int64_t requested_at) {
  return {{"id", id},
          {"root_node_id", root},
          {"status", status},
          {"requested_at", Rfc3339(requested_at)}};
}

// Records a pending purge and answers 202; nothing is deleted here. The row carries the time from
// which the purge is due.
void RequestPurge(RefServer& s, Call& call) {
  Json body = call.Body();
  // An absent field gives an empty optional, which also differs from true, so leaving out confirm
  // is refused just like sending false.
  if (OptBool(body, "confirm") != true) {
    throw BadRequest("permanent deletion needs \"confirm\": true");
  }
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    NodeRow node = tree.Get(call.who.user_id, call.Param(1));
    if (node.trash_state != "trashed") {
      throw ApiError(409, "NOT_IN_TRASH", "only nodes in the trash can be deleted permanently");
    }
    auto q = tx.Q("SELECT id, requested_at FROM purges WHERE root_node_id=? AND status='pending'");
    q.With(node.id);
    // A node with a pending purge gets that purge back, with its original id and request time, so
    // repeated requests do not queue a second one.
    if (q.Step()) {
      call.Reply(202, PurgeJson(q.Text(0), node.id, "pending", q.Int(1)));
      return;
    }
    std::string id = NewUuid();
    tx.Q("INSERT INTO purges VALUES (?,?,?,'pending',?,?,NULL)")
        .With(id, call.who.user_id, node.id, call.now_ms,
              call.now_ms + s.options().purge_delay_s * 1000)
        .Run();
    call.Reply(202, PurgeJson(id, node.id, "pending", call.now_ms));
  });
}

}  // namespace

void RegisterFileRoutes(RefServer& s) {
  const std::string nodes = "/api/v1/nodes/";
  // This path also fits the node pattern registered below, and httplib takes the first pattern
  // that matches, so it must stay ahead of it. Otherwise "root" would be looked up as a node id.
  s.Route("GET", "/api/v1/nodes/root", Access::kUser, [&s](Call& c) {
    Tx tx = s.db().Read();
    Tree tree(tx, s.hub(), c.now_ms);
    c.Reply(200, NodeJson(tree.Root(c.who.user_id)));
  });
  // Static storage keeps the c_str() pointers given to Route valid after this function returns.
  static const std::string node_path = nodes + kId;
  static const std::string children_path = nodes + kId + "/children";
  static const std::string favorite_path = nodes + kId + "/favorite";
  static const std::string copy_path = nodes + kId + "/copy";
  static const std::string restore_path = std::string("/api/v1/trash/") + kId + "/restore";
  static const std::string purge_path = std::string("/api/v1/trash/") + kId;
  s.Route("GET", node_path.c_str(), Access::kUser, [&s](Call& c) {
    Tx tx = s.db().Read();
    Tree tree(tx, s.hub(), c.now_ms);
    c.Reply(200, NodeJson(tree.Get(c.who.user_id, c.Param(1))));
  });
  s.Route("GET", children_path.c_str(), Access::kUser, [&s](Call& c) { ListChildren(s, c); });
  s.Route("GET", "/api/v1/search", Access::kUser, [&s](Call& c) { Search(s, c); });
  s.Route("GET", "/api/v1/recent", Access::kUser, [&s](Call& c) { Recent(s, c); });
  s.Route("GET", "/api/v1/favorites", Access::kUser, [&s](Call& c) { Favorites(s, c); });
  s.Route("PUT", favorite_path.c_str(), Access::kUser, [&s](Call& c) { SetFavorite(s, c, true); });
  s.Route("DELETE", favorite_path.c_str(), Access::kUser,
          [&s](Call& c) { SetFavorite(s, c, false); });
  s.Route("GET", "/api/v1/trash", Access::kUser, [&s](Call& c) { TrashList(s, c); });
  s.Route("POST", "/api/v1/directories", Access::kUser, [&s](Call& c) { CreateDirectory(s, c); });
  s.Route("PATCH", node_path.c_str(), Access::kUser, [&s](Call& c) { UpdateNode(s, c); });
  s.Route("POST", copy_path.c_str(), Access::kUser, [&s](Call& c) { CopyNode(s, c); });
  s.Route("DELETE", node_path.c_str(), Access::kUser, [&s](Call& c) { TrashNode(s, c); });
  s.Route("POST", restore_path.c_str(), Access::kUser, [&s](Call& c) { RestoreNode(s, c); });
  s.Route("DELETE", purge_path.c_str(), Access::kUser, [&s](Call& c) { RequestPurge(s, c); });
}

}  // namespace tarnwell::refserver
