// Node mappings: which server node lives at which relative path, and what both sides last agreed.
#include <fmt/format.h>

#include <algorithm>

#include "localdb/store_internal.h"

namespace tarnwell::localdb {
namespace {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// An empty path is accepted on purpose, because the root mapping has one.
bool validMapping(const Node& node) {
  return !node.ID.empty() && (node.Kind == "file" || node.Kind == "directory");
}

// Texts appended in blocks that never move, so that a large listing never copies what it read
// so far.
class textBlocks {
 public:
  // Keep has to run first: it may open a new block, and the index and offset are taken from the
  // block it wrote to. If that block already held 10 bytes, adding "docs" gives offset 10 and
  // length 4. Positions instead of pointers let the ranges outlive this object once the blocks are
  // released.
  NodeScanList::TextRange Add(std::string_view text) {
    const std::string_view kept = Keep(text);
    return NodeScanList::TextRange{static_cast<uint32_t>(blocks_.size() - 1),
                                   static_cast<uint32_t>(kept.data() - blocks_.back().data()),
                                   static_cast<uint32_t>(text.size())};
  }
  // The text's copy, valid while the blocks are.
  std::string_view Keep(std::string_view text) {
    // A block is filled only up to its reserved capacity, so appending never reallocates it and
    // earlier views stay valid. A text that does not fit opens a new block and leaves the rest of
    // the old one unused; a text longer than kBlock gets a block of its own size. The first call
    // opens a block even for an empty text, so Add always has a last block to refer to.
    if (blocks_.empty() || text.size() > blocks_.back().capacity() - blocks_.back().size()) {
      blocks_.emplace_back().reserve(std::max(kBlock, text.size()));
    }
    std::string& block = blocks_.back();
    block += text;
    return std::string_view(block).substr(block.size() - text.size());
  }
  // Hands the blocks over in their order, so the block numbers in the ranges still hold.
  std::vector<std::string> Release() && { return std::move(blocks_); }

 private:
  static constexpr size_t kBlock = 1 << 20;
  std::vector<std::string> blocks_;
};

}  // namespace

// Reads by position: the query must select kNodeColumns, and a column added or moved there has to
// change here and in bindNode as well.
Node readNode(const Statement& row) {
  return Node{row.Text(0), row.Text(1), row.Text(2),     row.Text(3), row.Text(4),
              row.Int(5),  row.Int(6),  row.Text(7),     row.Text(8), row.Text(9),
              row.Int(10), row.Int(11), row.Int(12) != 0};
}

// Binds the 13 values in the order readNode reads them, parameter 1 being column 0. The INSERT in
// upsertNodeLocked relies on this order.
void bindNode(Statement& statement, const Node& node) {
  statement.BindAll(node.ID, node.ParentID, node.Path, node.PathKey, node.Kind, node.SizeBytes,
                    node.ModifiedNS, node.SHA256, node.FileIdentity, node.VersionID,
                    node.LockVersion, node.LastEventSequence, int64_t{node.Trashed ? 1 : 0});
}

namespace {

// The mapping whose unique `column` (a name of ours, never outside input) holds `value`.
Result<Node> readNodeBy(Connection& conn, std::string_view column, std::string_view value) {
  auto query =
      conn.Query(fmt::format("SELECT {} FROM nodes WHERE {}=?", kNodeColumns, column), value);
  if (!query) return Fail(query.error());
  auto row = query->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  return readNode(*query);
}

}  // namespace

Result<Node> readNodeLocked(Connection& conn, std::string_view id) {
  return readNodeBy(conn, "id", id);
}

Result<std::vector<Node>> Store::Nodes(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "list local node mappings");
  LOCALDB_TRY(
      query,
      lease->conn().Query(fmt::format("SELECT {} FROM nodes ORDER BY path_key", kNodeColumns)),
      "list local node mappings");
  std::vector<Node> nodes;
  while (true) {
    LOCALDB_TRY(row, query->Step(), "scan local node mapping");
    if (!*row) break;
    nodes.push_back(readNode(*query));
  }
  return nodes;
}

