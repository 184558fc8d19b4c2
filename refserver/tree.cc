/*
 * Keeps each user's files and directories as rows linked by parent id, and records changes to them
 * in that user's event feed. A typical change checks the request, writes the row, reads it back
 * and emits an event with the fresh state. All of this happens in the transaction handed to the
 * Tree, which the caller must commit. The hub is told only after that commit. Trashing marks just
 * the top node, so whether a node is live depends on its ancestors as well.
 */
#include "tree.h"

#include "util.h"

namespace tarnwell::refserver {
// Reads columns by position, so the order here must match the column list in NODE_SELECT. An empty
// parent_id marks the root in the rest of the code.
NodeRow ReadNode(const Stmt& q) {
  NodeRow n;
  n.id = q.Text(0);
  n.user_id = q.Text(1);
  n.parent_id = q.Text(2);
  n.kind = q.Text(3);
  n.name = q.Text(4);
  n.current_version_id = q.Text(5);
  n.trash_state = q.Text(6);
  n.original_parent_id = q.Text(7);
  n.trashed_at = q.Int(8);
  n.lock_version = q.Int(9);
  n.last_event_seq = q.Int(10);
  n.created_at = q.Int(11);
  n.updated_at = q.Int(12);
  n.size_bytes = q.Int(13);
  n.sha256 = q.Text(14);
  return n;
}

// Carries the timestamps but not the event sequence. SyncNodeJson does the reverse.
Json NodeJson(const NodeRow& n) {
  return {{"id", n.id},
          {"parent_id", n.parent_id},
          {"kind", n.kind},
          {"name", n.name},
          {"current_version_id", n.current_version_id},
          {"created_at", Rfc3339(n.created_at)},
          {"updated_at", Rfc3339(n.updated_at)},
          {"lock_version", n.lock_version},
          {"size_bytes", n.size_bytes},
          {"sha256", n.sha256},
          {"trash_state", n.trash_state}};
}

// Used for both snapshot records and event payloads, so a client sees a node in the same shape
// from either source. A change here affects both.
Json SyncNodeJson(const NodeRow& n) {
  return {{"id", n.id},
          {"parent_id", n.parent_id},
          {"kind", n.kind},
          {"name", n.name},
          {"current_version_id", n.current_version_id},
          {"trash_state", n.trash_state},
          {"lock_version", n.lock_version},
          {"last_event_sequence", n.last_event_seq},
          {"size_bytes", n.size_bytes},
          {"sha256", n.sha256}};
}

Json VersionJson(const VersionRow& v, const std::string& current_version_id) {
  return {{"id", v.id},
          {"version_number", v.number},
          {"size_bytes", v.size_bytes},
          {"sha256", v.sha256},
          {"created_at", Rfc3339(v.created_at)},
          {"current", v.id == current_version_id}};
}

// The limit of 255 counts bytes, not characters, so 128 two-byte letters are already too long.
void ValidateName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 255 && name != "." && name != ".." && ValidUtf8(name);
  // The cast matters where char is signed: bytes of multi-byte characters would otherwise be
  // negative and fail the control character test.
  for (char c : name) ok = ok && c != '/' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  if (!ok) throw ApiError(400, "INVALID_NAME", "invalid node name");
}

