// The local scan: compares the walk of the sync root with the mappings and queues every local
// difference as work for the server. No mapping's path changes here; the server's events for
// the queued work do that.
#include "syncengine/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "base/timefmt.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/memory.h"
#include "syncengine/fingerprint.h"
#include "syncengine/materialize.h"
#include "syncengine/operations.h"
#include "syncengine/paths.h"
#include "syncengine/skipped_remote.h"

namespace tarnwell::syncengine {
namespace {

// A changed file is read only once it has held still this long.
constexpr int64_t kSettleNS = 2'000'000'000;

// The mapped directory that is (or becomes) the parent of `path`, or null.
const scannedMapping* mappedParent(const scanMappings& mappings, std::string_view path) {
  const scannedMapping* parent = mappings.ByKey(Key(parentPath(path)));
  if (parent == nullptr || parent->kind() != kKindDirectory || mappings.Displaced(*parent)) {
    return nullptr;
  }
  return parent;
}

scannedMapping::kindCode kindCodeOf(std::string_view kind) {
  if (kind == kKindFile) return scannedMapping::kindCode::file;
  if (kind == kKindDirectory) return scannedMapping::kindCode::directory;
  return scannedMapping::kindCode::other;
}

base::Result<bool> pathBusy(const Engine& engine, const base::Context& ctx,
                            std::string_view relative_path, const std::string& absolute_path) {
  if (engine.scanPending != nullptr) return engine.scanPending->Busy(relative_path, absolute_path);
  return engine.Store->HasPendingPath(ctx, relative_path, absolute_path);
}

base::Result<bool> pathBusy(const Engine& engine, const base::Context& ctx,
                            const observedFile& observed) {
  return pathBusy(engine, ctx, observed.path, observed.absolute(engine.Root));
}

// Queues an operation and, during a scan, remembers its path as busy. A move or trash of a node
// replaces the node's moves queued from the same lock version and not sent: sent after them it
// would meet the lock version they give the node, and fail as a conflict.
base::Status enqueueScanned(const Engine& engine, const base::Context& ctx, const std::string& kind,
                            const std::string& node_id, const std::string& path,
                            int64_t base_lock_version, nlohmann::json& document) {
  // Looked up in the store only for a node known to have one: a scan may queue thousands.
  if ((kind == kUpdateNode || kind == kTrashNode) &&
      (engine.scanPending == nullptr || engine.scanPending->MayHaveQueuedMove(node_id))) {
    TW_TRY(engine.Store->DropPendingMoves(ctx, node_id, base_lock_version));
  }
  TW_TRY(enqueueOperationWithNode(engine, ctx, kind, node_id, path, base_lock_version, document));
  if (engine.scanPending != nullptr) {
    engine.scanPending->AddOperation(path);
    if (kind == kUpdateNode) engine.scanPending->AddMove(node_id);
  }
  return base::Ok();
}

// Clears the engine's pointer to the scan's index when the scan ends, however it ends.
class scanPendingScope {
 public:
  scanPendingScope(Engine& engine, pendingPathIndex& index) : engine_(engine) {
    engine_.scanPending = &index;
  }
  ~scanPendingScope() { engine_.scanPending = nullptr; }
  scanPendingScope(const scanPendingScope&) = delete;
  scanPendingScope& operator=(const scanPendingScope&) = delete;

 private:
  Engine& engine_;
};

struct scanState {
  scanMappings mappings;
  localWalk walk;
  std::vector<uint32_t> order;  // indexes of the walk's entries, shortest path first
  textIndex observed_by_key;    // the walk's entries by path key
  std::unordered_set<const scannedMapping*> moved;  // mappings found moved

