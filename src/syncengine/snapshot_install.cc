// Turning a staged snapshot into mappings, bringing the local tree into line with them and
// swapping them in.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/memory.h"
#include "syncengine/fingerprint.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"
#include "syncengine/skipped_remote.h"
#include "syncengine/snapshot.h"
#include "syncengine/snapshot_table.h"
#include "syncengine/unmapped_entries.h"

namespace tarnwell::syncengine {
namespace {

constexpr char kRootUnusableReason[] = "所选云端同步目录已不存在、已进入回收站或不再是目录";

// Where each mapping goes on disk: a local entry whose name differs from the server's only in
// letter case or Unicode form is that entry, as on Windows, also where the file system tells
// such names apart. Parents come before their children.
// A mapped directory the user moved since the last scan is where it is now (found by its file
// identity), so that the scan reports the move instead of the rebuild making it anew.
class localSpellings {
 public:
  // Entries at the paths of the mappings before and after the installation are accounted for.
  localSpellings(const Engine& engine, const base::Context& ctx,
                 const std::vector<localdb::Node>& current, const snapshotTable& next,
                 const std::vector<uint32_t>& mapped)
      : engine_(engine), ctx_(ctx), unmapped_(engine, ctx, [&current, &next, &mapped] {
          return mappedKeys(current, next, mapped);
        }) {}

  base::Result<std::string> place(const std::string& root, const localdb::Node& mapping,
                                  const localdb::Node* previous) {
    if (mapping.Path.empty()) return mapping.Path;
    std::string parent = parentPath(mapping.Path);
    auto placed_parent = directories_.find(parent);
    std::string disk_parent = placed_parent == directories_.end() ? parent : placed_parent->second;
    std::string name = mapping.Path.substr(parent.empty() ? 0 : parent.size() + 1);
    std::string disk = disk_parent.empty() ? name : disk_parent + "/" + name;
    auto absolute = Absolute(root, disk);
    if (absolute && missingEntry(*absolute)) {
      const auto& names = listing(root, disk_parent);
      auto other = names.find(Key(name));
      if (other != names.end()) {
        disk = disk_parent.empty() ? other->second : disk_parent + "/" + other->second;
      } else if (mapping.Kind == "directory" && previous != nullptr &&
                 previous->Kind == "directory" && !previous->FileIdentity.empty()) {
        auto moved = movedEntry(*previous);
        TW_TRY(moved);
        if (moved->empty()) moved = queuedMove(root, *previous);
        TW_TRY(moved);
        if (!moved->empty()) disk = std::move(*moved);
      }
    }
    if (mapping.Kind == "directory") directories_[mapping.Path] = disk;
    return disk;
  }

  // Where the user moved the entry mapped as `previous` since the last scan, or empty.
  base::Result<std::string> movedEntry(const localdb::Node& previous) {
    return unmapped_.movedEntry(previous);
  }

  unmappedEntries& unmapped() { return unmapped_; }

 private:
  // Where a move that this device queued for the directory and has not sent yet puts it, when
  // the directory with its identity is there: the scan took it for this directory already.
  // (What the user put inside since then does not make it another one, though it fails the
  // test for a moved directory that has nothing mapped inside.) Empty if not so.
  base::Result<std::string> queuedMove(const std::string& root, const localdb::Node& previous) {
    auto queued = engine_.Store->PendingMovePath(ctx_, previous.ID);
    TW_TRY(queued);
    if (queued->empty()) return std::string();
    auto absolute = Absolute(root, *queued);
    if (!absolute) return std::string();
    auto st = examineEntry(*absolute);
    if (!st || !st->has_value() || !isDirectory(**st) ||
        identityOf(**st) != previous.FileIdentity) {
      return std::string();
    }
    return *queued;
  }