// Puts the number before the last extension: "report.txt" with 2 becomes "report (2).txt", and
// "a.tar.gz" with 1 becomes "a.tar (1).gz". Directories and names like ".profile" have no
// extension to keep, so the number goes at the end.
std::string NumberedName(const std::string& name, bool is_dir, int n) {
  size_t dot = is_dir ? std::string::npos : name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + " (" + std::to_string(n) + ")";
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

// Finds trashed nodes as well. Another user's node is treated as absent.
std::optional<NodeRow> Tree::Find(const std::string& user, const std::string& id) {
  auto q = tx_.Q(NODE_SELECT "WHERE n.id=? AND n.user_id=?");
  q.With(id, user);
  if (!q.Step()) return std::nullopt;
  return ReadNode(q);
}

NodeRow Tree::Get(const std::string& user, const std::string& id) {
  auto node = Find(user, id);
  if (!node) throw NotFound("node");
  return *node;
}

// Reports a node in the trash as not found, just like one that does not exist.
NodeRow Tree::GetLive(const std::string& user, const std::string& id) {
  NodeRow node = Get(user, id);
  if (!IsLive(node)) throw NotFound("node");
  return node;
}

NodeRow Tree::GetLiveDir(const std::string& user, const std::string& id) {
  NodeRow node = GetLive(user, id);
  if (!node.is_dir()) throw ApiError(409, "NOT_A_DIRECTORY", "node is not a directory");
  return node;
}

NodeRow Tree::Root(const std::string& user) {
  auto q = tx_.Q("SELECT root_id FROM users WHERE id=?");
  q.With(user);
  if (!q.Step()) throw NotFound("user");
  std::string root_id = q.Text(0);
  return Get(user, root_id);
}

// A node is live when it and all its ancestors are active. If "a" is trashed, the row of "a/b"
// still says active, so only this walk upwards shows that "b" is in the trash too.
bool Tree::IsLive(const NodeRow& node) {
  if (node.trash_state != "active") return false;
  std::string parent = node.parent_id;
  // The depth limit ends the walk even if the parent links form a loop.
  for (int depth = 0; !parent.empty() && depth < 10000; ++depth) {
    auto q = tx_.Q("SELECT parent_id, trash_state FROM nodes WHERE id=?");
    q.With(parent);
    // An ancestor without a row counts as not live.
    if (!q.Step() || q.Text(1) != "active") return false;
    parent = q.Text(0);
  }
  return true;
}

// Returns the node and everything below it, trashed nodes included, with parents ahead of their
// children. The result doubles as the work queue: the loop visits entries that earlier rounds
// appended.
std::vector<NodeRow> Tree::Subtree(const NodeRow& root) {
  std::vector<NodeRow> out{root};
  // Uses an index because appending can reallocate the vector and invalidate iterators.
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].is_dir()) continue;
    std::vector<NodeRow> children;
    {
      auto q = tx_.Q(NODE_SELECT "WHERE n.user_id=? AND n.parent_id=? ORDER BY n.name, n.id");
      q.With(root.user_id, out[i].id);
      while (q.Step()) children.push_back(ReadNode(q));
    }
    for (auto& child : children) out.push_back(std::move(child));
  }
  return out;
}

// The comparison ignores ASCII case, so "README" blocks "readme". Trashed nodes do not hold their
// names. Passing a node's own id as except_id allows changing "notes" to "Notes".
bool Tree::NameTaken(const std::string& user, const std::string& parent, const std::string& name,
                     const std::string& except_id) {
  auto q = tx_.Q(
      "SELECT 1 FROM nodes WHERE user_id=? AND parent_id=? AND trash_state='active' "
      "AND name=? COLLATE NOCASE AND id<>? LIMIT 1");
  q.With(user, parent, name, except_id);
  return q.Step();
}

// Returns the name itself if free, otherwise the first free number. With "a.txt" and "a (1).txt"
// taken, the result is "a (2).txt".
std::string Tree::FreeName(const std::string& user, const std::string& parent,
                           const std::string& name, bool is_dir) {
  if (!NameTaken(user, parent, name, "")) return name;
  for (int n = 1;; ++n) {
    std::string candidate = NumberedName(name, is_dir, n);
    if (!NameTaken(user, parent, candidate, "")) return candidate;
  }
}

// Both ids must match, so a version of a different node is not found.
std::optional<VersionRow> Tree::FindVersion(const std::string& node_id,
                                            const std::string& version_id) {
  auto q = tx_.Q(
      "SELECT id, node_id, number, size_bytes, sha256, created_at FROM versions "
      "WHERE id=? AND node_id=?");
  q.With(version_id, node_id);
  if (!q.Step()) return std::nullopt;
  // The initialisers follow the field order of VersionRow, which has the time before the hash,
  // unlike the query.
  return VersionRow{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Int(5), q.Text(4)};
}

// Adds an event under the user's next sequence number. The counter and the event change in the
// same transaction, so a rollback undoes both and leaves no gap in the feed.
int64_t Tree::Append(const std::string& user, const std::string& type, const Json& payload) {
  auto q = tx_.Q("UPDATE users SET last_seq = last_seq + 1 WHERE id=? RETURNING last_seq");
  q.With(user);
  if (!q.Step()) throw NotFound("user");
  int64_t seq = q.Int(0);
  q.Run();
  tx_.Q("INSERT INTO events VALUES (?,?,?,?,?,?)")
      .With(user, seq, NewUuid(), type, payload.dump(), now_)
      .Run();
  // One hook per user is registered, on the first event, and it shares the number that later
  // events overwrite. Events 41, 42 and 43 thus cause one message, with 43.
  auto& latest = latest_seq_[user];
  if (!latest) {
    latest = std::make_shared<int64_t>(seq);
    // The hook captures the hub pointer instead of this, so it does not need the Tree to be alive.
    Hub* hub = &hub_;
    tx_.AfterCommit([hub, user, latest] {
      hub->Publish(user, "sync", Json{{"sequence", *latest}}.dump());
    });
  }
  *latest = seq;
  return seq;
}