// Lists the mappings in a compact form for scans: rows hold ranges into shared text blocks and the
// row number of their parent. The first pass reads the rows and the second resolves parents,
// because a parent may come later in the listing. The identifiers are needed only for that and are
// freed on return.
Result<NodeScanList> Store::NodeScanRows(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "list local node mappings");
  Connection& conn = lease->conn();
  NodeScanList list;
  textBlocks texts;
  // Identifiers and parent identifiers, until each parent is resolved to its row.
  textBlocks id_texts;
  std::vector<std::string_view> ids;
  std::vector<std::string_view> parents;
  {
    // The count only sizes the vectors. A wrong count would cost a reallocation and not a wrong
    // result, since the rows are still read to the end.
    LOCALDB_TRY(count, conn.Query("SELECT count(*) FROM nodes"), "count local node mappings");
    LOCALDB_TRY(row, count->Step(), "count local node mappings");
    const auto rows = static_cast<size_t>(*row ? count->Int(0) : 0);
    list.rows.reserve(rows);
    ids.reserve(rows);
    parents.reserve(rows);
  }
  LOCALDB_TRY(query,
              conn.Query("SELECT id,parent_id,path,path_key,kind,size_bytes,modified_ns,"
                         "file_identity FROM nodes ORDER BY path_key"),
              "list local node mappings");
  std::vector<std::pair<std::string, NodeScanList::TextRange>> kinds;  // each kind's text once
  while (true) {
    LOCALDB_TRY(row, query->Step(), "scan local node mapping");
    if (!*row) break;
    // Each column is read in one form only, so its text stays valid until the next step.
    NodeScanList::Row mapping;
    // ids and parents grow in step with list.rows, so the same index means the same node in all
    // three. The texts are copied because the views end with the next step.
    ids.push_back(id_texts.Keep(query->TextView(0)));
    parents.push_back(id_texts.Keep(query->TextView(1)));
    const std::string_view path = query->TextView(2), path_key = query->TextView(3);
    mapping.Path = texts.Add(path);
    // When path and key are the same text, both share one range and it is stored once.
    mapping.PathKey = path_key == path ? mapping.Path : texts.Add(path_key);
    const std::string_view kind = query->TextView(4);
    // A linear search is enough, as validMapping admits only two kinds. Thousands of files then
    // share one stored "file".
    auto known = std::find_if(kinds.begin(), kinds.end(),
                              [&](const auto& each) { return each.first == kind; });
    if (known == kinds.end()) {
      known = kinds.insert(kinds.end(), {std::string(kind), texts.Add(kind)});
    }
    mapping.Kind = known->second;
    mapping.SizeBytes = query->Int(5);
    mapping.ModifiedNS = query->Int(6);
    mapping.FileIdentity = texts.Add(query->TextView(7));
    list.rows.push_back(mapping);
  }
  // Must follow the last Add. The ranges in the rows are positions, so moving the blocks does not
  // disturb them.
  list.texts = std::move(texts).Release();
  // Parents by id: the rows sorted by a hash of their id, the few with the same hash compared.
  std::vector<std::pair<size_t, uint32_t>> by_id;
  by_id.reserve(list.rows.size());
  const std::hash<std::string_view> hash;
  for (uint32_t i = 0; i < list.rows.size(); ++i) {
    by_id.emplace_back(hash(ids[i]), i);
  }
  // Orders by hash and then by row number, which the search below depends on.
  std::sort(by_id.begin(), by_id.end());
  for (size_t i = 0; i < list.rows.size(); ++i) {
    const std::string_view parent_id = parents[i];
    if (parent_id.empty()) continue;
    // Assumes the worst first: the value stays when no row has the parent's id and is overwritten
    // when one does. Rows with an empty parent id were skipped and keep the value Row starts with.
    list.rows[i].Parent = NodeScanList::kUnlistedParent;
    const size_t parent_hash = hash(parent_id);
    // Row number 0 is the smallest, so the search lands on the first entry with this hash. With
    // entries (5,2), (9,0), (9,3) and a parent hash of 9 it starts at (9,0), tries row 0, then row
    // 3, and stops at the end.
    for (auto it = std::lower_bound(by_id.begin(), by_id.end(), std::make_pair(parent_hash, 0u));
         it != by_id.end() && it->first == parent_hash; ++it) {
      // Different ids can share a hash, so only equal text settles the parent.
      if (ids[it->second] == parent_id) {
        list.rows[i].Parent = it->second;
        break;
      }
    }
  }
  return list;
}