  // Names of a local directory by key, read once.
  const std::unordered_map<std::string, std::string>& listing(const std::string& root,
                                                              const std::string& relative) {
    auto [it, inserted] = listings_.try_emplace(relative);
    if (!inserted) return it->second;
    auto absolute = Absolute(root, relative);
    if (!absolute) return it->second;
    auto entries = platform::ListDirectory(*absolute);
    if (!entries) return it->second;
    for (platform::DirectoryEntry& entry : *entries) {
      if (IgnoreLocal(entry.name)) continue;
      it->second.emplace(Key(entry.name), std::move(entry.name));
    }
    return it->second;
  }

  static std::unordered_set<std::string> mappedKeys(const std::vector<localdb::Node>& current,
                                                    const snapshotTable& next,
                                                    const std::vector<uint32_t>& mapped) {
    std::unordered_set<std::string> keys;
    for (const localdb::Node& node : current) keys.insert(node.PathKey);
    for (uint32_t node : mapped) keys.insert(Key(next.Path(node)));
    return keys;
  }

  const Engine& engine_;
  const base::Context& ctx_;
  unmappedEntries unmapped_;
  std::unordered_map<std::string, std::string> directories_;  // mapped path -> path on disk
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> listings_;
};

// Where the user moved the file mapped before as `previous` since the last scan: it is not at
// `local_path` (nothing is, or another entry the user put there), and an unmapped entry
// elsewhere has its identity. Empty if not so.
base::Result<std::string> movedSinceMapped(const Engine& engine, const std::string& local_path,
                                           const localdb::Node& previous,
                                           localSpellings& spellings) {
  if (previous.FileIdentity.empty()) return std::string();
  auto absolute = Absolute(engine.Root, local_path);
  TW_TRY(absolute);
  // An unreadable place is not known to be left; whatever comes next checks before it writes.
  auto left = leftItsPlace(*absolute, previous.FileIdentity);
  if (!left || !*left) return std::string();
  return spellings.movedEntry(previous);
}

// Whether the latest write this engine announced at the mapped file's place is newer content
// than the mapping's, noted after the mapped file was: a download that failed once the unchanged
// file had gone to make way for it (a full disk). Its place is empty by this engine's doing.
base::Result<bool> unfinishedDownloadAt(const Engine& engine, const base::Context& ctx,
                                        const localdb::Node& previous) {
  auto notes = engine.Store->ExpectedWritesOf(ctx, previous.ID);
  TW_TRY(notes);
  for (const localdb::ExpectedWriteNote& note : *notes) {
    if (note.PathKey != previous.PathKey || note.SHA256 == previous.SHA256) continue;
    // Notes keep whole seconds.
    const int64_t noted_ns = (note.ExpiresAt - kExpectedWriteLifetime + std::chrono::seconds(1))
                                 .time_since_epoch()
                                 .count();
    if (noted_ns > previous.ModifiedNS) return true;
  }
  return false;
}

// Whether a file mapped before, whose content the server has not changed since, was moved or
// deleted locally since the last scan, so that fetching it again would undo that or duplicate
// it (a new file the user put at its place meanwhile stays as it is). A mapping without a file
// identity never had its file here (it was mapped after the user took the file away), and at
// an unchanged path missing is enough, unless a download of this engine's left it missing. At a
// changed path the reconciliation itself removed the old copy, so only a file found moved
// elsewhere counts: a crash between removing the old copy and forgetting its mapping must not
// read as the user's deletion.
base::Result<bool> unchangedFileGoneLocally(const Engine& engine, const base::Context& ctx,
                                            const localdb::Node& mapping,
                                            const localdb::Node& placed,
                                            const localdb::Node* previous,
                                            localSpellings& spellings) {
  if (previous == nullptr || previous->Kind != "file" || mapping.Kind != "file" ||
      previous->SHA256 != mapping.SHA256) {
    return false;
  }
  auto absolute = Absolute(engine.Root, placed.Path);
  TW_TRY(absolute);
  if (missingEntry(*absolute) &&
      (previous->FileIdentity.empty() || previous->Path == mapping.Path)) {
    auto unfinished = unfinishedDownloadAt(engine, ctx, *previous);
    TW_TRY(unfinished);
    return !*unfinished;
  }
  auto moved = movedSinceMapped(engine, placed.Path, *previous, spellings);
  TW_TRY(moved);
  return !moved->empty();
}

// Downloads of files new to the mappings wait here in small groups, so that their notes are
// recorded in one commit instead of one each; every note is still durable before its download
// starts. A failure leaves the notes of the group's later files behind, as a failed download
// leaves its own: a note only vouches for a file with exactly the node's content at its path.
class newDownloads {
 public:
  bool full() const { return waiting_.size() >= kGroup; }
  void add(uint32_t node, localdb::Node placed) {
    waiting_.push_back(waiting{node, std::move(placed)});
  }