// The payload contains its own sequence number, so that number is worked out before Append assigns
// it. No other event for the user may come in between. The node must hold the state after the
// change, and the caller's copy is updated as well.
int64_t Tree::EmitNode(const std::string& type, NodeRow& node) {
  auto q = tx_.Q("SELECT last_seq FROM users WHERE id=?");
  q.With(node.user_id);
  if (!q.Step()) throw NotFound("user");
  node.last_event_seq = q.Int(0) + 1;  // the sequence Append is about to assign
  q.Run();
  int64_t seq = Append(node.user_id, type, SyncNodeJson(node));
  // Stores the number on the row too, so a later snapshot shows the same sequence as the event.
  tx_.Q("UPDATE nodes SET last_event_seq=? WHERE id=?").With(seq, node.id).Run();
  return seq;
}

// Emits no event and does not set users.root_id, which Root() depends on. The returned node is
// filled in by hand to match the inserted row.
NodeRow Tree::CreateRoot(const std::string& user) {
  NodeRow node;
  node.id = NewUuid();
  node.user_id = user;
  node.kind = "directory";
  node.trash_state = "active";
  node.lock_version = 1;
  node.created_at = node.updated_at = now_;
  tx_.Q("INSERT INTO nodes (id, user_id, parent_id, kind, name, trash_state, lock_version, "
        "created_at, updated_at) VALUES (?,?,NULL,'directory','','active',1,?,?)")
      .With(node.id, user, now_, now_)
      .Run();
  return node;
}

// Uses the proposed id only if it is a UUID that is not taken, and otherwise picks a new one
// without an error. Callers must therefore use the id of the returned node.
NodeRow Tree::CreateDirectory(const std::string& user, const std::string& parent_id,
                              const std::string& name, const std::string& proposed_id) {
  ValidateName(name);
  GetLiveDir(user, parent_id);
  if (NameTaken(user, parent_id, name, "")) {
    throw ApiError(409, "NAME_CONFLICT", "a node with this name already exists");
  }
  std::string id = proposed_id;
  if (!IsUuid(id)) {
    id = NewUuid();
  } else {
    // Looks across all users, because ids are not separated by user.
    auto q = tx_.Q("SELECT 1 FROM nodes WHERE id=?");
    q.With(id);
    if (q.Step()) id = NewUuid();
  }
  tx_.Q("INSERT INTO nodes (id, user_id, parent_id, kind, name, trash_state, lock_version, "
        "created_at, updated_at) VALUES (?,?,?,'directory',?,'active',1,?,?)")
      .With(id, user, parent_id, name, now_, now_)
      .Run();
  NodeRow node = Get(user, id);
  EmitNode("node.created", node);
  return node;
}

// Numbers count from 1 within each node, as COALESCE turns the missing maximum into 0. The node's
// current version is not changed here, so callers must do that.
std::string Tree::InsertVersion(const std::string& user, const std::string& node_id, int64_t size,
                                const std::string& sha256) {
  auto q = tx_.Q("SELECT COALESCE(MAX(number), 0) FROM versions WHERE node_id=?");
  q.With(node_id);
  q.Step();
  int64_t number = q.Int(0) + 1;
  q.Run();
  std::string id = NewUuid();
  tx_.Q("INSERT INTO versions VALUES (?,?,?,?,?,?,?)")
      .With(id, node_id, user, number, size, sha256, now_)
      .Run();
  return id;
}