  const observedFile* observedAt(std::string_view key) const {
    uint32_t found = observed_by_key.Find(key, [&](uint32_t i) { return walk.entries[i].key; });
    return found == textIndex::kNone ? nullptr : &walk.entries[found];
  }
};

// Whether the path or one of its ancestors is an entry the walk skipped for its name.
bool underIgnoredEntry(const scanState& state, std::string_view path) {
  if (state.walk.ignored_keys.empty()) return false;
  for (std::string current(path); !current.empty(); current = parentPath(current)) {
    if (state.walk.ignored_keys.contains(Key(current))) return true;
  }
  return false;
}

bool occupied(const scanState& state, std::string_view key) {
  return state.observedAt(key) != nullptr || state.walk.ignored_keys.contains(std::string(key));
}

// Orders the entries shortest path first (walk order among equals) and indexes them by key.
base::Status indexObserved(scanState& state) {
  const std::vector<observedFile>& entries = state.walk.entries;
  state.order.resize(entries.size());
  for (uint32_t i = 0; i < state.order.size(); ++i) state.order[i] = i;
  std::sort(state.order.begin(), state.order.end(), [&](uint32_t a, uint32_t b) {
    size_t a_size = entries[a].path.size(), b_size = entries[b].path.size();
    return a_size != b_size ? a_size < b_size : a < b;
  });
  state.observed_by_key.Reserve(entries.size());
  auto key_of = [&](uint32_t i) { return entries[i].key; };
  for (uint32_t index : state.order) {
    const observedFile& observed = entries[index];
    const observedFile& kept = entries[state.observed_by_key.Add(index, key_of)];
    if (kept.path != observed.path) {
      return base::Fail(fmt::format("local case-insensitive path collision: {} and {}", kept.path,
                                    observed.path));
    }
  }
  return base::Ok();
}

// Whether the walked directory with the identity of the missing mapped directory `previous` is
// that directory moved, rather than a new one given its freed identity.
bool directoryMoved(const scanState& state, const scannedMapping& previous,
                    const observedFile& observed) {
  const std::string prefix = std::string(previous.path.view()) + "/";
  bool had_entries = false;
  for (const scannedMapping& row : state.mappings.rows()) {
    if (row.path.view().starts_with(prefix)) {
      had_entries = true;
      break;
    }
  }
  auto mapped_inside = [&](const observedFile& entry) {
    const scannedMapping* was = state.mappings.ByIdentity(state.walk.identity(entry));
    return was != nullptr && was->kind() == entry.kind && was->path.view().starts_with(prefix) &&
           sameFileMoved(*was, entry);
  };
  return sameDirectoryMoved(state.walk, observed, had_entries, previous.mtime, mapped_inside);
}

// Whether the user moved the mapped file away from its place: a move of its node to another
// place is queued and not sent yet. Another file there is then a new one, not its next version;
// so is one that took the moved file's freed identity (born after it was mapped).
base::Result<bool> movedAwayByQueuedMove(const Engine& engine, const base::Context& ctx,
                                         const scannedMapping& mapping,
                                         const observedFile& observed, std::string_view identity) {
  if (identity == mapping.identity && sameFileMoved(mapping, observed)) return false;
  auto stored = storedMapping(engine, ctx, mapping);
  TW_TRY(stored);
  if (engine.scanPending != nullptr && !engine.scanPending->MayHaveQueuedMove(stored->ID)) {
    return false;
  }
  auto queued = engine.Store->PendingMovePath(ctx, stored->ID);
  TW_TRY(queued);
  return !queued->empty() && Key(*queued) != mapping.key;
}

// Where a mapped entry found at its place stands with a move queued for its node.
enum class queuedMove {
  none,       // nothing queued, or only a new spelling of the place
  stale,      // the node is not where the move would take it
  elsewhere,  // the node is there: what is at its old place is new
};

// A move is stale when the user moved the entry back, or deleted the moved entry and the place
// holds one again (made anew, or brought back by the sync for another device's change). Sent, it
// would carry the entry, with whatever the user has put in it since, to a place the user left.
base::Result<queuedMove> queuedMoveOf(const Engine& engine, const base::Context& ctx,
                                      const scanState& state, const scannedMapping& mapping,
                                      std::string* node_id, int64_t* lock_version) {
  if (engine.scanPending == nullptr || !engine.scanPending->HadQueuedMoveFrom(mapping.key)) {
    return queuedMove::none;
  }
  auto stored = storedMapping(engine, ctx, mapping);
  TW_TRY(stored);
  auto queued = engine.Store->PendingMovePath(ctx, stored->ID);
  TW_TRY(queued);
  const std::string queued_key = Key(*queued);
  if (queued->empty() || queued_key == mapping.key) return queuedMove::none;
  *node_id = std::move(stored->ID);
  *lock_version = stored->LockVersion;
  const observedFile* there = state.observedAt(queued_key);
  if (there != nullptr && there->kind == mapping.kind() &&
      state.walk.identity(*there) == mapping.identity) {
    return queuedMove::elsewhere;
  }
  return queuedMove::stale;
}

base::Status compareObserved(const Engine& engine, const base::Context& ctx, scanState& state,
                             const observedFile& observed) {
  const scanMappings& mappings = state.mappings;
  const scannedMapping* mapped = mappings.ByKey(observed.key);
  if (mapped != nullptr && mappings.Displaced(*mapped)) mapped = nullptr;  // a new entry here
  if (mapped != nullptr) {
    const scannedMapping& mapping = *mapped;
    if (mapping.kind() != observed.kind || mapping.path.empty()) return base::Ok();
    if (observed.kind == kKindFile) {
      auto away =
          movedAwayByQueuedMove(engine, ctx, mapping, observed, state.walk.identity(observed));
      TW_TRY(away);
      if (*away) {
        state.mappings.MarkDisplaced(mapping);
        return queueFile(engine, ctx, mappings, "", "", observed);
      }
    }
    std::string node_id;
    int64_t lock_version = 0;
    auto queued = queuedMoveOf(engine, ctx, state, mapping, &node_id, &lock_version);
    TW_TRY(queued);
    if (*queued == queuedMove::stale) {
      TW_TRY(engine.Store->DropPendingMoves(ctx, node_id, lock_version));
    } else if (*queued == queuedMove::elsewhere && observed.kind == kKindDirectory) {
      // The user made a new folder under the name of the one moved away: its node goes with
      // the move, and this folder, with what is in it, is new.
      state.mappings.MarkDisplaced(mapping);
      state.moved.insert(&mapping);
      return queueDirectory(engine, ctx, mappings, observed);
    }
    if (lastName(mapping.path) != lastName(observed.path)) {
      // The name changed only in letter case: the server must learn the new spelling. (A
      // change of case in an ancestor is that ancestor's own rename.)
      TW_TRY(queueMove(engine, ctx, mappings, mapping, observed));
    }
    if (observed.kind == kKindFile) {
      return scanMappedFile(engine, ctx, mappings, mapping, observed,
                            state.walk.identity(observed));
    }
    return base::Ok();
  }
  if (const scannedMapping* candidate = mappings.ByIdentity(state.walk.identity(observed))) {
    const scannedMapping& previous = *candidate;
    if (previous.key != observed.key && previous.kind() == observed.kind &&
        (!occupied(state, previous.key) || mappings.Displaced(previous)) &&
        sameFileMoved(previous, observed) &&
        (observed.kind != kKindDirectory || directoryMoved(state, previous, observed))) {
      state.moved.insert(&previous);
      return queueMove(engine, ctx, mappings, previous, observed);
    }
  }
  if (observed.kind == kKindDirectory) return queueDirectory(engine, ctx, mappings, observed);
  return queueFile(engine, ctx, mappings, "", "", observed);
}

// Whether a missing mapping is the topmost missing entry of its branch.
bool topmostMissing(const scanState& state, const scannedMapping& mapping) {
  if (mapping.parent == scannedMapping::kNoParent) return true;
  const std::string parent_key = Key(parentPath(mapping.path));
  const scannedMapping* parent = state.mappings.ByKey(parent_key);
  if (parent == nullptr || parent->path.empty()) return true;
  return state.observedAt(parent_key) != nullptr;
}

base::Status queueDeletions(const Engine& engine, const base::Context& ctx,
                            const scanState& state) {
  for (const scannedMapping& mapping : state.mappings.rows()) {
    const bool displaced = state.mappings.Displaced(mapping);
    if (mapping.path.empty() || state.moved.contains(&mapping) ||
        (state.observedAt(mapping.key) != nullptr && !displaced)) {
      continue;
    }
    if (!topmostMissing(state, mapping)) continue;
    // Still on disk, only left alone by the walk because of its name (or its ancestor's).
    if (underIgnoredEntry(state, mapping.path)) continue;
    auto absolute = Absolute(engine.Root, mapping.path);
    if (!absolute) return base::Fail(absolute.error());
    const std::string path(mapping.path);
    // The new file at a displaced mapping's place is queued at that path, for another node.
    auto busy = pathBusy(engine, ctx, path, displaced ? std::string() : *absolute);
    if (!busy) return base::Fail(busy.error());
    if (*busy) continue;
    nlohmann::json document = nlohmann::json::object();
    auto stored = storedMapping(engine, ctx, mapping);
    TW_TRY(stored);
    TW_TRY(
        enqueueScanned(engine, ctx, kTrashNode, stored->ID, path, stored->LockVersion, document));
  }
  return base::Ok();
}

// The path of the first placed mapping with `identity`, for entries left by an interrupted
// rename.
std::optional<std::string> placedPathOf(const scanMappings& mappings, std::string_view identity) {
  for (const scannedMapping& mapping : mappings.rows()) {
    if (!mapping.path.empty() && mapping.identity == identity) return std::string(mapping.path);
  }
  return std::nullopt;
}

}  // namespace

// Inode numbers are reused at once after a deletion, so a new file may carry a deleted file's
// identity. A rename keeps the modification time and size; a file moved and edited since was
// still born before it was mapped, while a new file was born later.
static bool sameFileMoved(int64_t mapped_mtime, int64_t mapped_size, const observedFile& observed) {
  if (observed.kind != kKindFile) return true;
  if (observed.mtime == mapped_mtime && observed.size == mapped_size) return true;
  return observed.birth > 0 && observed.birth <= mapped_mtime;
}

bool sameFileMoved(const localdb::Node& mapping, const observedFile& observed) {
  return sameFileMoved(mapping.ModifiedNS, mapping.SizeBytes, observed);
}

bool sameFileMoved(const scannedMapping& mapping, const observedFile& observed) {
  return sameFileMoved(mapping.mtime, mapping.size, observed);
}

void textIndex::Reserve(size_t records) {
  if (count_ != 0) return;
  size_t slots = 16;
  while (slots < records * 2) slots *= 2;
  if (slots > slots_.size()) {
    slots_.assign(slots, 0);
    count_ = 0;
  }
}

base::Result<localdb::Node> storedMapping(const Engine& engine, const base::Context& ctx,
                                          const scannedMapping& mapping) {
  return engine.Store->NodeByPathKey(ctx, mapping.key);
}

base::Result<std::string> mappedID(const Engine& engine, const base::Context& ctx,
                                   const scannedMapping& mapping) {
  auto stored = storedMapping(engine, ctx, mapping);
  TW_TRY(stored);
  return std::move(stored->ID);
}

base::Result<scanMappings> scanMappings::Load(localdb::Store& store, const base::Context& ctx) {
  auto list = store.NodeScanRows(ctx);
  if (!list) return base::Fail(list.error());
  scanMappings mappings;
  // Held through a pointer, so that the views stay valid however the blocks are kept.
  mappings.stored_texts_ = std::make_unique<const std::vector<std::string>>(std::move(list->texts));
  const std::vector<std::string>& texts = *mappings.stored_texts_;
  auto text = [&](localdb::NodeScanList::TextRange range) {
    return std::string_view(texts[range.block]).substr(range.offset, range.size);
  };
  mappings.rows_.reserve(list->rows.size());
  for (const localdb::NodeScanList::Row& row : list->rows) {
    scannedMapping mapping;
    mapping.path = text(row.Path);
    mapping.key = text(row.PathKey);
    mapping.identity = text(row.FileIdentity);
    mapping.code = kindCodeOf(text(row.Kind));
    mapping.size = row.SizeBytes;
    mapping.mtime = row.ModifiedNS;
    mapping.parent = row.Parent;
    mappings.rows_.push_back(mapping);
  }
  return mappings;
}

void scanMappings::Index() {
  by_key_ = textIndex();
  by_identity_ = textIndex();
  by_key_.Reserve(rows_.size());
  by_identity_.Reserve(rows_.size());
  auto key_of = [&](uint32_t i) { return rows_[i].key; };
  auto identity_of = [&](uint32_t i) { return rows_[i].identity; };
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    by_key_.Add(i, key_of);
    if (!rows_[i].identity.empty()) by_identity_.Add(i, identity_of);
  }
}

