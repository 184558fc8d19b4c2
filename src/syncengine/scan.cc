// The local scan: compares the walk of the sync root with the mappings and queues every local
// difference as work for the server. No mapping's path changes here; the server's events for
// the queued work do that.
#include "syncengine/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/timefmt.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "syncengine/fingerprint.h"
#include "syncengine/materialize.h"
#include "syncengine/operations.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

// A changed file is read only once it has held still this long.
constexpr int64_t kSettleNS = 2'000'000'000;

// Everything after the last "/".
std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mapped directory that is (or becomes) the parent of `path`, or null.
const localdb::Node* mappedParent(const mappingIndex& mappings, const std::string& path) {
  auto parent = mappings.find(Key(parentPath(path)));
  if (parent == mappings.end() || parent->second->Kind != kKindDirectory) return nullptr;
  return parent->second;
}

base::Result<bool> pathBusy(const Engine& engine, const base::Context& ctx,
                            const std::string& relative_path, const std::string& absolute_path) {
  if (engine.scanPending != nullptr) return engine.scanPending->Busy(relative_path, absolute_path);
  return engine.Store->HasPendingPath(ctx, relative_path, absolute_path);
}

base::Result<bool> pathBusy(const Engine& engine, const base::Context& ctx,
                            const observedFile& observed) {
  return pathBusy(engine, ctx, observed.path, observed.absolute(engine.Root));
}

// Queues an operation and, during a scan, remembers its path as busy.
base::Status enqueueScanned(const Engine& engine, const base::Context& ctx, const std::string& kind,
                            const std::string& node_id, const std::string& path,
                            int64_t base_lock_version, nlohmann::json& document) {
  TW_TRY(enqueueOperationWithNode(engine, ctx, kind, node_id, path, base_lock_version, document));
  if (engine.scanPending != nullptr) engine.scanPending->AddOperation(path);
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
  std::vector<localdb::Node> nodes;
  mappingIndex by_key;
  std::unordered_map<std::string_view, const localdb::Node*> by_identity;
  localWalk walk;
  std::vector<uint32_t> order;  // indexes of the walk's entries, shortest path first
  std::unordered_map<std::string_view, const observedFile*> observed_by_key;
  std::unordered_set<std::string> moved;
};

// Whether the path or one of its ancestors is an entry the walk skipped for its name.
bool underIgnoredEntry(const scanState& state, const std::string& path) {
  if (state.walk.ignored_keys.empty()) return false;
  for (std::string current = path; !current.empty(); current = parentPath(current)) {
    if (state.walk.ignored_keys.contains(Key(current))) return true;
  }
  return false;
}

bool occupied(const scanState& state, const std::string& key) {
  return state.observed_by_key.contains(key) || state.walk.ignored_keys.contains(key);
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
  state.observed_by_key.reserve(entries.size());
  for (uint32_t index : state.order) {
    const observedFile& observed = entries[index];
    auto [it, inserted] = state.observed_by_key.emplace(observed.key, &observed);
    if (!inserted && it->second->path != observed.path) {
      return base::Fail(fmt::format("local case-insensitive path collision: {} and {}",
                                    it->second->path, observed.path));
    }
  }
  return base::Ok();
}

base::Status compareObserved(const Engine& engine, const base::Context& ctx, scanState& state,
                             const observedFile& observed) {
  auto mapped = state.by_key.find(observed.key);
  if (mapped != state.by_key.end()) {
    const localdb::Node& mapping = *mapped->second;
    if (mapping.Kind != observed.kind || mapping.Path.empty()) return base::Ok();
    if (lastElement(mapping.Path) != lastElement(observed.path)) {
      // The name changed only in letter case: the server must learn the new spelling. (A
      // change of case in an ancestor is that ancestor's own rename.)
      TW_TRY(queueMove(engine, ctx, state.by_key, mapping, observed));
    }
    if (observed.kind == kKindFile) return scanMappedFile(engine, ctx, mapping, observed);
    return base::Ok();
  }
  auto candidate = state.by_identity.find(observed.identity());
  if (candidate != state.by_identity.end()) {
    const localdb::Node& previous = *candidate->second;
    if (previous.PathKey != observed.key && previous.Kind == observed.kind &&
        !occupied(state, previous.PathKey) && sameFileMoved(previous, observed)) {
      state.moved.insert(previous.ID);
      return queueMove(engine, ctx, state.by_key, previous, observed);
    }
  }
  if (observed.kind == kKindDirectory) return queueDirectory(engine, ctx, state.by_key, observed);
  return queueFile(engine, ctx, state.by_key, "", "", observed);
}

// Whether a missing mapping is the topmost missing entry of its branch.
bool topmostMissing(const scanState& state, const localdb::Node& mapping) {
  if (mapping.ParentID.empty()) return true;
  const std::string parent_key = Key(parentPath(mapping.Path));
  auto parent = state.by_key.find(parent_key);
  if (parent == state.by_key.end() || parent->second->Path.empty()) return true;
  return state.observed_by_key.contains(parent_key);
}

base::Status queueDeletions(const Engine& engine, const base::Context& ctx,
                            const scanState& state) {
  for (const localdb::Node& mapping : state.nodes) {
    if (mapping.Path.empty() || state.moved.contains(mapping.ID) ||
        state.observed_by_key.contains(mapping.PathKey)) {
      continue;
    }
    if (!topmostMissing(state, mapping)) continue;
    // Still on disk, only left alone by the walk because of its name (or its ancestor's).
    if (underIgnoredEntry(state, mapping.Path)) continue;
    auto absolute = Absolute(engine.Root, mapping.Path);
    if (!absolute) return base::Fail(absolute.error());
    auto busy = pathBusy(engine, ctx, mapping.Path, *absolute);
    if (!busy) return base::Fail(busy.error());
    if (*busy) continue;
    nlohmann::json document = nlohmann::json::object();
    TW_TRY(enqueueScanned(engine, ctx, kTrashNode, mapping.ID, mapping.Path, mapping.LockVersion,
                          document));
  }
  return base::Ok();
}

}  // namespace