  // Fetches the waiting files in order; what they wrote becomes their mappings' facts, and a
  // node the server lost meanwhile is marked in `dropped`.
  base::Status flush(const Engine& engine, const base::Context& ctx, snapshotTable& table,
                     std::vector<bool>& dropped) {
    if (waiting_.empty()) return base::Ok();
    std::vector<localdb::ExpectedWriteNote> notes;
    notes.reserve(waiting_.size());
    const base::Time expires = base::Now() + kExpectedWriteLifetime;
    for (const waiting& file : waiting_) {
      notes.push_back(localdb::ExpectedWriteNote{
          file.placed.PathKey, file.placed.ID, file.placed.SizeBytes, file.placed.SHA256, expires});
    }
    auto noted = engine.Store->ExpectedWrites(ctx, notes);
    if (!noted) return base::Fail(failed(noted.error(), waiting_.front().placed.ID));
    for (waiting& file : waiting_) {
      auto done = fetchContent(engine, ctx, file.placed, true);
      table.TakeFacts(file.node, file.placed);
      if (!done) {
        if (!done.error().Is(ErrRemoteNodeDisappeared)) {
          return base::Fail(failed(done.error(), file.placed.ID));
        }
        dropped[file.node] = true;
      }
    }
    waiting_.clear();
    return base::Ok();
  }

  static base::Error failed(const base::Error& error, const std::string& id) {
    return base::Error::Wrap(error, fmt::format("materialize snapshot node {}", id));
  }

