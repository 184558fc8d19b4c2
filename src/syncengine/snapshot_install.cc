// Turning a staged snapshot into mappings, bringing the local tree into line with them and
// swapping them in.
#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "localdb/store.h"
#include "syncengine/fingerprint.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"
#include "syncengine/snapshot.h"
#include "syncengine/unmapped_entries.h"

namespace tarnwell::syncengine {
namespace {

using NodesByID = std::unordered_map<std::string, remote::SyncNode>;
using ChildLists = std::unordered_map<std::string, std::vector<remote::SyncNode*>>;

constexpr char kRootUnusableReason[] = "所选云端同步目录已不存在、已进入回收站或不再是目录";

// The node's texts move into the mapping.
localdb::Node mappingOf(remote::SyncNode& node, std::string path) {
  localdb::Node mapping;
  mapping.ID = std::move(node.ID);
  mapping.ParentID = std::move(node.ParentID);
  mapping.PathKey = Key(path);
  mapping.Path = std::move(path);
  mapping.Kind = node.Kind;
  mapping.SizeBytes = node.SizeBytes;
  mapping.SHA256 = std::move(node.SHA256);
  mapping.VersionID = std::move(node.CurrentVersionID);
  mapping.LockVersion = node.LockVersion;
  mapping.LastEventSequence = node.LastEventSequence;
  return mapping;
}

ChildLists activeChildren(NodesByID& nodes, const std::string& root_id) {
  ChildLists children;
  for (auto& [id, node] : nodes) {
    if (id != root_id && node.TrashState == "active") children[node.ParentID].push_back(&node);
  }
  // A fixed order keeps the outcome of collisions the same from one attempt to the next.
  for (auto& [parent, list] : children) {
    std::sort(list.begin(), list.end(),
              [](const remote::SyncNode* a, const remote::SyncNode* b) { return a->ID < b->ID; });
  }
  return children;
}

base::Result<NodesByID> readStagedNodes(const Engine& engine, const base::Context& ctx) {
  auto records = engine.Store->StagedNodes(ctx);
  TW_TRY(records);
  NodesByID nodes;
  nodes.reserve(records->size());
  for (std::string& record : *records) {
    auto node = decodeStagedNode(record);
    TW_TRY_WRAP(node, "decode snapshot node");
    std::string().swap(record);  // the encoded and the decoded node are never both all held
    std::string id = node->ID;
    nodes.insert_or_assign(std::move(id), std::move(*node));
  }
  return nodes;
}

// Where each mapping goes on disk: a local entry whose name differs from the server's only in
// letter case or Unicode form is that entry, as on Windows, also where the file system tells
// such names apart. Parents come before their children.
// A mapped directory the user moved since the last scan is where it is now (found by its file
// identity), so that the scan reports the move instead of the rebuild making it anew.
class localSpellings {
 public:
  // Entries at the paths of the mappings before and after the installation are accounted for.
  localSpellings(const Engine& engine, const base::Context& ctx,
                 const std::vector<localdb::Node>& current, const std::vector<localdb::Node>& next)
      : unmapped_(engine, ctx, mappedKeys(current, next)) {}