const scannedMapping* scanMappings::ByKey(std::string_view key) const {
  uint32_t found = by_key_.Find(key, [&](uint32_t i) { return rows_[i].key; });
  return found == textIndex::kNone ? nullptr : &rows_[found];
}

const scannedMapping* scanMappings::ByIdentity(std::string_view identity) const {
  uint32_t found = by_identity_.Find(identity, [&](uint32_t i) { return rows_[i].identity; });
  return found == textIndex::kNone ? nullptr : &rows_[found];
}

void scanMappings::MarkDisplaced(const scannedMapping& mapping) {
  displaced_.insert(&mapping);
  if (mapping.kind() != kKindDirectory) return;
  const std::string prefix = std::string(mapping.key.view()) + "/";
  for (const scannedMapping& row : rows_) {  // rare enough for a walk over every row
    if (row.key.view().starts_with(prefix)) displaced_.insert(&row);
  }
}

pendingPathIndex::pendingPathIndex(localdb::PendingPaths paths)
    : operations_(std::move(paths.operations)),
      transfers_(std::move(paths.transfers)),
      moved_nodes_(std::move(paths.moved_nodes)),
      moved_keys_(std::move(paths.moved_keys)) {
  std::sort(operations_.begin(), operations_.end());
  std::sort(transfers_.begin(), transfers_.end());
  std::sort(moved_nodes_.begin(), moved_nodes_.end());
  std::sort(moved_keys_.begin(), moved_keys_.end());
}