 private:
  static constexpr size_t kGroup = 32;
  struct waiting {
    uint32_t node;  // in the installation's table
    localdb::Node placed;
  };
  std::vector<waiting> waiting_;
};

// What installing one mapping came to.
enum class installed { done, dropped, waiting };

// Brings the local entry of `mapping` in line with it, or leaves it to `downloads`. Whatever
// the mapping learns on the way (local time, identity, adopted content) is left in `mapping`.
base::Result<installed> installMapping(const Engine& engine, const base::Context& ctx,
                                       uint32_t node, localdb::Node& mapping,
                                       const localdb::Node* previous, localSpellings& spellings,
                                       downloadNotes& notes, newDownloads& downloads) {
  localdb::Node placed = mapping;
  auto disk = spellings.place(engine.Root, mapping, previous);
  TW_TRY(disk);
  placed.Path = std::move(*disk);
  placed.PathKey = Key(placed.Path);
  if (previous != nullptr && previous->Path == mapping.Path) {
    auto gone = ownVersionGoneSince(engine, ctx, *previous, mapping, placed.Path);
    TW_TRY(gone);
    if (*gone) return installed::done;
  }
  auto gone = unchangedFileGoneLocally(engine, ctx, mapping, placed, previous, spellings);
  TW_TRY(gone);
  if (!*gone && previous == nullptr) {
    gone = ownUploadMovedOrGone(engine, ctx, mapping, placed.Path, spellings.unmapped());
    TW_TRY(gone);
    if (!*gone) {
      gone = ownUploadRenamed(engine, ctx, mapping, placed.Path, spellings.unmapped());
      TW_TRY(gone);
    }
    if (!*gone) {
      gone = ownUploadMovedElsewhere(engine, ctx, mapping, placed.Path);
      TW_TRY(gone);
    }
  }
  if (*gone) {
    // Moved or deleted locally since the last scan: fetching it again would undo that (or
    // duplicate it); the scan that follows reports what became of it.
    if (previous != nullptr) {
      mapping.ModifiedNS = previous->ModifiedNS;
      mapping.FileIdentity = previous->FileIdentity;
    }
    return installed::done;
  }
  bool moved_locally = false;
  auto at_place = Absolute(engine.Root, placed.Path);
  TW_TRY(at_place);
  if (previous != nullptr && previous->Kind == "file" && mapping.Kind == "file" &&
      missingEntry(*at_place)) {
    // New content for a file the user moved, its place left free: written where the file is
    // now (replacing it only if unchanged since mapped), and the scan sends the move. A new
    // file at the place meets the new content as a local edit would.
    auto moved = movedSinceMapped(engine, placed.Path, *previous, spellings);
    TW_TRY(moved);
    if (!moved->empty()) {
      placed.Path = std::move(*moved);
      placed.PathKey = Key(placed.Path);
      moved_locally = true;
    }
  }
  auto own =
      ownDownloadMoved(engine, ctx, mapping, {placed.Path}, spellings.unmapped(), notes, previous);
  TW_TRY(own);
  if (*own) return installed::done;  // the mapping now names the file where the user put it
  base::Status done;
  if (moved_locally) {
    done = materializeOverMoved(engine, ctx, placed, *previous);
  } else if (previous == nullptr && mapping.Kind == "file") {
    auto needed = prepareMaterialize(engine, ctx, placed, nullptr);
    if (!needed) return base::Fail(newDownloads::failed(needed.error(), mapping.ID));
    if (*needed) {
      downloads.add(node, std::move(placed));
      return installed::waiting;
    }
  } else {
    done = materialize(engine, ctx, placed, previous);
  }
  takeWrittenFacts(mapping, placed);
  if (!done) {
    if (done.error().Is(ErrRemoteNodeDisappeared)) return installed::dropped;
    return base::Fail(newDownloads::failed(done.error(), mapping.ID));
  }
  return installed::done;
}

// Materializes the mapped nodes in order; those the server lost meanwhile are marked in
// `dropped`.
base::Status materializeAll(const Engine& engine, const base::Context& ctx, snapshotTable& table,
                            const std::vector<uint32_t>& mapped,
                            const std::vector<localdb::Node>& current, std::vector<bool>& dropped) {
  std::unordered_map<std::string, const localdb::Node*> current_by_id;
  for (const localdb::Node& node : current) current_by_id.emplace(node.ID, &node);
  localSpellings spellings(engine, ctx, current, table, mapped);
  downloadNotes notes;
  newDownloads downloads;
  for (uint32_t node : mapped) {
    localdb::Node mapping = table.Mapping(node);
    auto found = current_by_id.find(mapping.ID);
    const localdb::Node* previous = found == current_by_id.end() ? nullptr : found->second;
    // A node mapped before meets the local tree as the downloads before it left it.
    if (previous != nullptr) TW_TRY(downloads.flush(engine, ctx, table, dropped));
    auto outcome =
        installMapping(engine, ctx, node, mapping, previous, spellings, notes, downloads);
    TW_TRY(outcome);
    if (*outcome == installed::waiting) {
      if (downloads.full()) TW_TRY(downloads.flush(engine, ctx, table, dropped));
      continue;
    }
    table.TakeFacts(node, mapping);
    if (*outcome == installed::dropped) dropped[node] = true;
  }
  return downloads.flush(engine, ctx, table, dropped);
}

// Where on disk the local entry of `mapping` is, and where it goes, when it can follow the next
// mappings to `to`: still at its place (in any spelling of it and of its folders, as a file
// system that compares names like Windows finds them) with `identity`, the destination's
// folder there (made if missing: its own mapping adopts it) and nothing at the destination.
// Empty paths when it cannot.
struct localMove {
  std::string source, destination;
};
base::Result<localMove> movableToNextPath(const Engine& engine, const base::Context& ctx,
                                          const localdb::Node& mapping, const std::string& to,
                                          const std::string& identity) {
  if (identity.empty()) return localMove{};
  auto source = placeLocal(engine, ctx, mapping.Path, false);
  if (!source) return localMove{};
  auto from = Absolute(engine.Root, *source);
  TW_TRY(from);
  auto left = leftItsPlace(*from, identity);
  if (!left || *left) return localMove{};
  auto spelled = placeLocal(engine, ctx, to, true);
  if (!spelled) return localMove{};
  auto target = Absolute(engine.Root, *spelled);
  TW_TRY(target);
  auto directory = examineEntry(directoryOf(*target));
  if (!directory || !directory->has_value() || !isDirectory(**directory)) {
    return localMove{};
  }
  if (Key(mapping.Path) == Key(to)) {  // a new spelling of the same name
    const std::string parent = parentPath(*source);
    const std::string name(lastName(to));
    return localMove{*source, parent.empty() ? name : parent + "/" + name};
  }
  auto occupant = examineEntry(*target);
  if (!occupant || occupant->has_value()) return localMove{};
  return localMove{*source, *spelled};
}

// Renames the entry at `source` to a temporary name beside it and gives the move from there to
// `to`, whose folders are made now that the old name is free.
base::Result<localMove> asideForMove(const Engine& engine, const base::Context& ctx,
                                     const std::string& source, const std::string& to) {
  const std::string parent = parentPath(source);
  const std::string name = kRenamePrefix + base::NewUUID();
  const std::string aside = parent.empty() ? name : parent + "/" + name;
  auto from = Absolute(engine.Root, source);
  TW_TRY(from);
  auto temporary = Absolute(engine.Root, aside);
  TW_TRY(temporary);
  TW_TRY_WRAP(renameNoReplace(*from, *temporary), "move local node out of the way");
  auto spelled = placeLocal(engine, ctx, to, true);
  TW_TRY(spelled);
  return localMove{aside, *spelled};
}

// Whether the local entry of `mapping` is already at `to`, where the next mappings place it: the
// user renamed or moved it here the same way (this device's own operation, whose event had not
// come back), in any spelling of that path. An entry still under the mapped name when the server
// changed only its letter case is not: it must take the new spelling, or the scan would send the
// old one back as the user's rename.
base::Result<bool> alreadyAtNextPath(const Engine& engine, const base::Context& ctx,
                                     const localdb::Node& mapping, const std::string& to) {
  if (mapping.FileIdentity.empty()) return false;
  auto spelled = placeLocal(engine, ctx, to, false);
  if (!spelled) return false;
  const std::string_view local_name = lastName(*spelled);
  if (local_name != lastName(to) && local_name == lastName(mapping.Path)) return false;
  auto target = Absolute(engine.Root, *spelled);
  TW_TRY(target);
  auto left = leftItsPlace(*target, mapping.FileIdentity);
  return left && !*left;
}

// The absolute path of `relative` in the spelling found on disk, or nothing when it cannot be
// placed there.
base::Result<std::optional<std::string>> onDisk(const Engine& engine, const base::Context& ctx,
                                                const std::string& relative) {
  auto spelled = placeLocal(engine, ctx, relative, false);
  if (!spelled) return std::optional<std::string>();
  auto absolute = Absolute(engine.Root, *spelled);
  TW_TRY(absolute);
  return std::optional<std::string>(std::move(*absolute));
}

// Whether the entry at `to` is this engine's own download of the node's content there: an earlier
// rebuild moved the mapped file to `to` and replaced it with the node's new content, and a stop
// came before the mappings were saved. The mapped file is gone from its old place, and a note
// names exactly what is at `to`.
base::Result<bool> ownDownloadAtNextPath(const Engine& engine, const base::Context& ctx,
                                         const localdb::Node& mapping, const std::string& to) {
  if (mapping.Kind != kKindFile || mapping.FileIdentity.empty()) return false;
  auto target = onDisk(engine, ctx, to);
  TW_TRY(target);
  if (!*target) return false;
  auto entry = examineEntry(**target);
  if (!entry || !entry->has_value() || !isRegular(**entry) ||
      identityOf(**entry) == mapping.FileIdentity) {
    return false;
  }
  auto from = onDisk(engine, ctx, mapping.Path);
  TW_TRY(from);
  if (*from) {
    auto left = leftItsPlace(**from, mapping.FileIdentity);
    if (!left || !*left) return false;
  }
  auto notes = engine.Store->ExpectedWritesOf(ctx, mapping.ID);
  TW_TRY(notes);
  for (const localdb::ExpectedWriteNote& note : *notes) {
    if (note.PathKey != Key(to) || note.SizeBytes != (*entry)->size) continue;
    auto digest = stableDigest(**target);
    if (digest && digest->sha256 == note.SHA256 && digest->size == note.SizeBytes) return true;
  }
  return false;
}

// The identity of the regular file at a mapped file's place when it is the node's file under a
// new identity: saved through a temporary file by an editor, or replaced by this engine's own
// download before a stop kept it from being mapped. The scan takes it so too, also when the
// mapped file is elsewhere now (an editor's save with a backup renamed it away: that one is a
// new file), unless a move of the node away from its place waits to be sent (then the file
// there is new). Removed where the server renamed the node instead of following it, it would be
// kept aside as an edit while the old content came back under the new name.
base::Result<std::optional<std::string>> savedAnewInPlace(const Engine& engine,
                                                          const base::Context& ctx,
                                                          const localdb::Node& mapping) {
  if (mapping.Kind != kKindFile || mapping.FileIdentity.empty()) return std::nullopt;
  auto spelled = placeLocal(engine, ctx, mapping.Path, false);
  if (!spelled) return std::nullopt;
  auto place = Absolute(engine.Root, *spelled);
  TW_TRY(place);
  auto entry = examineEntry(*place);
  if (!entry || !entry->has_value() || !isRegular(**entry)) return std::nullopt;
  std::string identity = identityOf(**entry);
  if (identity == mapping.FileIdentity) return std::nullopt;
  // A download this engine made there for another node is that node's file.
  auto noted_for = engine.Store->ExpectedWriteNodeAt(ctx, mapping.PathKey);
  TW_TRY(noted_for);
  if (!noted_for->empty() && *noted_for != mapping.ID) return std::nullopt;
  auto queued = engine.Store->PendingMovePath(ctx, mapping.ID);
  TW_TRY(queued);
  if (!queued->empty() && Key(*queued) != mapping.PathKey) return std::nullopt;
  return std::optional<std::string>(std::move(identity));
}

// Whether a stop while an earlier rebuild had set the moved file aside at its new place (to put
// new content there) left it under a temporary name beside that free place: it goes back.
base::Result<bool> setAsideAtNextPath(const Engine& engine, const base::Context& ctx,
                                      const localdb::Node& mapping, const std::string& to) {
  if (mapping.Kind != kKindFile || mapping.FileIdentity.empty()) return false;
  auto target = onDisk(engine, ctx, to);
  TW_TRY(target);
  if (!*target || !missingEntry(**target)) return false;
  return putBackSetAside(**target, mapping.FileIdentity);
}

// The mappings at or below `from` take the path below `to` instead.
void renameSubtree(std::vector<localdb::Node>& mappings, const std::string& from,
                   const std::string& to) {
  for (localdb::Node& node : mappings) {
    if (node.Path == from || (node.Path.size() > from.size() && node.Path.starts_with(from) &&
                              node.Path[from.size()] == '/')) {
      node.Path = to + node.Path.substr(from.size());
      node.PathKey = Key(node.Path);
    }
  }
}

// Brings the local entries of current mappings in line with the places the new mappings give
// them: an entry renamed or moved on the server follows it (with whatever the user changed in
// it, which the scan then sends), as the feed would have moved it; one the new mappings drop or
// turn into another kind, or that cannot follow, is removed (or preserved when changed) and its
// mapping deleted. `current` learns the moves, so that what follows finds each entry in place.
base::Status reconcileSnapshotPaths(const Engine& engine, const base::Context& ctx,
                                    std::vector<localdb::Node>& current,
                                    const snapshotTable& next) {
  // Ordered by reference: a copy of every current mapping would double a rebuild's memory.
  std::vector<localdb::Node*> shortest_first;
  shortest_first.reserve(current.size());
  for (localdb::Node& node : current) shortest_first.push_back(&node);
  std::stable_sort(shortest_first.begin(), shortest_first.end(),
                   [](const localdb::Node* a, const localdb::Node* b) {
                     return a->Path.size() < b->Path.size();
                   });
  // Whether the entry followed its node to `to` (or already was there).
  auto follow = [&](localdb::Node& mapping, const std::string& to) -> base::Result<bool> {
    auto there = alreadyAtNextPath(engine, ctx, mapping, to);
    TW_TRY(there);
    if (!*there) {
      there = ownDownloadAtNextPath(engine, ctx, mapping, to);
      TW_TRY(there);
    }
    if (!*there && mapping.FileIdentity.empty() && Key(mapping.Path) == Key(to)) {
      // No local facts to follow it by (this device's own new file, edited since it was sent),
      // renamed by letter case alone: an entry under the new spelling is already in place, and
      // the materialization compares its content. Removed under the old spelling instead, the
      // edit would be kept aside and the old content fetched again.
      auto spelled = placeLocal(engine, ctx, to, false);
      if (spelled && lastName(*spelled) == lastName(to)) *there = true;
    }
    auto local = *there ? base::Result<localMove>()
                        : movableToNextPath(engine, ctx, mapping, to, mapping.FileIdentity);
    TW_TRY(local);
    if (!*there && local->source.empty()) {
      auto saved = savedAnewInPlace(engine, ctx, mapping);
      TW_TRY(saved);
      if (*saved) local = movableToNextPath(engine, ctx, mapping, to, **saved);
      TW_TRY(local);
    }
    if (!*there && local->source.empty()) {
      // Gone from its old place too: looked for beside the new one only now, as that reads the
      // folder.
      there = setAsideAtNextPath(engine, ctx, mapping, to);
      TW_TRY(there);
      if (!*there) return false;
    }
    localdb::Node moved = mapping;
    moved.Path = to;
    moved.PathKey = Key(to);
    if (!*there && local->destination.starts_with(local->source + "/")) {
      // Into a new folder that has the entry's old name (the server renamed it and put it
      // there): out of the way under a temporary name first, so that the folder can be made.
      auto aside = asideForMove(engine, ctx, local->source, to);
      TW_TRY(aside);
      *local = std::move(*aside);
    }
    auto done = *there ? base::Ok()
                       : moveLocal(engine, ctx, mapping, moved, local->source, local->destination);
    if (!done) {
      return base::Fail(base::Error::Wrap(
          done.error(), fmt::format("reconcile previous snapshot node {}", mapping.ID)));
    }
    if (mapping.Kind == kKindDirectory) {
      const std::string from = mapping.Path;
      renameSubtree(current, from, to);
    } else {
      mapping.Path = to;
      mapping.PathKey = Key(to);
    }
    return true;
  };
  auto remove = [&](const localdb::Node& mapping) -> base::Status {
    auto removed = removeNode(engine, ctx, mapping.ID);
    if (!removed) {
      return base::Fail(base::Error::Wrap(
          removed.error(), fmt::format("reconcile previous snapshot node {}", mapping.ID)));
    }
    return base::Ok();
  };
  // Moves first, as the feed would have made them before a later removal: an entry that left a
  // removed directory on the server is out of it before the directory goes. A move whose place
  // is still taken waits for the removals, which may free it.
  std::vector<std::pair<localdb::Node*, std::string>> waiting;
  std::vector<localdb::Node*> dropped;
  for (localdb::Node* by_length : shortest_first) {
    localdb::Node& mapping = *by_length;
    if (mapping.Path.empty()) continue;
    const uint32_t found = next.Find(mapping.ID);
    const bool kept =
        found != snapshotTable::kNone && next.Mapped(found) && next.Kind(found) == mapping.Kind;
    if (!kept) {
      dropped.push_back(&mapping);
      continue;
    }
    if (next.Path(found) == mapping.Path) continue;
    const std::string to(next.Path(found));
    auto followed = follow(mapping, to);
    TW_TRY(followed);
    if (!*followed) waiting.emplace_back(&mapping, to);
  }
  for (const localdb::Node* mapping : dropped) TW_TRY(remove(*mapping));
  for (auto& [mapping, to] : waiting) {
    auto followed = follow(*mapping, to);
    TW_TRY(followed);
    if (!*followed) TW_TRY(remove(*mapping));
  }
  return base::Ok();
}

}  // namespace

base::Status Engine::installSnapshot(const base::Context& ctx, const localdb::State&) {
  auto table = snapshotTable::Read(*Store, ctx);
  TW_TRY(table);
  const uint32_t root = table->Find(RemoteRootID);
  if (root == snapshotTable::kNone || !table->Active(root) || table->Kind(root) != kKindDirectory) {
    return invalidateScope(*this, ctx, kRootUnusableReason);
  }
  const std::string root_name(table->Name(root));
  auto mapped = table->MapScope(root);
  TW_TRY(mapped);
  // What reading and decoding the staged nodes left goes back before the downloads.
  platform::ReleaseFreeMemory();

  auto current = Store->Nodes(ctx);
  TW_TRY(current);
  TW_TRY(reconcileSnapshotPaths(*this, ctx, *current, *table));
  std::vector<bool> dropped(table->size(), false);
  TW_TRY(materializeAll(*this, ctx, *table, *mapped, *current, dropped));
  std::vector<localdb::Node>().swap(*current);
  TW_TRY(replaceSkippedRemote(*this, ctx, table->Skipped()));
  auto next = mapped->begin();
  TW_TRY(Store->CommitSnapshotFrom(ctx, [&](localdb::Node& mapping) {
    while (next != mapped->end() && dropped[*next]) ++next;
    if (next == mapped->end()) return false;
    mapping = table->Mapping(*next++);
    return true;
  }));

  auto state = Store->State(ctx);
  TW_TRY(state);
  TW_TRY_WRAP(Server->Acknowledge(ctx, state->AcknowledgedSequence, state->SnapshotID),
              "acknowledge snapshot");
  // The key goes before the status says online: a stop between the two must not leave a key
  // that would bring this snapshot back, and its old tree, for a later rebuild (which would then
  // take everything made since for deleted on the server). Stopped before the status changed,
  // the next cycle repeats the acknowledgement.
  TW_TRY(Store->SetSetting(ctx, kSettingSnapshotKey, ""));
  TW_TRY(Store->CompleteSnapshotAck(ctx));
  TW_TRY(Store->SetSetting(ctx, kSettingRemoteRootName, remoteRootDisplayName(root_name)));
  auto notice = skippedRemoteNotice(*this, ctx);
  TW_TRY(notice);
  return Store->SetSetting(ctx, kSettingWarning, *notice);
}

}  // namespace tarnwell::syncengine
