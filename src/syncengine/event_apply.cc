// What one change-feed event does to the local tree and the mappings.
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "localdb/store.h"
#include "syncengine/changes.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/skipped_remote.h"
#include "syncengine/snapshot.h"
#include "syncengine/unmapped_entries.h"

namespace tarnwell::syncengine {
namespace {

constexpr char kRootPurgedReason[] = "所选云端同步目录已被永久删除";
constexpr char kRootUnusableReason[] = "所选云端同步目录已不可用";

// Reads a text member of a JSON object payload.
base::Result<std::string> payloadText(const std::string& payload, const char* key) {
  try {
    auto object = nlohmann::json::parse(payload);
    if (!object.is_object()) return base::Fail("payload is not a JSON object");
    std::string value;
    auto found = object.find(key);
    if (found != object.end() && !found->is_null()) found->get_to(value);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<remote::SyncNode> payloadNode(const std::string& payload) {
  try {
    return nlohmann::json::parse(payload).get<remote::SyncNode>();
  } catch (const std::exception& e) {  // the record decoders also throw std::invalid_argument
    return base::Fail(e.what());
  }
}

base::Status applyRevocation(const Engine& engine, const base::Context& ctx,
                             const localdb::Event& event) {
  auto device = payloadText(event.Payload, "device_id");
  TW_TRY_WRAP(device, "decode revocation");
  // A revocation naming no device revokes nobody, also when this engine has no identifier.
  if (device->empty() || *device != engine.DeviceID) return base::Ok();
  if (auto state = engine.Store->State(ctx)) {
    state->Status = kStatusReauthRequired;
    (void)engine.Store->SetState(ctx, *state);
  }
  return base::Fail("this device has been revoked");
}

base::Status applyPurge(const Engine& engine, const base::Context& ctx,
                        const localdb::Event& event) {
  auto node_id = payloadText(event.Payload, "node_id");
  TW_TRY_WRAP(node_id, "decode purge tombstone");
  if (*node_id == engine.RemoteRootID) return invalidateScopeEvent(engine, ctx, kRootPurgedReason);
  TW_TRY(forgetSkippedRemote(engine, ctx, *node_id));
  return removeNode(engine, ctx, *node_id);
}

base::Status applyRootEvent(const Engine& engine, const base::Context& ctx,
                            const remote::SyncNode& node, int64_t sequence) {
  if (node.TrashState != "active" || node.Kind != "directory") {
    return invalidateScopeEvent(engine, ctx, kRootUnusableReason);
  }
  localdb::Node root;
  root.ID = node.ID;
  root.ParentID = node.ParentID;
  root.PathKey = Key("");
  root.Kind = "directory";
  root.LockVersion = node.LockVersion;
  root.LastEventSequence = sequence;
  TW_TRY(engine.Store->UpsertNode(ctx, root));
  return engine.Store->SetSetting(ctx, kSettingRemoteRootName, remoteRootDisplayName(node.Name));
}

// The mapping of `id`, or nullopt when there is none.
base::Result<std::optional<localdb::Node>> mappingOf(const Engine& engine, const base::Context& ctx,
                                                     const std::string& id) {
  auto mapping = engine.Store->NodeByID(ctx, id);
  if (mapping) return std::optional<localdb::Node>(std::move(*mapping));
  if (mapping.error().Is(localdb::ErrNotFound)) return std::optional<localdb::Node>();
  return base::Fail(mapping.error());
}

std::string joinedPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

localdb::Node liveMapping(const remote::SyncNode& node, std::string path, int64_t sequence) {
  localdb::Node mapping;
  mapping.ID = node.ID;
  mapping.ParentID = node.ParentID;
  mapping.PathKey = Key(path);
  mapping.Path = std::move(path);
  mapping.Kind = node.Kind;
  mapping.SizeBytes = node.SizeBytes;
  mapping.SHA256 = node.SHA256;
  mapping.VersionID = node.CurrentVersionID;
  mapping.LockVersion = node.LockVersion;
  mapping.LastEventSequence = sequence;
  return mapping;
}

// The mapping an event leaves behind: handed to the caller, which stores it with the event's
// applied mark in one commit, or written now when `kept` is null.
base::Status keepMapping(const Engine& engine, const base::Context& ctx, const localdb::Node& next,
                         std::optional<localdb::Node>* kept) {
  if (kept == nullptr) return engine.Store->UpsertNode(ctx, next);
  *kept = next;
  return base::Ok();
}

// Saves the mapping of an entry once written to disk as `placed` describes it; a node the server
// lost meanwhile is removed instead.
base::Status mapWritten(const Engine& engine, const base::Context& ctx, localdb::Node& next,
                        const localdb::Node& placed, const base::Status& written,
                        std::optional<localdb::Node>* kept) {
  if (!written) {
    if (written.error().Is(ErrRemoteNodeDisappeared)) return removeNode(engine, ctx, next.ID);
    return written;
  }
  takeWrittenFacts(next, placed);
  return keepMapping(engine, ctx, next, kept);
}

// A node whose name or path this device cannot hold stays in the cloud only, with its subtree:
// what was mapped of it leaves the local tree (kept aside when changed), and the warning names
// it so that it can be renamed there. Its children's events find no parent mapping.
base::Status leaveOut(const Engine& engine, const base::Context& ctx, const std::string& id,
                      const std::string& path, const std::optional<localdb::Node>& current) {
  if (current.has_value()) TW_TRY(removeNode(engine, ctx, id));
  return noteSkippedRemote(engine, ctx, id, path);
}

// A live node below the remote root: written, moved or, when it left the scope, removed.
base::Status applyLiveNode(const Engine& engine, const base::Context& ctx,
                           const remote::SyncNode& node, int64_t sequence, bool created,
                           const std::optional<localdb::Node>& current, downloadNotes& notes,
                           std::optional<localdb::Node>& kept) {
  auto parent = mappingOf(engine, ctx, node.ParentID);
  TW_TRY(parent);
  if (!parent->has_value()) {
    if (current.has_value()) return removeNode(engine, ctx, node.ID);
    return base::Ok();
  }
  if ((*parent)->Kind != "directory") {
    return base::Fail("changed node parent inside sync scope is not a directory");
  }
  auto path = Join((*parent)->Path, node.Name);
  if (!path) return leaveOut(engine, ctx, node.ID, joinedPath((*parent)->Path, node.Name), current);
  localdb::Node next = liveMapping(node, std::move(*path), sequence);
  // On disk the node may sit below a directory the user moved since the last scan: the entry
  // is written where that directory is now, and the scan reports the move afterwards.
  bool moved = current.has_value() && !current->Path.empty() && current->Path != next.Path;
  std::string source;  // where the moved entry is on disk
  if (moved) {
    auto placed = placeLocal(engine, ctx, current->Path, false);
    TW_TRY(placed);
    source = std::move(*placed);
  }
  std::string mapped_place;  // where a file the server did not move is on disk
  if (current.has_value() && !moved && next.Kind == "file" && !current->Path.empty()) {
    auto placed = placeLocal(engine, ctx, current->Path, false);
    TW_TRY(placed);
    mapped_place = std::move(*placed);
    auto gone = ownVersionGoneSince(engine, ctx, *current, next, mapped_place);
    TW_TRY(gone);
    if (*gone) return keepMapping(engine, ctx, next, &kept);
  }
  if (current.has_value() && next.Kind == current->Kind && !current->FileIdentity.empty() &&
      (moved || (next.Kind == "file" && !current->Path.empty()))) {
    // The user moved the entry elsewhere: writing it again at the server's place would leave
    // two copies. The mapping keeps (or, with new content, takes) the identity of the entry
    // where it is now. With the old place free the scan sends the move; a new file the user
    // put there is what the scan takes for the node, edited, and the moved one is new.
    const std::string& here = moved ? source : mapped_place;
    auto away = movedAwayLocally(engine, ctx, *current, here);
    TW_TRY(away);
    if (away->has_value() && next.Kind == "file") {
      // The scan took the file now at the place for the node's next version (an editor's save
      // with a backup renamed the mapped file away): the node goes on as that file. With the
      // place empty, the version sent came from the file that moved.
      auto absolute = Absolute(engine.Root, here);
      TW_TRY(absolute);
      auto at_place = examineEntry(*absolute);
      if (!at_place) return base::Fail(base::Error::Wrap(at_place.error(), "stat local file"));
      if (at_place->has_value()) {
        auto follows_place = engine.Store->HasVersionUploadFrom(ctx, next.ID, *absolute,
                                                                base::Now() - kRecentUpload);
        TW_TRY(follows_place);
        if (*follows_place) away->reset();
      }
    }
    if (away->has_value() && current->SHA256 == next.SHA256) {
      next.ModifiedNS = current->ModifiedNS;
      next.FileIdentity = current->FileIdentity;
      // The mappings below a directory go where the server put it, with it.
      if (moved && next.Kind == "directory") {
        TW_TRY(moveSubtreeMappings(engine, ctx, *current, next));
      }
      return keepMapping(engine, ctx, next, &kept);
    }
    bool place_free = false;
    if (away->has_value()) {
      auto absolute = Absolute(engine.Root, here);
      TW_TRY(absolute);
      auto entry = examineEntry(*absolute);
      if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local file"));
      place_free = !entry->has_value();
    }
    if (away->has_value() && place_free) {
      // New content goes where the file is now, replacing it only if unchanged since mapped.
      // (With a new file at the place, that file meets the new content as a local edit would.)
      localdb::Node placed = next;
      placed.Path = std::move(**away);
      placed.PathKey = Key(placed.Path);
      return mapWritten(engine, ctx, next, placed,
                        materializeOverMoved(engine, ctx, placed, *current), &kept);
    }
  }
  if (!current.has_value() && next.Kind == "file") {
    // This device's own upload, whose file the user moved or deleted before the server's
    // event came back. Mapped without a local file, the scan reports it gone; mapped to where
    // it went, the scan sends the move.
    unmappedEntries unmapped(engine, ctx);
    auto own = ownUploadMovedOrGone(engine, ctx, next, next.Path, unmapped);
    TW_TRY(own);
    if (*own) return keepMapping(engine, ctx, next, &kept);
    auto followed = ownUploadMovedElsewhere(engine, ctx, next, next.Path);
    TW_TRY(followed);
    if (*followed) return keepMapping(engine, ctx, next, &kept);
  }
  std::optional<std::string> file_place;  // a file's place, its directories already there
  if (next.Kind == "file") {
    auto place = placeLocal(engine, ctx, next.Path, false);
    TW_TRY(place);
    std::vector<std::string> places = {*place};
    if (moved) places.push_back(source);
    unmappedEntries unmapped(engine, ctx);
    std::string found_at;
    auto own = ownDownloadMoved(engine, ctx, next, places, unmapped, notes,
                                current ? &*current : nullptr, &found_at);
    TW_TRY(own);
    if (*own) {
      // A stop may have come after that download replaced the mapped file, before the entry
      // set aside for it went.
      if (current.has_value()) TW_TRY(dropReplacedLeftover(directoryOf(found_at), *current));
      return keepMapping(engine, ctx, next, &kept);
    }
    auto parent_dir = Absolute(engine.Root, parentPath(*place));
    TW_TRY(parent_dir);
    auto st = examineEntry(*parent_dir);
    if (st && st->has_value() && isDirectory(**st)) file_place = *place;
  }
  auto destination = file_place ? base::Result<std::string>(std::move(*file_place))
                                : placeLocal(engine, ctx, next.Path, true);
  TW_TRY(destination);
  if (moved && Key(*destination) == Key(source)) {
    // A new spelling of the same name: the entry found under it is the source itself.
    *destination = joinedPath(parentPath(source), std::string(lastName(next.Path)));
  }
  if (moved) {
    auto relocated = moveLocal(engine, ctx, *current, next, source, *destination);
    if (!relocated && current->Kind == "directory" && !current->FileIdentity.empty() &&
        relocated.error().Is(std::errc::invalid_argument)) {
      // The server put the directory inside one that the user moved into it locally: the two
      // moves cannot both hold. The local tree stays; the mapping keeps the directory's
      // identity, so the scan sends the local layout back as moves.
      next.FileIdentity = current->FileIdentity;
      return keepMapping(engine, ctx, next, &kept);
    }
    TW_TRY(relocated);
  }
  localdb::Node placed = next;
  placed.Path = *destination;
  placed.PathKey = Key(placed.Path);
  // A directory that enters the scope with content of its own (moved in, restored) is filled by
  // a rebuild, which changes the status after its mapping is written. One the server has just
  // made holds nothing yet: whatever goes into it later comes as events of its own, after this
  // one, so it needs no rebuild.
  const bool new_directory = !current.has_value() && next.Kind == "directory" && !created;
  TW_TRY(mapWritten(engine, ctx, next, placed,
                    materialize(engine, ctx, placed, current ? &*current : nullptr),
                    new_directory ? nullptr : &kept));
  if (new_directory) {
    auto state = engine.Store->State(ctx);
    TW_TRY(state);
    state->Status = kStatusRebuildRequired;
    TW_TRY(engine.Store->SetState(ctx, *state));
  }
  return base::Ok();
}

}  // namespace

base::Status applyEvent(const Engine& engine, const base::Context& ctx, const localdb::Event& event,
                        downloadNotes& notes, std::optional<localdb::Node>& kept) {
  if (event.EventType == "device.revoked") return applyRevocation(engine, ctx, event);
  if (event.EventType.starts_with("conflict.")) return base::Ok();
  if (event.EventType == "node.purged") return applyPurge(engine, ctx, event);

  auto node = payloadNode(event.Payload);
  TW_TRY_WRAP(node, "decode node event payload");
  if (node->ID.empty()) return base::Fail("node event has no identity");
  auto current = mappingOf(engine, ctx, node->ID);
  TW_TRY(current);
  if (current->has_value() && (*current)->LastEventSequence >= event.Sequence) return base::Ok();
  // A node left out before is judged afresh: it may fit now, or be gone.
  if (!current->has_value()) TW_TRY(forgetSkippedRemote(engine, ctx, node->ID));
  if (node->ID == engine.RemoteRootID) return applyRootEvent(engine, ctx, *node, event.Sequence);
  if (node->TrashState != "active") return removeNode(engine, ctx, node->ID);
  return applyLiveNode(engine, ctx, *node, event.Sequence, event.EventType == "node.created",
                       *current, notes, kept);
}

}  // namespace tarnwell::syncengine