Result<Node> Store::NodeByID(const Context& ctx, std::string_view id) {
  LOCALDB_TRY(lease, acquire(ctx), "read local node mapping");
  LOCALDB_TRY(node, readNodeLocked(lease->conn(), id), "read local node mapping");
  return *node;
}

Result<Node> Store::NodeByPathKey(const Context& ctx, std::string_view path_key) {
  LOCALDB_TRY(lease, acquire(ctx), "read local node mapping");
  LOCALDB_TRY(node, readNodeBy(lease->conn(), "path_key", path_key), "read local node mapping");
  return *node;
}

Result<Node> Store::NodeByFileIdentity(const Context& ctx, std::string_view identity) {
  // validMapping lets a node be stored without a file identity, so searching for an empty one
  // could return an unrelated node that merely lacks it.
  if (identity.empty()) return Fail(ErrNotFound);
  LOCALDB_TRY(lease, acquire(ctx), "read local node mapping");
  LOCALDB_TRY(node, readNodeBy(lease->conn(), "file_identity", identity),
              "read local node mapping");
  return *node;
}

// Tries a plain UPDATE first and falls back to an upsert when that changed no row. Both apply only
// if the event sequence is not older than the stored one: with 7 stored, a write carrying 7 or 9
// is applied, while one carrying 5 changes nothing and still returns Ok. The caller holds the
// connection and any transaction.
Status upsertNodeLocked(Connection& conn, const Node& node) {
  if (!validMapping(node)) return Fail("invalid node mapping");
  // Most writes keep the parent (a rename, new content, refreshed local facts). An update that
  // does not name the parent column leaves the parent index alone: one page less to commit.
  TW_TRY_WRAP(
      conn.Run("UPDATE nodes SET path=?,path_key=?,kind=?,size_bytes=?,modified_ns=?,"
               "sha256=?,file_identity=?,version_id=?,lock_version=?,"
               "last_event_sequence=?,trashed=? "
               "WHERE id=? AND parent_id=? AND last_event_sequence<=?",
               node.Path, node.PathKey, node.Kind, node.SizeBytes, node.ModifiedNS, node.SHA256,
               node.FileIdentity, node.VersionID, node.LockVersion, node.LastEventSequence,
               int64_t{node.Trashed ? 1 : 0}, node.ID, node.ParentID, node.LastEventSequence),
      "upsert local node mapping");
  // SQLite counts matched rows even when the values stay the same, so repeating an identical write
  // ends here too. Zero means an unknown id, another parent or an older event.
  if (conn.Changes() == 1) return base::Ok();
  // Otherwise a new mapping or a new parent. A mapping written for an older event than the stored
  // one is dropped by the WHERE clause (the update above passed it by).
  LOCALDB_TRY(upsert,
              conn.Prepare(fmt::format(
                  "INSERT INTO nodes({}) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) "
                  "ON CONFLICT(id) DO UPDATE SET parent_id=excluded.parent_id,"
                  "path=excluded.path,path_key=excluded.path_key,kind=excluded.kind,"
                  "size_bytes=excluded.size_bytes,modified_ns=excluded.modified_ns,"
                  "sha256=excluded.sha256,file_identity=excluded.file_identity,"
                  "version_id=excluded.version_id,lock_version=excluded.lock_version,"
                  "last_event_sequence=excluded.last_event_sequence,trashed=excluded.trashed "
                  "WHERE excluded.last_event_sequence >= nodes.last_event_sequence",
                  kNodeColumns)),
              "upsert local node mapping");
  bindNode(*upsert, node);
  TW_TRY_WRAP(upsert->Run(), "upsert local node mapping");
  return base::Ok();
}

Status Store::UpsertNode(const Context& ctx, const Node& node) {
  LOCALDB_TRY(lease, acquire(ctx), "upsert local node mapping");
  return upsertNodeLocked(lease->conn(), node);
}