bool pendingPathIndex::HadQueuedMoveFrom(std::string_view key) const {
  return std::binary_search(moved_keys_.begin(), moved_keys_.end(), key);
}

bool pendingPathIndex::MayHaveQueuedMove(std::string_view node_id) const {
  return std::binary_search(moved_nodes_.begin(), moved_nodes_.end(), node_id) ||
         added_moves_.contains(node_id);
}

bool pendingPathIndex::Busy(std::string_view relative_path, std::string_view absolute_path) const {
  auto listed = [](const std::vector<std::string>& sorted, std::string_view path) {
    auto found = std::lower_bound(sorted.begin(), sorted.end(), path);
    return found != sorted.end() && *found == path;
  };
  return listed(operations_, relative_path) || listed(transfers_, absolute_path) ||
         added_operations_.contains(relative_path) || added_transfers_.contains(absolute_path);
}

base::Status Engine::scan(const base::Context& ctx) {
  // Declared first, so that it runs last: what the scan held goes back at once instead of
  // staying with the process until the next scan.
  struct trimOnReturn {
    ~trimOnReturn() { platform::ReleaseFreeMemory(); }
  } trim;
  auto pending = Store->AllPendingPaths(ctx);
  if (!pending) return base::Fail(pending.error());
  pendingPathIndex index(std::move(*pending));
  scanPendingScope scope(*this, index);
  scanState state;
  auto mappings = scanMappings::Load(*Store, ctx);
  if (!mappings) return base::Fail(mappings.error());
  state.mappings = std::move(*mappings);
  // Reading left large freed blocks inside the heap; the walk should not have to sit on top.
  platform::ReleaseFreeMemory();
  TW_TRY(repairMappedPaths(*this, ctx, state.mappings));
  state.mappings.Index();
  const size_t expected = state.mappings.rows().size();
  auto walk = walkLocal(ctx, Root, expected);
  if (!walk) return base::Fail(walk.error());
  if (!walk->rename_leftovers.empty()) {
    auto placed = [&](std::string_view identity) { return placedPathOf(state.mappings, identity); };
    TW_TRY(restoreRenameLeftovers(*this, ctx, placed, walk->rename_leftovers));
    *walk = localWalk();  // the first walk's memory goes before the second walk
    walk = walkLocal(ctx, Root, expected);
    if (!walk) return base::Fail(walk.error());
  }
  state.walk = std::move(*walk);
  // Without a notice of its own, the walk leaves the one for a cloud item left out in place.
  auto warning = state.walk.warning.empty() ? skippedRemoteNotice(*this, ctx)
                                            : base::Result<std::string>(state.walk.warning);
  TW_TRY(warning);
  TW_TRY(Store->SetSetting(ctx, "sync_warning", *warning));
  TW_TRY(indexObserved(state));
  for (uint32_t index : state.order) {
    const observedFile& observed = state.walk.entries[index];
    TW_TRY(compareObserved(*this, ctx, state, observed));
  }
  return queueDeletions(*this, ctx, state);
}