// Records only the size and hash of the content. The node comes first, then its version, then the
// link to it. The event follows last so that its payload includes the version.
NodeRow Tree::CreateFile(const std::string& user, const std::string& parent_id,
                         const std::string& name, int64_t size, const std::string& sha256) {
  ValidateName(name);
  GetLiveDir(user, parent_id);
  if (NameTaken(user, parent_id, name, "")) {
    throw ApiError(409, "NAME_CONFLICT", "a node with this name already exists");
  }
  std::string id = NewUuid();
  tx_.Q("INSERT INTO nodes (id, user_id, parent_id, kind, name, trash_state, lock_version, "
        "created_at, updated_at) VALUES (?,?,?,'file',?,'active',1,?,?)")
      .With(id, user, parent_id, name, now_, now_)
      .Run();
  std::string version = InsertVersion(user, id, size, sha256);
  tx_.Q("UPDATE nodes SET current_version_id=? WHERE id=?").With(version, id).Run();
  NodeRow node = Get(user, id);
  EmitNode("node.created", node);
  return node;
}

// Makes the new version current and raises the lock version, so a client still holding the old
// number gets a mismatch. The caller must already have made sure that the node can take a version.
NodeRow Tree::AddVersion(NodeRow node, int64_t size, const std::string& sha256) {
  std::string version = InsertVersion(node.user_id, node.id, size, sha256);
  tx_.Q("UPDATE nodes SET current_version_id=?, lock_version=lock_version+1, updated_at=? "
        "WHERE id=?")
      .With(version, now_, node.id)
      .Run();
  node = Get(node.user_id, node.id);
  EmitNode("version.created", node);
  return node;
}

// Renames, moves or does both in one step with a single event. A missing name or parent keeps its
// present value.
NodeRow Tree::Update(NodeRow node, const std::optional<std::string>& name,
                     const std::optional<std::string>& parent_id) {
  if (node.parent_id.empty()) throw ApiError(409, "ROOT_IMMUTABLE", "the root cannot change");
  if (!IsLive(node)) throw NotFound("node");
  std::string new_name = name.value_or(node.name);
  std::string new_parent = parent_id.value_or(node.parent_id);
  ValidateName(new_name);
  if (new_parent != node.parent_id) {
    NodeRow target = GetLiveDir(node.user_id, new_parent);
    // Refuse a move into the node itself or below it.
    for (std::string at = target.id; !at.empty();) {
      // Climbs from the target to the root. Moving "a" into "a/b" visits "b" and then "a", and is
      // refused; otherwise the branch would become a loop cut off from the root.
      if (at == node.id) throw ApiError(409, "INVALID_MOVE", "cannot move a node into itself");
      auto q = tx_.Q("SELECT parent_id FROM nodes WHERE id=?");
      q.With(at);
      at = q.Step() ? q.Text(0) : "";
    }
  }
  // A request that changes nothing returns early, without a new lock version or an event.
  if (new_name == node.name && new_parent == node.parent_id) return node;
  // The node itself is excluded, so a rename that only changes case does not clash with its own
  // name.
  if (NameTaken(node.user_id, new_parent, new_name, node.id)) {
    throw ApiError(409, "NAME_CONFLICT", "a node with this name already exists");
  }
  tx_.Q("UPDATE nodes SET name=?, parent_id=?, lock_version=lock_version+1, updated_at=? "
        "WHERE id=?")
      .With(new_name, new_parent, now_, node.id)
      .Run();
  node = Get(node.user_id, node.id);
  EmitNode("node.updated", node);
  return node;
}

// Marks only this node and emits one event, whatever the size of the branch. The rows below stay
// active and are in the trash through IsLive. A node that is itself already trashed comes back
// unchanged.
NodeRow Tree::Trash(NodeRow node) {
  if (node.parent_id.empty()) throw ApiError(409, "ROOT_IMMUTABLE", "the root cannot be trashed");
  if (node.trash_state != "active") return node;
  tx_.Q("UPDATE nodes SET trash_state='trashed', trashed_at=?, original_parent_id=parent_id, "
        "lock_version=lock_version+1, updated_at=? WHERE id=?")
      .With(now_, now_, node.id)
      .Run();
  node = Get(node.user_id, node.id);
  EmitNode("node.trashed", node);
  return node;
}

