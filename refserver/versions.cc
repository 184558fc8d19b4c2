// File versions, content downloads and sync conflicts.
#include "content.h"
#include "server.h"
#include "tree.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// Serves version history, content downloads and sync conflicts over HTTP, with
// RegisterVersionRoutes tying each path pattern to its handler. The two list handlers work in a
// read transaction and reply a page at a time. RestoreVersion and ResolveConflict parse the body
// first, then do their lookups, checks and changes inside KeyedWrite. Both hand the chosen
// version's size and digest to Tree::AddVersion instead of pointing the node back at the old row.
// Download opens a write transaction of its own, since it also touches the node, and serves the
// blob after the commit.
Json ConflictJson(const Stmt& q) {
  return {{"id", q.Text(0)},
          {"node_id", q.Text(1)},
          {"conflict_node_id", q.Text(2)},
          {"base_version_id", q.Text(3)},
          {"server_version_id", q.Text(4)},
          {"incoming_version_id", q.Text(5)},
          {"created_at", Rfc3339(q.Int(6))}};
}

// The column order is a contract: ConflictJson reads positions 0 to 6, and ResolveConflict tests
// position 7, resolved_at, for null. The trailing space lets a WHERE literal be joined directly
// behind it.
#define CONFLICT_SELECT                                                        \
  "SELECT id, node_id, conflict_node_id, base_version_id, server_version_id, " \
  "incoming_version_id, created_at, resolved_at FROM conflicts "

void ListVersions(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Tree tree(tx, s.hub(), call.now_ms);
  // This lookup ties the node to the calling user; the query below filters by node id alone, so it
  // must not run without it.
  NodeRow node = tree.Get(call.who.user_id, call.Param(1));
  Json items = Json::array();
  auto q = tx.Q(
      "SELECT id, node_id, number, size_bytes, sha256, created_at FROM versions WHERE node_id=? "
      "ORDER BY number DESC LIMIT ? OFFSET ?");
  // With a limit of 50 the query may return 51 rows; the surplus row is the only sign in items
  // that more versions follow.
  q.With(node.id, page.limit + 1, page.offset);
  while (q.Step()) {
    // The values follow the field order of VersionRow, not that of the SELECT: column 5,
    // created_at, comes before column 4, sha256.
    VersionRow v{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Int(5), q.Text(4)};
    items.push_back(VersionJson(v, node.current_version_id));
  }
  ReplyPage(call, std::move(items), page);
}

void RestoreVersion(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string base = ReqString(body, "base_version_id");
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    NodeRow node = tree.GetLive(call.who.user_id, call.Param(1));
    auto version = tree.FindVersion(node.id, call.Param(2));
    if (!version) throw NotFound("version");
    // The client names the version it believed current. If it saw A and an upload has since made B
    // current, base A is refused with 409, so the restore cannot silently cover B.
    if (base != node.current_version_id) {
      throw ApiError(409, "VERSION_CONFLICT", "the base version is no longer current");
    }
    node = tree.AddVersion(node, version->size_bytes, version->sha256);
    tree.Touch(call.who.user_id, node.id);
    call.Reply(200, NodeJson(node));
  });
}

void Download(RefServer& s, Call& call, bool by_version) {
  NodeRow node;
  VersionRow version;
  {
    // The braces end the transaction before ServeBlob runs, so a slow transfer does not hold it
    // open; node and version are declared outside because they are needed afterwards.
    Tx tx = s.db().Write();
    Tree tree(tx, s.hub(), call.now_ms);
    node = tree.GetLive(call.who.user_id, call.Param(1));
    if (node.is_dir()) throw ApiError(409, "NOT_A_FILE", "directories have no content");
    // Param(2) is evaluated only for the route whose pattern has a second group.
    auto found = tree.FindVersion(node.id, by_version ? call.Param(2) : node.current_version_id);
    if (!found) throw NotFound("version");
    version = *found;
    tree.Touch(call.who.user_id, node.id);
    tx.Commit();
  }
  ServeBlob(call, s.blobs().PathOf(version.sha256), version.size_bytes, version.sha256, node.name);
}