  base::Result<std::string> place(const std::string& root, const localdb::Node& mapping,
                                  const localdb::Node* previous) {
    if (mapping.Path.empty()) return mapping.Path;
    std::string parent = parentPath(mapping.Path);
    auto placed_parent = directories_.find(parent);
    std::string disk_parent = placed_parent == directories_.end() ? parent : placed_parent->second;
    std::string name = mapping.Path.substr(parent.empty() ? 0 : parent.size() + 1);
    std::string disk = disk_parent.empty() ? name : disk_parent + "/" + name;
    struct stat st {};
    auto absolute = Absolute(root, disk);
    if (absolute && ::lstat(absolute->c_str(), &st) != 0 && errno == ENOENT) {
      const auto& names = listing(root, disk_parent);
      auto other = names.find(Key(name));
      if (other != names.end()) {
        disk = disk_parent.empty() ? other->second : disk_parent + "/" + other->second;
      } else if (mapping.Kind == "directory" && previous != nullptr &&
                 previous->Kind == "directory" && !previous->FileIdentity.empty()) {
        auto moved = movedEntry(*previous);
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
  // Names of a local directory by key, read once.
  const std::unordered_map<std::string, std::string>& listing(const std::string& root,
                                                              const std::string& relative) {
    auto [it, inserted] = listings_.try_emplace(relative);
    if (!inserted) return it->second;
    auto absolute = Absolute(root, relative);
    DIR* dir = absolute ? ::opendir(absolute->c_str()) : nullptr;
    if (dir == nullptr) return it->second;
    while (struct dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || IgnoreLocal(name)) continue;
      it->second.emplace(Key(name), name);
    }
    ::closedir(dir);
    return it->second;
  }

  static std::unordered_set<std::string> mappedKeys(const std::vector<localdb::Node>& current,
                                                    const std::vector<localdb::Node>& next) {
    std::unordered_set<std::string> keys;
    for (const localdb::Node& node : current) keys.insert(node.PathKey);
    for (const localdb::Node& node : next) keys.insert(node.PathKey);
    return keys;
  }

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

// Whether a file mapped before, whose content the server has not changed since, was moved or
// deleted locally since the last scan, so that fetching it again would undo that or duplicate
// it (a new file the user put at its place meanwhile stays as it is). A mapping without a file
// identity never had its file here (it was mapped after the user took the file away), and at
// an unchanged path missing is enough. At a changed path the reconciliation itself removed the
// old copy, so only a file found moved elsewhere counts: a crash between removing the old copy
// and forgetting its mapping must not read as the user's deletion.
base::Result<bool> unchangedFileGoneLocally(const Engine& engine, const localdb::Node& mapping,
                                            const localdb::Node& placed,
                                            const localdb::Node* previous,
                                            localSpellings& spellings) {
  if (previous == nullptr || previous->Kind != "file" || mapping.Kind != "file" ||
      previous->SHA256 != mapping.SHA256) {
    return false;
  }
  auto absolute = Absolute(engine.Root, placed.Path);
  TW_TRY(absolute);
  struct stat st {};
  if (::lstat(absolute->c_str(), &st) != 0 && errno == ENOENT &&
      (previous->FileIdentity.empty() || previous->Path == mapping.Path)) {
    return true;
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
  void add(size_t index, localdb::Node placed) {
    waiting_.push_back(waiting{index, std::move(placed)});
  }

  // Fetches the waiting files in order into their mappings; a node the server lost meanwhile
  // is marked in `dropped`.
  base::Status flush(const Engine& engine, const base::Context& ctx,
                     std::vector<localdb::Node>& mappings, std::vector<bool>& dropped) {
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
      localdb::Node& mapping = mappings[file.index];
      takeWrittenFacts(mapping, file.placed);
      if (!done) {
        if (!done.error().Is(ErrRemoteNodeDisappeared)) {
          return base::Fail(failed(done.error(), mapping.ID));
        }
        dropped[file.index] = true;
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
    size_t index;  // of the mapping in the installation's list
    localdb::Node placed;
  };
  std::vector<waiting> waiting_;
};

// Materializes every mapping in order; nodes the server lost meanwhile are left out.
base::Result<std::vector<localdb::Node>> materializeAll(const Engine& engine,
                                                        const base::Context& ctx,
                                                        std::vector<localdb::Node> mappings,
                                                        const std::vector<localdb::Node>& current) {
  std::unordered_map<std::string, const localdb::Node*> current_by_id;
  for (const localdb::Node& node : current) current_by_id.emplace(node.ID, &node);
  // What is left out is marked and the rest moved forward within `mappings` at the end: a
  // second vector of every mapping would double the memory a large first sync needs.
  std::vector<bool> dropped(mappings.size(), false);
  localSpellings spellings(engine, ctx, current, mappings);
  downloadNotes notes;
  newDownloads downloads;
  for (size_t index = 0; index < mappings.size(); ++index) {
    localdb::Node& mapping = mappings[index];
    auto found = current_by_id.find(mapping.ID);
    const localdb::Node* previous = found == current_by_id.end() ? nullptr : found->second;
    // A node mapped before meets the local tree as the downloads before it left it.
    if (previous != nullptr) TW_TRY(downloads.flush(engine, ctx, mappings, dropped));
    localdb::Node placed = mapping;
    auto disk = spellings.place(engine.Root, mapping, previous);
    TW_TRY(disk);
    placed.Path = std::move(*disk);
    placed.PathKey = Key(placed.Path);
    auto gone = unchangedFileGoneLocally(engine, mapping, placed, previous, spellings);
    TW_TRY(gone);
    if (!*gone && previous == nullptr) {
      gone = ownUploadMovedOrGone(engine, ctx, mapping, placed.Path, spellings.unmapped());
      TW_TRY(gone);
    }
    if (*gone) {
      // Moved or deleted locally since the last scan: fetching it again would undo that (or
      // duplicate it); the scan that follows reports what became of it.
      if (previous != nullptr) {
        mapping.ModifiedNS = previous->ModifiedNS;
        mapping.FileIdentity = previous->FileIdentity;
      }
      continue;
    }
    bool moved_locally = false;
    auto at_place = Absolute(engine.Root, placed.Path);
    TW_TRY(at_place);
    struct stat st {};
    if (previous != nullptr && previous->Kind == "file" && mapping.Kind == "file" &&
        ::lstat(at_place->c_str(), &st) != 0 && errno == ENOENT) {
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
    auto own = ownDownloadMoved(engine, ctx, mapping, {placed.Path}, spellings.unmapped(), notes);
    TW_TRY(own);
    if (*own) continue;  // the mapping now names the file where the user put it
    base::Status done;
    if (moved_locally) {
      done = materializeOverMoved(engine, ctx, placed, *previous);
    } else if (previous == nullptr && mapping.Kind == "file") {
      auto needed = prepareMaterialize(engine, ctx, placed, nullptr);
      if (!needed) return base::Fail(newDownloads::failed(needed.error(), mapping.ID));
      if (*needed) {
        downloads.add(index, std::move(placed));
        if (downloads.full()) TW_TRY(downloads.flush(engine, ctx, mappings, dropped));
        continue;
      }
    } else {
      done = materialize(engine, ctx, placed, previous);
    }
    takeWrittenFacts(mapping, placed);
    if (!done) {
      if (done.error().Is(ErrRemoteNodeDisappeared)) {
        dropped[index] = true;
        continue;
      }
      return base::Fail(newDownloads::failed(done.error(), mapping.ID));
    }
  }
  TW_TRY(downloads.flush(engine, ctx, mappings, dropped));
  size_t kept = 0;
  for (size_t index = 0; index < mappings.size(); ++index) {
    if (dropped[index]) continue;
    if (kept != index) mappings[kept] = std::move(mappings[index]);
    ++kept;
  }
  mappings.erase(mappings.begin() + static_cast<std::ptrdiff_t>(kept), mappings.end());
  return mappings;
}

}  // namespace

base::Result<std::vector<localdb::Node>> mapSnapshotScope(NodesByID& nodes,
                                                          const std::string& root_id) {
  ChildLists children = activeChildren(nodes, root_id);
  std::unordered_set<const remote::SyncNode*> visited;
  // Each node is mapped at most once, so the result never grows past the nodes and its
  // elements stay in place: the key index can view their keys instead of copying them.
  std::vector<localdb::Node> result;
  result.reserve(nodes.size());
  std::unordered_map<std::string_view, size_t> key_holders;
  std::vector<std::pair<remote::SyncNode*, std::string>> pending;
  pending.emplace_back(&nodes.at(root_id), "");
  while (!pending.empty()) {
    auto [node, path] = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(node).second) {
      return base::Fail("snapshot directory cycle inside selected sync scope");
    }
    // Looked up before the node's identifier moves into its mapping.
    auto list = node->Kind == "directory" ? children.find(node->ID) : children.end();
    result.push_back(mappingOf(*node, path));
    auto [holder, inserted] = key_holders.emplace(result.back().PathKey, result.size() - 1);
    if (!inserted) {
      return base::Fail(fmt::format("Windows path collision between remote nodes {} and {}",
                                    result[holder->second].ID, result.back().ID));
    }
    if (list == children.end()) continue;
    for (auto child = list->second.rbegin(); child != list->second.rend(); ++child) {
      auto child_path = Join(path, (*child)->Name);
      if (!child_path) {
        return base::Fail(base::Error::Wrap(
            child_path.error(),
            fmt::format("map remote node {} inside selected scope", (*child)->ID)));
      }
      pending.emplace_back(*child, std::move(*child_path));
    }
  }
  std::stable_sort(
      result.begin(), result.end(),
      [](const localdb::Node& a, const localdb::Node& b) { return a.Path.size() < b.Path.size(); });
  return result;
}

base::Status reconcileSnapshotPaths(const Engine& engine, const base::Context& ctx,
                                    const std::vector<localdb::Node>& current,
                                    const std::vector<localdb::Node>& next) {
  std::unordered_map<std::string, const localdb::Node*> next_by_id;
  for (const localdb::Node& node : next) next_by_id.emplace(node.ID, &node);
  // Ordered by reference: a copy of every current mapping would double a rebuild's memory.
  std::vector<const localdb::Node*> shortest_first;
  shortest_first.reserve(current.size());
  for (const localdb::Node& node : current) shortest_first.push_back(&node);
  std::stable_sort(shortest_first.begin(), shortest_first.end(),
                   [](const localdb::Node* a, const localdb::Node* b) {
                     return a->Path.size() < b->Path.size();
                   });
  for (const localdb::Node* by_length : shortest_first) {
    const localdb::Node& mapping = *by_length;
    if (mapping.Path.empty()) continue;
    auto found = next_by_id.find(mapping.ID);
    if (found != next_by_id.end() && found->second->Path == mapping.Path &&
        found->second->Kind == mapping.Kind) {
      continue;
    }
    auto removed = removeNode(engine, ctx, mapping.ID);
    if (!removed) {
      return base::Fail(base::Error::Wrap(
          removed.error(), fmt::format("reconcile previous snapshot node {}", mapping.ID)));
    }
  }
  return base::Ok();
}

base::Status Engine::installSnapshot(const base::Context& ctx, const localdb::State&) {
  auto nodes = readStagedNodes(*this, ctx);
  TW_TRY(nodes);
  auto root = nodes->find(RemoteRootID);
  if (root == nodes->end() || root->second.TrashState != "active" ||
      root->second.Kind != "directory") {
    return invalidateScope(*this, ctx, kRootUnusableReason);
  }
  std::string root_name = root->second.Name;
  auto mappings = mapSnapshotScope(*nodes, RemoteRootID);
  TW_TRY(mappings);
  NodesByID().swap(*nodes);
  ::malloc_trim(0);  // what the decoded snapshot held goes back before the downloads begin

  auto current = Store->Nodes(ctx);
  TW_TRY(current);
  TW_TRY(reconcileSnapshotPaths(*this, ctx, *current, *mappings));
  auto kept = materializeAll(*this, ctx, std::move(*mappings), *current);
  TW_TRY(kept);
  TW_TRY(Store->CommitSnapshot(ctx, *kept));

  auto state = Store->State(ctx);
  TW_TRY(state);
  TW_TRY_WRAP(Server->Acknowledge(ctx, state->AcknowledgedSequence, state->SnapshotID),
              "acknowledge snapshot");
  TW_TRY(Store->CompleteSnapshotAck(ctx));
  TW_TRY(Store->SetSetting(ctx, kSettingRemoteRootName, remoteRootDisplayName(root_name)));
  TW_TRY(Store->SetSetting(ctx, kSettingWarning, ""));
  return Store->SetSetting(ctx, kSettingSnapshotKey, "");
}

}  // namespace tarnwell::syncengine
