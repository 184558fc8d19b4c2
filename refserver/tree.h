// The file tree of each user and its change feed. Every change goes through here, so every
// change appends exactly one event per touched node inside the caller's write transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "http.h"
#include "hub.h"

namespace tarnwell::refserver {

struct NodeRow {
  std::string id, user_id, parent_id, kind, name, current_version_id, trash_state;
  std::string original_parent_id;
  int64_t trashed_at = 0, lock_version = 0, last_event_seq = 0, created_at = 0, updated_at = 0;
  int64_t size_bytes = 0;
  std::string sha256;
  bool is_dir() const { return kind == "directory"; }
};

struct VersionRow {
  std::string id, node_id;
  int64_t number = 0, size_bytes = 0, created_at = 0;
  std::string sha256;
};

// Selects the columns ReadNode expects from "nodes n" joined with its current version "v".
#define NODE_COLUMNS                                                                           \
  "SELECT n.id, n.user_id, n.parent_id, n.kind, n.name, n.current_version_id, n.trash_state, " \
  "n.original_parent_id, n.trashed_at, n.lock_version, n.last_event_seq, n.created_at, "       \
  "n.updated_at, v.size_bytes, v.sha256"
#define NODE_FROM " FROM nodes n LEFT JOIN versions v ON v.id = n.current_version_id "
#define NODE_SELECT NODE_COLUMNS NODE_FROM
// The ids of a user's live nodes (bind the user id twice), as a WITH clause.
#define LIVE_CTE                                                                     \
  "WITH RECURSIVE live(id) AS (SELECT root_id FROM users WHERE id=?1 UNION ALL "     \
  "SELECT c.id FROM nodes c JOIN live l ON c.parent_id=l.id WHERE c.user_id=?1 AND " \
  "c.trash_state='active') "

NodeRow ReadNode(const Stmt& q);
Json NodeJson(const NodeRow& node);      // the file-space record
Json SyncNodeJson(const NodeRow& node);  // the snapshot and event record
Json VersionJson(const VersionRow& version, const std::string& current_version_id);
void ValidateName(const std::string& name);  // 400 INVALID_NAME
// "a.txt" -> "a (n).txt"; directories and names without an extension get the suffix at the end.
std::string NumberedName(const std::string& name, bool is_dir, int n);

class Tree {
 public:
  Tree(Tx& tx, Hub& hub, int64_t now_ms) : tx_(tx), hub_(hub), now_(now_ms) {}

  std::optional<NodeRow> Find(const std::string& user, const std::string& id);
  NodeRow Get(const std::string& user, const std::string& id);      // 404 unless it exists
  NodeRow GetLive(const std::string& user, const std::string& id);  // 404 unless live
  NodeRow GetLiveDir(const std::string& user, const std::string& id);
  NodeRow Root(const std::string& user);
  bool IsLive(const NodeRow& node);                   // active and every ancestor active
  std::vector<NodeRow> Subtree(const NodeRow& root);  // root first, then descendants
  bool NameTaken(const std::string& user, const std::string& parent, const std::string& name,
                 const std::string& except_id);
  std::string FreeName(const std::string& user, const std::string& parent, const std::string& name,
                       bool is_dir);
  std::optional<VersionRow> FindVersion(const std::string& node_id, const std::string& version_id);

  // Appends one event to the user's feed and returns its sequence.
  int64_t Append(const std::string& user, const std::string& type, const Json& payload);
  int64_t EmitNode(const std::string& type, NodeRow& node);

  NodeRow CreateRoot(const std::string& user);
  NodeRow CreateDirectory(const std::string& user, const std::string& parent_id,
                          const std::string& name, const std::string& proposed_id = "");
  NodeRow CreateFile(const std::string& user, const std::string& parent_id, const std::string& name,
                     int64_t size, const std::string& sha256);
  NodeRow AddVersion(NodeRow node, int64_t size, const std::string& sha256);
  NodeRow Update(NodeRow node, const std::optional<std::string>& name,
                 const std::optional<std::string>& parent_id);
  NodeRow Trash(NodeRow node);
  NodeRow Restore(NodeRow node);
  void Purge(const NodeRow& node);
  NodeRow Copy(const NodeRow& source, const std::string& parent_id);
  void Touch(const std::string& user, const std::string& node_id);  // recent files

  int64_t now() const { return now_; }
  Tx& tx() { return tx_; }

 private:
  std::string InsertVersion(const std::string& user, const std::string& node_id, int64_t size,
                            const std::string& sha256);
  NodeRow CopyInto(const NodeRow& source, const std::string& parent_id, const std::string& name);

  Tx& tx_;
  Hub& hub_;
  int64_t now_;
  std::map<std::string, std::shared_ptr<int64_t>> latest_seq_;  // per user, for "sync"
};

}  // namespace tarnwell::refserver