base::Status scanMappedFile(const Engine& engine, const base::Context& ctx,
                            const scanMappings& mappings, const scannedMapping& mapping,
                            const observedFile& observed, const std::string& identity) {
  if (observed.size == mapping.size && observed.mtime == mapping.mtime &&
      identity == mapping.identity) {
    return base::Ok();
  }
  int64_t now = base::Now().time_since_epoch().count();
  if (now - observed.mtime < kSettleNS) {  // still being written
    // A time in the future (a clock set ahead) is no moment the cycle could wait for.
    if (observed.mtime <= now) {
      engine.unsettledUntilNS = std::max(engine.unsettledUntilNS, observed.mtime + kSettleNS);
    }
    return base::Ok();
  }
  auto digest = stableDigest(observed.absolute(engine.Root));
  if (!digest) return base::Fail(digest.error());
  // The scan keeps only what it compares; the rest of the mapping is read now.
  auto stored = engine.Store->NodeByPathKey(ctx, mapping.key);
  if (!stored) return base::Fail(stored.error());
  if (digest->sha256 == stored->SHA256) {
    localdb::Node refreshed = std::move(*stored);
    refreshed.ModifiedNS = observed.mtime;
    refreshed.FileIdentity = identity;
    return engine.Store->UpsertNode(ctx, refreshed);
  }
  auto own_write =
      engine.Store->MatchExpectedWrite(ctx, observed.key, observed.size, digest->sha256);
  if (!own_write) return base::Fail(own_write.error());
  if (*own_write) return base::Ok();
  if (stored->VersionID.empty())
    return base::Fail("mapped file has no base version for safe upload");
  return queueFile(engine, ctx, mappings, stored->ID, stored->VersionID, observed);
}