Status Store::DeleteNode(const Context& ctx, std::string_view id) {
  LOCALDB_TRY(lease, acquire(ctx), "read local node mapping");
  Connection& conn = lease->conn();
  auto node = readNodeLocked(conn, id);
  if (!node) {
    if (node.error().Is(ErrNotFound)) return base::Ok();
    return Fail(Error::Wrap(node.error(), "read local node mapping"));
  }
  if (node->Path.empty()) return Fail("cannot remove local root mapping");
  // The subtree goes by stored path prefix ("docs/" never matches the sibling "docs2") and by
  // parent: the paths below a directory whose mapping moved follow it only at the next scan, and
  // a mapping left behind would hold a deleted node's place for good.
  std::string prefix = node->Path + "/";
  TW_TRY_WRAP(conn.Run("WITH RECURSIVE below(id) AS (SELECT ? UNION "
                       "SELECT nodes.id FROM nodes JOIN below ON nodes.parent_id=below.id) "
                       "DELETE FROM nodes WHERE id IN below OR substr(path,1,length(?))=?",
                       id, prefix, prefix),
              "delete local node mapping");
  return base::Ok();
}

// Moves all the given nodes or none: an error returns before the commit and the transaction rolls
// back. Only path and key are written, with no event sequence compared, and an id without a
// mapping is passed over silently.
Status Store::UpdatePaths(const Context& ctx, std::span<const Node> nodes) {
  LOCALDB_TRY(lease, acquire(ctx), "begin path update");
  Connection& conn = lease->conn();
  LOCALDB_TRY(tx, Transaction::Begin(conn), "begin path update");
  LOCALDB_TRY(update, conn.Prepare("UPDATE nodes SET path=?,path_key=? WHERE id=?"),
              "begin path update");
  for (const Node& node : nodes) {
    // One compiled statement serves all rounds, and it must be reset after a run before it takes
    // new values. On the first round this changes nothing.
    update->Reset();
    TW_TRY_WRAP(update->BindAll(node.Path, node.PathKey, node.ID).Run(),
                fmt::format("update path for node {}", node.ID));
  }
  TW_TRY_WRAP(tx->Commit(), "commit path update");
  return base::Ok();
}

// Operations are matched by the relative path and transfers by the absolute one, so swapping the
// arguments would find nothing. LIMIT 1 covers the whole union: one unfinished row in either table
// is enough.
Result<bool> Store::HasPendingPath(const Context& ctx, std::string_view relative_path,
                                   std::string_view absolute_path) {
  LOCALDB_TRY(lease, acquire(ctx), "check pending local path");
  // "status<>X" written as two ranges so that the status indexes find the few unfinished rows
  // instead of scanning every finished operation and transfer ever kept.
  LOCALDB_TRY(query,
              lease->conn().Query("SELECT 1 FROM operations WHERE path=? AND "
                                  "(status<'succeeded' OR status>'succeeded') "
                                  "UNION ALL "
                                  "SELECT 1 FROM transfers WHERE local_path=? AND "
                                  "(status<'done' OR status>'done') "
                                  "LIMIT 1",
                                  relative_path, absolute_path),
              "check pending local path");
  LOCALDB_TRY(row, query->Step(), "check pending local path");
  // The selected value is of no interest; that a row exists is the answer.
  return *row;
}

Result<PendingPaths> Store::AllPendingPaths(const Context& ctx) {
  LOCALDB_TRY(lease, acquire(ctx), "list pending local paths");
  auto column = [&](const char* sql, std::vector<std::string>& into) -> Status {
    LOCALDB_TRY(query, lease->conn().Query(sql), "list pending local paths");
    while (true) {
      LOCALDB_TRY(row, query->Step(), "list pending local paths");
      if (!*row) return base::Ok();
      into.push_back(query->Text(0));
    }
  };
  PendingPaths paths;
  TW_TRY(column("SELECT path FROM operations WHERE status<'succeeded' OR status>'succeeded'",
                paths.operations));
  TW_TRY(column("SELECT local_path FROM transfers WHERE status<'done' OR status>'done'",
                paths.transfers));
  TW_TRY(
      column("SELECT DISTINCT node_id FROM operations WHERE status='pending' AND "
             "kind='update_node'",
             paths.moved_nodes));
  TW_TRY(
      column("SELECT DISTINCT n.path_key FROM operations o JOIN nodes n ON n.id=o.node_id "
             "WHERE o.status='pending' AND o.kind='update_node'",
             paths.moved_keys));
  return paths;
}

}  // namespace tarnwell::localdb
