// The local state store of one profile: one SQLite file holding the sync position, the event
// inbox, the staged snapshot, the node mappings, expected writes, the operation and transfer
// queues and the profile's settings.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "localdb/records.h"

namespace tarnwell::localdb {

class Connection;

// Every operation takes the caller's context first; cancelling it while the operation waits for
// the connection or runs a statement ends the operation with that error and rolls back its
// transaction. Operations may be called from any thread; they run one at a time on the store's
// single connection.
class Store {
 public:
  // Creates the file's directory chain (owner only), opens the file, applies the connection
  // settings and brings the schema to version 1.
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, std::string_view path);
  // Closes the connection if Close was not called.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Refuses new operations, waits for the running one, closes the connection. Idempotent.
  base::Status Close();

  // ---- Settings ----
  // The value of a key; the empty text when the key has no row.
  base::Result<std::string> Setting(const base::Context& ctx, std::string_view key);
  base::Status SetSetting(const base::Context& ctx, std::string_view key, std::string_view value);

  // ---- Sync position, event inbox, snapshot staging ----
  base::Result<localdb::State> State(const base::Context& ctx);
  base::Status SetState(const base::Context& ctx, const localdb::State& state);
  // Stores one change-feed page and returns the updated position.
  base::Result<localdb::State> Receive(const base::Context& ctx, std::span<const Event> events,
                                       std::string_view cursor);
  base::Result<std::vector<Event>> PendingEvents(const base::Context& ctx, int limit);
  base::Status MarkApplied(const base::Context& ctx, int64_t sequence);
  // The same, and in the same transaction the mapping the event left behind (as UpsertNode):
  // one commit for an event instead of two.
  base::Status MarkApplied(const base::Context& ctx, int64_t sequence, const Node& mapping);
  base::Status BeginSnapshot(const base::Context& ctx, std::string_view snapshot_id,
                             int64_t baseline, std::string_view change_cursor);
  // Each record is one JSON object with a non-empty "id".
  base::Status StageSnapshotPage(const base::Context& ctx, std::span<const std::string> records,
                                 std::string_view next_cursor);
  base::Result<std::vector<std::string>> StagedNodes(const base::Context& ctx);
  // The same records one at a time, in the same order, so that a large snapshot is never held
  // whole; a failure of `take` ends the reading and is returned.
  base::Status ForEachStagedNode(const base::Context& ctx,
                                 const std::function<base::Status(const std::string&)>& take);
  base::Status CommitSnapshot(const base::Context& ctx, std::span<const Node> mappings);
  // The same with the mappings made one at a time: `next` fills in the next one and says
  // whether there was one.
  base::Status CommitSnapshotFrom(const base::Context& ctx, const std::function<bool(Node&)>& next);
  base::Status CompleteSnapshotAck(const base::Context& ctx);

  // ---- Node mappings and expected writes ----
  base::Result<std::vector<Node>> Nodes(const base::Context& ctx);
  // The same mappings in the same order as Nodes, with fewer fields (see NodeScanList).
  base::Result<NodeScanList> NodeScanRows(const base::Context& ctx);
  // Fails with an error that Is(ErrNotFound) when there is no mapping.
  base::Result<Node> NodeByID(const base::Context& ctx, std::string_view id);
  // The same by path key.
  base::Result<Node> NodeByPathKey(const base::Context& ctx, std::string_view path_key);
  // The same by local file identity (one of them, should several carry it). Reads every mapping:
  // for the rare entry found where another was mapped.
  base::Result<Node> NodeByFileIdentity(const base::Context& ctx, std::string_view identity);
  base::Status UpsertNode(const base::Context& ctx, const Node& node);
  base::Status DeleteNode(const base::Context& ctx, std::string_view id);
  base::Status UpdatePaths(const base::Context& ctx, std::span<const Node> nodes);
  base::Status ExpectedWrite(const base::Context& ctx, std::string_view path_key,
                             std::string_view node_id, int64_t size_bytes, std::string_view sha256,
                             base::Time expires_at);
  // Several notes as ExpectedWrite records them, in one transaction.
  base::Status ExpectedWrites(const base::Context& ctx, std::span<const ExpectedWriteNote> notes);
  base::Status ClearExpectedWrite(const base::Context& ctx, std::string_view path_key,
                                  std::string_view node_id);
  base::Result<bool> MatchExpectedWrite(const base::Context& ctx, std::string_view path_key,
                                        int64_t size_bytes, std::string_view sha256);
  // Whether a note announces a write for the node at this path (of exactly this content, in
  // the second form); the note stays.
  base::Result<bool> HasExpectedWriteOf(const base::Context& ctx, std::string_view path_key,
                                        std::string_view node_id);
  base::Result<bool> HasExpectedWriteOf(const base::Context& ctx, std::string_view path_key,
                                        std::string_view node_id, int64_t size_bytes,
                                        std::string_view sha256);
  // The paths of the notes announcing exactly this content, for any node.
  base::Result<std::vector<std::string>> ExpectedWriteKeysWithContent(const base::Context& ctx,
                                                                      int64_t size_bytes,
                                                                      std::string_view sha256);
  // The node a note at `path_key` announces a write for, or empty.
  base::Result<std::string> ExpectedWriteNodeAt(const base::Context& ctx,
                                                std::string_view path_key);
  // The notes announcing a write for the node, at any path.
  base::Result<std::vector<ExpectedWriteNote>> ExpectedWritesOf(const base::Context& ctx,
                                                                std::string_view node_id);
  // The nodes that have any such note.
  base::Result<std::unordered_set<std::string>> NodesWithExpectedWrites(const base::Context& ctx);
  // The notes at `from_key` and below it go to the same places at and below `to_key` (this
  // engine moved what it wrote there); a note they meet there is replaced.
  base::Status MoveExpectedWrites(const base::Context& ctx, std::string_view from_key,
                                  std::string_view to_key);
  base::Result<bool> HasPendingPath(const base::Context& ctx, std::string_view relative_path,
                                    std::string_view absolute_path);
  // Every path HasPendingPath would answer true for, read at once.
  base::Result<PendingPaths> AllPendingPaths(const base::Context& ctx);