// Inode numbers are reused at once after a deletion, so a new file may carry a deleted file's
// identity. A rename keeps the modification time and size; a file moved and edited since was
// still born before it was mapped, while a new file was born later.
bool sameFileMoved(const localdb::Node& mapping, const observedFile& observed) {
  if (observed.kind != kKindFile) return true;
  if (observed.mtime == mapping.ModifiedNS && observed.size == mapping.SizeBytes) return true;
  return observed.birth > 0 && observed.birth <= mapping.ModifiedNS;
}

pendingPathIndex::pendingPathIndex(localdb::PendingPaths paths) {
  for (std::string& path : paths.operations) operations_.insert(std::move(path));
  for (std::string& path : paths.transfers) transfers_.insert(std::move(path));
}

bool pendingPathIndex::Busy(std::string_view relative_path, std::string_view absolute_path) const {
  return operations_.contains(std::string(relative_path)) ||
         transfers_.contains(std::string(absolute_path));
}

base::Status Engine::scan(const base::Context& ctx) {
  auto pending = Store->AllPendingPaths(ctx);
  if (!pending) return base::Fail(pending.error());
  pendingPathIndex index(std::move(*pending));
  scanPendingScope scope(*this, index);
  scanState state;
  auto nodes = Store->Nodes(ctx);
  if (!nodes) return base::Fail(nodes.error());
  state.nodes = std::move(*nodes);
  TW_TRY(repairMappedPaths(*this, ctx, state.nodes));
  state.by_key.reserve(state.nodes.size());
  state.by_identity.reserve(state.nodes.size());
  for (const localdb::Node& node : state.nodes) {
    state.by_key.emplace(node.PathKey, &node);
    if (!node.FileIdentity.empty()) state.by_identity.emplace(node.FileIdentity, &node);
  }
  auto walk = walkLocal(ctx, Root, state.nodes.size());
  if (!walk) return base::Fail(walk.error());
  if (!walk->rename_leftovers.empty()) {
    TW_TRY(restoreRenameLeftovers(*this, ctx, state.nodes, walk->rename_leftovers));
    walk = walkLocal(ctx, Root, state.nodes.size());
    if (!walk) return base::Fail(walk.error());
  }
  state.walk = std::move(*walk);
  TW_TRY(Store->SetSetting(ctx, "sync_warning", state.walk.warning));
  TW_TRY(indexObserved(state));
  for (uint32_t index : state.order) {
    const observedFile& observed = state.walk.entries[index];
    TW_TRY(compareObserved(*this, ctx, state, observed));
  }
  return queueDeletions(*this, ctx, state);
}

base::Status scanMappedFile(const Engine& engine, const base::Context& ctx,
                            const localdb::Node& mapping, const observedFile& observed) {
  if (observed.size == mapping.SizeBytes && observed.mtime == mapping.ModifiedNS &&
      observed.identity() == mapping.FileIdentity) {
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
  if (digest->sha256 == mapping.SHA256) {
    localdb::Node refreshed = mapping;
    refreshed.ModifiedNS = observed.mtime;
    refreshed.FileIdentity = observed.identity();
    return engine.Store->UpsertNode(ctx, refreshed);
  }
  auto own_write =
      engine.Store->MatchExpectedWrite(ctx, observed.key, observed.size, digest->sha256);
  if (!own_write) return base::Fail(own_write.error());
  if (*own_write) return base::Ok();
  if (mapping.VersionID.empty())
    return base::Fail("mapped file has no base version for safe upload");
  return queueFile(engine, ctx, mappingIndex{}, mapping.ID, mapping.VersionID, observed);
}

base::Status queueDirectory(const Engine& engine, const base::Context& ctx,
                            const mappingIndex& mappings, const observedFile& observed) {
  const localdb::Node* parent = mappedParent(mappings, observed.path);
  if (parent == nullptr) return base::Ok();  // a later scan queues it once the parent is known
  auto busy = pathBusy(engine, ctx, observed);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Ok();
  nlohmann::json document = {{"parent_id", parent->ID}, {"name", lastElement(observed.path)}};
  return enqueueScanned(engine, ctx, kCreateDirectory, base::NewUUID(), observed.path, 0, document);
}

base::Status queueMove(const Engine& engine, const base::Context& ctx, const mappingIndex& mappings,
                       const localdb::Node& previous, const observedFile& observed) {
  const localdb::Node* parent = mappedParent(mappings, observed.path);
  if (parent == nullptr) return base::Ok();
  auto busy = pathBusy(engine, ctx, observed);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Ok();
  nlohmann::json document = {{"parent_id", parent->ID}, {"name", lastElement(observed.path)}};
  return enqueueScanned(engine, ctx, kUpdateNode, previous.ID, observed.path, previous.LockVersion,
                        document);
}

base::Status queueFile(const Engine& engine, const base::Context& ctx, const mappingIndex& mappings,
                       const std::string& node_id, const std::string& base_version_id,
                       const observedFile& observed) {
  std::string target = node_id;
  if (target.empty()) {
    const localdb::Node* parent = mappedParent(mappings, observed.path);
    if (parent == nullptr) return base::Ok();
    target = parent->ID;
  }
  auto busy = pathBusy(engine, ctx, observed);
  if (!busy) return base::Fail(busy.error());
  if (*busy) return base::Ok();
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
