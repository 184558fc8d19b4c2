#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/file_identity.h"
#include "platform/writer_fence.h"
#include "syncengine/fingerprint.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {
namespace {

using MappingsByKey = std::unordered_map<std::string, localdb::Node>;

// Removes a file's name; one already gone is no error.
base::Status removeLeftFile(const std::string& path) {
  auto removed = platform::RemoveFile(path);
  if (!removed && !removed.error().Is(std::errc::no_such_file_or_directory)) {
    return base::Fail(base::Error::Wrap(removed.error(), "remove unchanged local file"));
  }
  return base::Ok();
}

// A regular file of the mapped size whose content has the mapped digest.
base::Result<bool> fileMatches(const std::string& path, const FileInfo& st,
                               const localdb::Node& mapping, std::string_view open_context) {
  if (!isRegular(st) || st.size != mapping.SizeBytes) return false;
  auto file = platform::File::OpenNoFollow(path);
  if (!file) return base::Fail(base::Error::Wrap(file.error(), open_context));
  auto digest = digestFile(*file);
  TW_TRY(digest);
  return *digest == mapping.SHA256;
}

base::Result<std::vector<std::string>> sortedNames(const std::string& directory) {
  auto entries = platform::ListDirectory(directory);
  if (!entries) return base::Fail(base::Error::Wrap(entries.error(), "open local directory"));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (platform::DirectoryEntry& entry : *entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

// Visits the entry and, when it is a mapped directory, everything inside it. Every entry is
// visited even after a change was found.
base::Status walkChanged(const std::string& absolute, const std::string& relative,
                         const MappingsByKey& mappings, bool& changed) {
  auto examined = platform::LinkInfo(absolute);
  if (!examined) return base::Fail(base::Error::Wrap(examined.error(), "stat local entry"));
  const FileInfo& st = *examined;
  auto found = mappings.find(Key(relative));
  if (found == mappings.end() || isLink(st)) {
    changed = true;
    return base::Ok();
  }
  const localdb::Node& mapping = found->second;
  bool is_directory = isDirectory(st);
  if (is_directory != (mapping.Kind == "directory")) {
    changed = true;
    return base::Ok();
  }
  if (!is_directory) {
    auto matches = fileMatches(absolute, st, mapping, "open local file");
    TW_TRY(matches);
    if (!*matches) changed = true;
    return base::Ok();
  }
  auto names = sortedNames(absolute);
  TW_TRY(names);
  for (const std::string& name : *names) {
    TW_TRY(walkChanged(absolute + "/" + name, relative + "/" + name, mappings, changed));
  }
  return base::Ok();
}

bool atOrBelow(const std::string& path, const std::string& directory) {
  return path == directory || (path.size() > directory.size() && path.starts_with(directory) &&
                               path[directory.size()] == '/');
}

// The mappings at or below the directory `mapping`, by path key.
MappingsByKey mappingsInside(std::vector<localdb::Node>& all, const localdb::Node& mapping) {
  MappingsByKey inside;
  for (localdb::Node& node : all) {
    if (atOrBelow(node.Path, mapping.Path)) {
      std::string key = node.PathKey;
      inside.emplace(std::move(key), std::move(node));
    }
  }
  return inside;
}

// Entries are looked up by their mapped paths, also when the directory sits elsewhere on disk.
base::Result<bool> directoryChanged(const Engine& engine, const base::Context& ctx,
                                    const std::string& absolute, const localdb::Node& mapping) {
  auto all = engine.Store->Nodes(ctx);
  TW_TRY(all);
  MappingsByKey inside = mappingsInside(*all, mapping);
  bool changed = false;
  TW_TRY_WRAP(walkChanged(absolute, mapping.Path, inside, changed),
              "inspect local directory before remote removal");
  return changed;
}

// The entry renamed to a temporary name beside it, to be compared where no program writing to
// the old path reaches it. A stop before the comparison ends leaves it under that name, which
// the repeated step (or the scan) puts back: it only takes a recovery name once it is known to
// hold content that must be kept.
base::Result<std::string> setAside(const std::string& path) {
  std::string aside = directoryOf(path) + "/" + kRenamePrefix + base::NewUUID();
  TW_TRY_WRAP(renameNoReplace(path, aside), "set aside local entry before remote removal");
  return aside;
}

base::Status keepAside(const Engine& engine, const base::Context& ctx, const std::string& aside) {
  auto recovery = moveToRecoveryName(aside, "preserve local file before remote change");
  TW_TRY(recovery);
  return warnKept(engine, ctx, *recovery);
}

// Whether the directory that would hold `relative_path` does not exist.
base::Result<bool> parentMissing(const Engine& engine, const std::string& relative_path) {
  std::string parent = parentPath(relative_path);
  if (parent.empty()) return false;
  auto absolute = Absolute(engine.Root, parent);
  TW_TRY(absolute);
  auto entry = examineEntry(*absolute);
  return entry && !entry->has_value();
}

// Whether the regular file at `path` can be the file of `mapping` moved there, by the scan's own
// rule: unchanged since mapped, or born no later than its mapped time. A younger file was only
// handed the identity the mapped file freed.
bool movedMappedFile(const FileInfo& st, const localdb::Node& mapping) {
  observedFile observed;
  observed.kind = walkedKind(kKindFile);
  observed.size = st.size;
  observed.mtime = modifiedNS(st);
  if (st.birth_ns) observed.birth = *st.birth_ns;
  return sameFileMoved(mapping, observed);
}

// Whether the entry at `path` is another mapped entry the user moved over the removed one's
// place (its identity is that mapping's, and it left that mapping's place). It is not what the
// server removed, nor an edit of it: it stays, and the scan sends its move. Kept aside instead,
// its own node would count as deleted locally and be trashed.
base::Result<bool> anotherMappedEntry(const Engine& engine, const base::Context& ctx,
                                      const localdb::Node& mapping, const FileInfo& st) {
  const std::string here = identityOf(st);
  if (here == mapping.FileIdentity) return false;
  auto other = engine.Store->NodeByFileIdentity(ctx, here);
  if (!other) {
    if (other.error().Is(localdb::ErrNotFound)) return false;
    return base::Fail(other.error());
  }
  if (other->ID == mapping.ID || other->Path.empty()) return false;
  // A file younger than that mapping was only handed the identity its file freed.
  if (isRegular(st) && !movedMappedFile(st, *other)) return false;
  auto other_path = Absolute(engine.Root, other->Path);
  TW_TRY(other_path);
  return leftItsPlace(*other_path, here);
}

// Where the entry a remote removal is about sits on disk, when it is of the removed kind (a
// file or directory). Empty when nothing is there, or when an entry of another kind was there and
// has been kept as a recovery copy: it is not what the server removed.
base::Result<std::string> entryToRemove(const Engine& engine, const base::Context& ctx,
                                        const localdb::Node& mapping, const std::string& local_path,
                                        FileInfo::Kind kind) {
  auto path = resolveLocal(engine, local_path);
  TW_TRY(path);
  auto entry = examineEntry(*path);
  if (entry && !entry->has_value()) {
    auto put_back = putBackSetAside(*path, mapping.FileIdentity);
    TW_TRY(put_back);
    if (!*put_back) return std::string();
    entry = examineEntry(*path);
  }
  if (!entry) {
    return base::Fail(base::Error::Wrap(entry.error(), "stat local node before remote removal"));
  }
  if (!entry->has_value()) return std::string();
  if ((*entry)->kind != kind) {
    TW_TRY(quarantine(engine, ctx, local_path));
    return std::string();
  }
  auto elsewhere = anotherMappedEntry(engine, ctx, mapping, **entry);
  TW_TRY(elsewhere);
  if (*elsewhere) return std::string();
  return path;
}

}  // namespace

// The file is first set aside and only then compared, so that an edit made while it is compared
// lands in the kept copy (or, for a program that writes a new file under the old name, in a new
// file) instead of being deleted with it. An unchanged file is then deleted; a changed one
// becomes the recovery copy.
base::Status removeFileUnlessChanged(const Engine& engine, const base::Context& ctx,
                                     const localdb::Node& mapping, const std::string& local_path,
                                     IfChanged if_changed) {
  auto path = entryToRemove(engine, ctx, mapping, local_path, FileInfo::Kind::kRegular);
  TW_TRY(path);
  if (path->empty()) return base::Ok();
  // No program may be writing to it, nor start to unseen, until it is known unchanged.
  auto fence = platform::WriterFence::Hold(*path);
  if (!fence)
    return base::Fail(base::Error::Wrap(fence.error(), "inspect local file before remote removal"));
  auto kept = setAside(*path);
  TW_TRY(kept);
  const std::string& aside = *kept;
  auto moved = examineEntry(aside);
  if (!moved) {
    return base::Fail(base::Error::Wrap(moved.error(), "stat local node before remote removal"));
  }
  bool unchanged = false;
  if (moved->has_value()) {
    auto matches = fileMatches(aside, **moved, mapping, "inspect local file before remote removal");
    TW_TRY(matches);
    unchanged = *matches;
  }
  bool own_download = false;
  if (!unchanged && moved->has_value() && isRegular(**moved)) {
    // This engine's own download of the node, which a stop kept from being mapped: a version
    // the server keeps, no edit of the user's.
    auto digest = stableDigest(aside);
    if (digest) {
      auto own = engine.Store->HasExpectedWriteOf(ctx, mapping.PathKey, mapping.ID, digest->size,
                                                  digest->sha256);
      TW_TRY(own);
      unchanged = own_download = *own;
    }
  }
  if (!unchanged || fence->WriterWaiting()) {
    // Back in its place when nothing else has taken it, as the user left it.
    if (if_changed == IfChanged::kPutBack && renameNoReplace(aside, *path)) return base::Ok();
    return keepAside(engine, ctx, aside);
  }
  TW_TRY(removeLeftFile(aside));
  // Used up only now: a stop before the file went leaves it announced as this engine's own.
  if (own_download) return engine.Store->ClearExpectedWrite(ctx, mapping.PathKey, mapping.ID);
  return base::Ok();
}

base::Result<bool> localNodeChanged(const Engine& engine, const base::Context& ctx,
                                    const localdb::Node& mapping) {
  return localNodeChanged(engine, ctx, mapping, mapping.Path);
}

base::Result<bool> localNodeChanged(const Engine& engine, const base::Context& ctx,
                                    const localdb::Node& mapping, const std::string& local_path) {
  auto path = resolveLocal(engine, local_path);
  TW_TRY(path);
  auto entry = examineEntry(*path);
  if (!entry) {
    return base::Fail(base::Error::Wrap(entry.error(), "stat local node before remote removal"));
  }
  if (!entry->has_value()) return false;
  const FileInfo& st = **entry;
  if (mapping.Kind == "file") {
    auto matches = fileMatches(*path, st, mapping, "inspect local file before remote removal");
    TW_TRY(matches);
    return !*matches;
  }
  if (mapping.Kind == "directory") {
    if (!isDirectory(st)) return true;
    return directoryChanged(engine, ctx, *path, mapping);
  }
  return true;
}

base::Status removeLocalPath(const Engine& engine, const localdb::Node& mapping) {
  auto path = resolveLocal(engine, mapping.Path);
  TW_TRY(path);
  auto entry = examineEntry(*path);
  if (entry && entry->has_value() && isDirectory(**entry)) {
    TW_TRY_WRAP(platform::RemoveTree(*path), "remove unchanged local directory");
    return base::Ok();
  }
  return removeLeftFile(*path);
}

namespace {

// Puts the entries of other mappings that the user moved below `absolute` (the directory of
// `mapping` on disk, set aside) back at their mapped places, where these are free: the server
// still has them there, and the move cannot hold once the directory is gone. Removed with it or
// kept in its recovery copy instead, their nodes would count as deleted here. An entry that
// cannot go back stays inside, and is judged with the directory. Returns whether one went back.
base::Result<bool> putBackMovedIn(const Engine& engine, const base::Context& ctx,
                                  const std::string& absolute, const localdb::Node& mapping) {
  auto all = engine.Store->Nodes(ctx);
  TW_TRY(all);
  std::unordered_map<std::string, localdb::Node> elsewhere;  // by file identity
  for (localdb::Node& node : *all) {
    if (!node.FileIdentity.empty() && !node.Path.empty() && !atOrBelow(node.Path, mapping.Path)) {
      std::string identity = node.FileIdentity;
      elsewhere.emplace(std::move(identity), std::move(node));
    }
  }
  if (elsewhere.empty()) return false;
  MappingsByKey inside = mappingsInside(*all, mapping);
  bool put_back = false;
  auto walk = [&](auto& self, const std::string& directory, const std::string& relative) {
    auto names = sortedNames(directory);
    if (!names) return;
    for (const std::string& name : *names) {
      const std::string path = directory + "/" + name;
      const std::string below = relative + "/" + name;
      auto examined = examineEntry(path);
      if (!examined || !examined->has_value()) continue;
      const FileInfo& st = **examined;
      if (inside.contains(Key(below))) {
        if (isDirectory(st)) self(self, path, below);
        continue;
      }
      auto other = elsewhere.find(identityOf(st));
      if (other == elsewhere.end()) continue;
      const bool is_directory = other->second.Kind == "directory";
      if (is_directory ? !isDirectory(st) : !isRegular(st)) continue;
      if (!is_directory && !movedMappedFile(st, other->second)) continue;
      auto place = resolveLocal(engine, other->second.Path);
      if (!place) continue;
      auto parent = examineEntry(directoryOf(*place));
      if (!parent || !parent->has_value() || !isDirectory(**parent)) continue;
      // The place taken under another spelling: two names there would stop every scan.
      if (!sameKeySibling(directoryOf(*place), place->substr(place->rfind('/') + 1)).empty()) {
        continue;
      }
      // Taken meanwhile: judged with the directory.
      if (renameNoReplace(path, *place)) put_back = true;
    }
  };
  walk(walk, absolute, mapping.Path);
  return put_back;
}

// Like a file, the directory is set aside before it is compared, so that what is written inside
// while the tree is compared stays in the kept copy (and a program writing under the old path
// meets a missing directory) instead of being deleted with the tree.
base::Status removeDirectoryUnlessChanged(const Engine& engine, const base::Context& ctx,
                                          const localdb::Node& mapping,
                                          const std::string& local_path) {
  auto path = entryToRemove(engine, ctx, mapping, local_path, FileInfo::Kind::kDirectory);
  TW_TRY(path);
  if (path->empty()) return base::Ok();
  auto kept = setAside(*path);
  TW_TRY(kept);
  const std::string parent = parentPath(local_path);
  const std::string name = kept->substr(kept->rfind('/') + 1);
  localdb::Node aside = mapping;
  aside.Path = parent.empty() ? name : parent + "/" + name;
  auto changed = localNodeChanged(engine, ctx, mapping, aside.Path);
  TW_TRY(changed);
  if (*changed) {
    // Only a changed directory can hold entries moved in from elsewhere.
    auto put_back = putBackMovedIn(engine, ctx, *kept, mapping);
    TW_TRY(put_back);
    if (*put_back) {
      changed = localNodeChanged(engine, ctx, mapping, aside.Path);
      TW_TRY(changed);
    }
  }
  if (*changed) {
    auto recovery = moveToRecoveryName(*kept, "preserve local file before remote change");
    TW_TRY(recovery);
    TW_TRY(keepRenameLeftoversInside(engine, ctx, *recovery));
    return warnKept(engine, ctx, *recovery);
  }
  return removeLocalPath(engine, aside);
}

}  // namespace

base::Status removeNode(const Engine& engine, const base::Context& ctx, std::string_view node_id) {
  auto mapping = engine.Store->NodeByID(ctx, node_id);
  if (!mapping) {
    if (mapping.error().Is(localdb::ErrNotFound)) return base::Ok();
    return base::Fail(mapping.error());
  }
  if (!mapping->Path.empty()) {
    auto local_path = placeLocal(engine, ctx, mapping->Path, false);
    TW_TRY(local_path);
    auto gone = parentMissing(engine, *local_path);
    TW_TRY(gone);
    // Below a directory removed locally there is nothing left to remove or preserve.
    if (*gone) return engine.Store->DeleteNode(ctx, node_id);
    // The user deleted the entry here (the scan queued its trash from this very mapping):
    // whatever is at its place now was made since and is not the node's. It stays where the
    // user put it, for the scan to send, rather than being removed or kept aside.
    auto deleted_here = engine.Store->HasTrashOperation(ctx, node_id, mapping->LockVersion);
    TW_TRY(deleted_here);
    if (*deleted_here) return engine.Store->DeleteNode(ctx, node_id);
    if (mapping->Kind == "file") {
      TW_TRY(removeFileUnlessChanged(engine, ctx, *mapping, *local_path));
      return engine.Store->DeleteNode(ctx, node_id);
    }
    TW_TRY(removeDirectoryUnlessChanged(engine, ctx, *mapping, *local_path));
  }
  return engine.Store->DeleteNode(ctx, node_id);
}

}  // namespace tarnwell::syncengine