  // ---- Operation queue, transfer queue, scope ----
  base::Status Enqueue(const base::Context& ctx, const Operation& operation);
  base::Result<std::vector<Operation>> PendingOperations(const base::Context& ctx, int limit);
  // The path of the last rename or move queued for the node and not sent yet; empty if none.
  base::Result<std::string> PendingMovePath(const base::Context& ctx, std::string_view node_id);
  // Deletes the node's renames and moves queued from the lock version given and not sent yet:
  // a later change of the same node from that version takes their place.
  base::Status DropPendingMoves(const base::Context& ctx, std::string_view node_id,
                                int64_t base_lock_version);
  // Whether a trash of the node was queued (sent or not) from the lock version given: the
  // entry was deleted here while mapped at that version.
  base::Result<bool> HasTrashOperation(const base::Context& ctx, std::string_view node_id,
                                       int64_t base_lock_version);
  base::Status CompleteOperation(const base::Context& ctx, std::string_view operation_id,
                                 std::string_view status, std::string_view result_json);
  base::Status QueueTransfer(const base::Context& ctx, const Transfer& transfer);
  // Fails with ErrNotFound itself when no transfer has the identifier.
  base::Status UpdateTransfer(const base::Context& ctx, std::string_view transfer_id,
                              std::string_view session_id, std::string_view status,
                              int64_t completed_bytes);
  // Fails with ErrNotFound itself unless a pending or running transfer was removed.
  base::Status DiscardTransfer(const base::Context& ctx, std::string_view transfer_id);
  base::Result<std::vector<Transfer>> PendingTransfers(const base::Context& ctx);
  // Queues again the uploads the server refused for good (held for attention without a
  // session), for the user's retry; returns how many.
  base::Result<int64_t> RequeueRefusedUploads(const base::Context& ctx);
  // Whether an upload of this local file with this content reached the server: unfinished
  // with a server session, or done at or after `done_since`.
  base::Result<bool> HasSentUpload(const base::Context& ctx, std::string_view local_path,
                                   std::string_view sha256, base::Time done_since);
  // The server session of an unfinished upload of this local file with this content; empty when
  // there is none.
  base::Result<std::string> UnfinishedUploadSession(const base::Context& ctx,
                                                    std::string_view local_path,
                                                    std::string_view sha256);
  // Whether a new version of node `node_id` is queued, under way or was done at or after
  // `done_since` from this local file.
  base::Result<bool> HasVersionUploadFrom(const base::Context& ctx, std::string_view node_id,
                                          std::string_view local_path, base::Time done_since);
  // Whether an upload of this local file with this content was done at or after `done_since`.
  base::Result<bool> HasCompletedUpload(const base::Context& ctx, std::string_view local_path,
                                        std::string_view sha256, base::Time done_since);
  // The local paths of new files sent into the directory `parent_id` with this content:
  // unfinished with a server session, or done at or after `done_since`.
  base::Result<std::vector<std::string>> SentNewFileUploads(const base::Context& ctx,
                                                            std::string_view parent_id,
                                                            std::string_view sha256,
                                                            base::Time done_since);
  // The local paths of new versions of node `node_id` sent with this content: unfinished with a
  // server session, or done at or after `done_since`.
  base::Result<std::vector<std::string>> SentVersionUploads(const base::Context& ctx,
                                                            std::string_view node_id,
                                                            std::string_view sha256,
                                                            base::Time done_since);
  // New files sent into any directory with this content, the same way: their local paths, the
  // directories they were sent into (RemoteNodeID) and their server sessions.
  base::Result<std::vector<Transfer>> SentNewFilesWithContent(const base::Context& ctx,
                                                              std::string_view sha256,
                                                              base::Time done_since);
  base::Result<PendingWork> QueueCounts(const base::Context& ctx);
  base::Result<int64_t> AttentionCount(const base::Context& ctx);
  base::Status ConfigureScope(const base::Context& ctx, std::string_view local_root,
                              std::string_view remote_root_id, std::string_view remote_root_name);
  base::Status StopScope(const base::Context& ctx);

 private:
  friend class StoreTestPeer;  // tests hold the connection to observe waiting and closing
  class Lease;
  explicit Store(std::unique_ptr<Connection> connection);
  // Waits for the connection; the lease gives it back when it goes out of scope.
  base::Result<Lease> acquire(const base::Context& ctx);
  void release();
  base::Status markApplied(const base::Context& ctx, int64_t sequence, const Node* mapping);

  std::mutex mu_;
  std::condition_variable_any idle_;        // signalled when the connection is given back
  bool busy_ = false;                       // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::unique_ptr<Connection> connection_;  // used only by the holder of a lease
};

}  // namespace tarnwell::localdb