// Brings a node back under its former parent and emits one event. A descendant that was trashed
// separately stays in the trash, because only this row is changed.
NodeRow Tree::Restore(NodeRow node) {
  if (node.trash_state == "active") throw ApiError(409, "NOT_IN_TRASH", "node is not in the trash");
  std::string parent = node.original_parent_id.empty() ? node.parent_id : node.original_parent_id;
  auto parent_node = Find(node.user_id, parent);
  // If the old parent is gone, is not a directory or is in the trash itself, the node goes to the
  // root, as it would otherwise remain hidden.
  if (!parent_node || !parent_node->is_dir() || !IsLive(*parent_node)) {
    parent = Root(node.user_id).id;
  }
  // Must follow the choice of parent, since the name has to be free there. If another "a.txt" has
  // appeared meanwhile, the node returns as "a (1).txt".
  std::string name = FreeName(node.user_id, parent, node.name, node.is_dir());
  tx_.Q("UPDATE nodes SET trash_state='active', trashed_at=NULL, original_parent_id=NULL, "
        "parent_id=?, name=?, lock_version=lock_version+1, updated_at=? WHERE id=?")
      .With(parent, name, now_, node.id)
      .Run();
  // A purge still waiting for this node is cancelled, as the node is in use again.
  tx_.Q("UPDATE purges SET status='cancelled', finished_at=? WHERE root_node_id=? AND "
        "status='pending'")
      .With(now_, node.id)
      .Run();
  node = Get(node.user_id, node.id);
  EmitNode("node.restored", node);
  return node;
}

// Deletes a whole branch for good, with one event per node: a directory with two files gives
// three. Subtree collects the list before the first delete, so removing parents first loses no
// children.
void Tree::Purge(const NodeRow& node) {
  for (const NodeRow& n : Subtree(node)) {
    tx_.Q("DELETE FROM versions WHERE node_id=?").With(n.id).Run();
    tx_.Q("DELETE FROM favorites WHERE node_id=?").With(n.id).Run();
    tx_.Q("DELETE FROM recent WHERE node_id=?").With(n.id).Run();
    // Share rows are kept but revoked, and those revoked earlier keep their original time.
    tx_.Q("UPDATE shares SET revoked_at=? WHERE node_id=? AND revoked_at IS NULL")
        .With(now_, n.id)
        .Run();
    tx_.Q("DELETE FROM nodes WHERE id=?").With(n.id).Run();
    // Uses Append directly because the row no longer exists, so the payload is just the id.
    Append(n.user_id, "node.purged", Json{{"node_id", n.id}});
  }
}

// Copies a node and its active descendants, emitting an event for each. A copied file gets a first
// version with the same size and hash, so its older versions are not carried over.
NodeRow Tree::CopyInto(const NodeRow& source, const std::string& parent_id,
                       const std::string& name) {
  if (source.is_dir()) {
    NodeRow copy = CreateDirectory(source.user_id, parent_id, name);
    std::vector<NodeRow> children;
    {
      auto q = tx_.Q(NODE_SELECT
                     "WHERE n.user_id=? AND n.parent_id=? AND n.trash_state='active' "
                     "ORDER BY n.name, n.id");
      q.With(source.user_id, source.id);
      while (q.Step()) children.push_back(ReadNode(q));
    }
    // The children were collected beforehand, so the query is finished before the recursion
    // inserts more nodes. Their names need no numbering because the new directory starts empty.
    for (const NodeRow& child : children) CopyInto(child, copy.id, child.name);
    return copy;
  }
  return CreateFile(source.user_id, parent_id, name, source.size_bytes, source.sha256);
}

// Checks the target and picks a free name for the top node, then leaves the copying to CopyInto.
// Copying "a.txt" into its own directory gives "a (1).txt".
NodeRow Tree::Copy(const NodeRow& source, const std::string& parent_id) {
  if (source.parent_id.empty()) throw ApiError(409, "ROOT_IMMUTABLE", "the root cannot be copied");
  NodeRow target = GetLiveDir(source.user_id, parent_id);
  for (std::string at = target.id; !at.empty();) {
    // Copying "a" into "a/b" must be refused, because the recursion would find the copies it had
    // just made and never end.
    if (at == source.id) throw ApiError(409, "INVALID_MOVE", "cannot copy a node into itself");
    auto q = tx_.Q("SELECT parent_id FROM nodes WHERE id=?");
    q.With(at);
    at = q.Step() ? q.Text(0) : "";
  }
  return CopyInto(source, parent_id,
                  FreeName(source.user_id, parent_id, source.name, source.is_dir()));
}

// Keeps one row per user and node and moves its time forward on repeat access. It does not touch
// the node or its lock version and emits no event.
void Tree::Touch(const std::string& user, const std::string& node_id) {
  tx_.Q("INSERT INTO recent VALUES (?,?,?) ON CONFLICT (user_id, node_id) DO UPDATE SET "
        "accessed_at=excluded.accessed_at")
      .With(user, node_id, now_)
      .Run();
}

}  // namespace tarnwell::refserver