void ListConflicts(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Json items = Json::array();
  // The id breaks ties between equal created_at values, which keeps the order stable from one
  // offset page to the next.
  auto q = tx.Q(CONFLICT_SELECT
                "WHERE user_id=? AND resolved_at IS NULL ORDER BY created_at DESC, id "
                "LIMIT ? OFFSET ?");
  q.With(call.who.user_id, page.limit + 1, page.offset);
  while (q.Step()) items.push_back(ConflictJson(q));
  ReplyPage(call, std::move(items), page);
}

void ResolveConflict(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string choice = ReqString(body, "choice");
  std::string operation = OptString(body, "operation_id").value_or("");
  std::string base = OptString(body, "base_version_id").value_or("");
  std::string resolution = OptString(body, "resolution_version_id").value_or("");
  if (choice != "keep_both" && choice != "use_incoming") {
    throw ApiError(400, "INVALID_CHOICE", "choice must be keep_both or use_incoming");
  }
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    auto q = tx.Q(CONFLICT_SELECT "WHERE id=? AND user_id=?");
    q.With(call.Param(1), call.who.user_id);
    if (!q.Step()) throw NotFound("conflict");
    Json conflict = ConflictJson(q);
    bool resolved = !q.IsNull(7);
    q.Run();
    if (resolved) throw ApiError(409, "CONFLICT_RESOLVED", "the conflict is already resolved");
    std::string node_id = conflict["node_id"], copy_id = conflict["conflict_node_id"];
    // For keep_both this block is skipped: both nodes stay as they are and the conflict is merely
    // marked resolved.
    if (choice == "use_incoming") {
      NodeRow node = tree.GetLive(call.who.user_id, node_id);
      // An absent base_version_id arrives as an empty string and skips the staleness check.
      if (!base.empty() && base != node.current_version_id) {
        throw ApiError(409, "VERSION_CONFLICT", "the base version is no longer current");
      }
      std::string source =
          resolution.empty() ? std::string(conflict["incoming_version_id"]) : resolution;
      // The source version may belong to the conflict copy or to the original node, so both
      // histories are tried, the copy's first.
      auto version = tree.FindVersion(copy_id, source);
      if (!version) version = tree.FindVersion(node_id, source);
      if (!version) throw NotFound("resolution version");
      tree.AddVersion(node, version->size_bytes, version->sha256);
      // The copy may already be gone or no longer live; resolving still succeeds and there is
      // nothing to trash.
      if (auto copy = tree.Find(call.who.user_id, copy_id); copy && tree.IsLive(*copy)) {
        tree.Trash(*copy);
      }
    }
    tx.Q("UPDATE conflicts SET resolved_at=?, choice=? WHERE id=?")
        .With(call.now_ms, choice, call.Param(1))
        .Run();
    conflict["choice"] = choice;
    conflict["status"] = "resolved";
    conflict["operation_id"] = operation;
    // The event and the reply carry the same object, including an empty operation_id when the
    // client sent none.
    tree.Append(call.who.user_id, "conflict.resolved", conflict);
    call.Reply(200, conflict);
  });
}

}  // namespace

void RegisterVersionRoutes(RefServer& s) {
  // Each ([^/]+) captures one path segment, read by the handlers as Param(1) and Param(2). The
  // lambdas hold s by reference, so it must outlive its routes.
  s.Route("GET", "/api/v1/nodes/([^/]+)/versions", Access::kUser,
          [&s](Call& c) { ListVersions(s, c); });
  s.Route("POST", "/api/v1/nodes/([^/]+)/versions/([^/]+)/restore", Access::kUser,
          [&s](Call& c) { RestoreVersion(s, c); });
  s.Route("GET", "/api/v1/nodes/([^/]+)/content", Access::kUser,
          [&s](Call& c) { Download(s, c, false); });
  s.Route("GET", "/api/v1/nodes/([^/]+)/versions/([^/]+)/content", Access::kUser,
          [&s](Call& c) { Download(s, c, true); });
  s.Route("GET", "/api/v1/sync/conflicts", Access::kUser, [&s](Call& c) { ListConflicts(s, c); });
  s.Route("POST", "/api/v1/sync/conflicts/([^/]+)/resolve", Access::kUser,
          [&s](Call& c) { ResolveConflict(s, c); });
}

}  // namespace tarnwell::refserver