base::Status queueDirectory(const Engine& engine, const base::Context& ctx,
                            const scanMappings& mappings, const observedFile& observed) {
  const scannedMapping* parent = mappedParent(mappings, observed.path);
  if (parent == nullptr) return base::Ok();  // a later scan queues it once the parent is known
  auto busy = pathBusy(engine, ctx, observed);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Ok();
  auto parent_id = mappedID(engine, ctx, *parent);
  TW_TRY(parent_id);
  nlohmann::json document = {{"parent_id", *parent_id}, {"name", lastName(observed.path)}};
  return enqueueScanned(engine, ctx, kCreateDirectory, base::NewUUID(), std::string(observed.path),
                        0, document);
}

base::Status queueMove(const Engine& engine, const base::Context& ctx, const scanMappings& mappings,
                       const scannedMapping& previous, const observedFile& observed) {
  const scannedMapping* parent = mappedParent(mappings, observed.path);
  if (parent == nullptr) return base::Ok();
  auto busy = pathBusy(engine, ctx, observed);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Ok();
  auto parent_id = mappedID(engine, ctx, *parent);
  TW_TRY(parent_id);
  auto stored = storedMapping(engine, ctx, previous);
  TW_TRY(stored);
  nlohmann::json document = {{"parent_id", *parent_id}, {"name", lastName(observed.path)}};
  return enqueueScanned(engine, ctx, kUpdateNode, stored->ID, std::string(observed.path),
                        stored->LockVersion, document);
}

base::Status queueFile(const Engine& engine, const base::Context& ctx, const scanMappings& mappings,
                       const std::string& node_id, const std::string& base_version_id,
                       const observedFile& observed) {
  const scannedMapping* parent = nullptr;
  if (node_id.empty()) {
    parent = mappedParent(mappings, observed.path);
    if (parent == nullptr) return base::Ok();
  }
  // Before the parent's identifier: while a large tree uploads, nearly every new file a scan
  // meets is already queued, and the identifier costs a read of the store.
  auto busy = pathBusy(engine, ctx, observed);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Ok();
  std::string target = node_id;
  if (parent != nullptr) {
    auto parent_id = mappedID(engine, ctx, *parent);
    TW_TRY(parent_id);
    target = std::move(*parent_id);
  }
  auto digest = stableDigest(observed.absolute(engine.Root));
  if (!digest) return base::Fail(digest.error());
  localdb::Transfer transfer;
  transfer.ID = base::NewUUID();
  transfer.OperationID = transfer.ID;
  transfer.Direction = "upload";
  transfer.LocalPath = observed.absolute(engine.Root);
  transfer.RemoteNodeID = target;
  transfer.BaseVersionID = base_version_id;
  transfer.ExpectedSHA256 = digest->sha256;
  transfer.SizeBytes = digest->size;
  TW_TRY(engine.Store->QueueTransfer(ctx, transfer));
  if (engine.scanPending != nullptr) engine.scanPending->AddTransfer(transfer.LocalPath);
  return base::Ok();
}

}  // namespace tarnwell::syncengine
