#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/uuid.h"
#include "localdb/store.h"
#include "syncengine/fingerprint.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

// A change of letter case or normalisation only: through a temporary name, so that file
// systems that see both names as one entry still record the new spelling.
base::Status renameSameKey(const std::string& source, const std::string& destination) {
  std::string temporary = directoryOf(source) + "/" + kRenamePrefix + base::NewUUID();
  TW_TRY_WRAP(renameNoReplace(source, temporary), "begin case-only rename");
  auto finished = renameNoReplace(temporary, destination);
  if (!finished) {
    (void)renameNoReplace(temporary, source);
    return base::Fail(base::Error::Wrap(finished.error(), "finish case-only rename"));
  }
  return base::Ok();
}

// Every entry under a two-step rename's temporary name below `directory`, each folder before
// what it holds; links are not followed.
base::Status collectRenameLeftovers(const std::string& directory, std::vector<std::string>& found) {
  auto entries = platform::ListDirectory(directory);
  TW_TRY(entries);
  for (const platform::DirectoryEntry& entry : *entries) {
    std::string path = directory + "/" + entry.name;
    if (entry.name.starts_with(kRenamePrefix)) found.push_back(path);
    std::optional<FileInfo::Kind> kind = entry.kind;
    if (!kind) {
      auto info = platform::LinkInfo(path);
      TW_TRY(info);
      kind = info->kind;
    }
    if (*kind == FileInfo::Kind::kDirectory) TW_TRY(collectRenameLeftovers(path, found));
  }
  return base::Ok();
}

// Removes `leftover` when it holds exactly what a note announces as this engine's download to a
// place in its own folder: that download, set aside to be replaced or removed and left by a stop.
// The server keeps that content as a version of the node. True when it went.
base::Result<bool> removeIfNotedDownload(const Engine& engine, const base::Context& ctx,
                                         const std::string& leftover) {
  if (!leftover.starts_with(engine.Root + "/")) return false;
  auto digest = stableDigest(leftover);
  if (!digest) return false;  // a folder, unreadable or changing: kept
  auto keys = engine.Store->ExpectedWriteKeysWithContent(ctx, digest->size, digest->sha256);
  TW_TRY(keys);
  const std::string folder = Key(parentPath(leftover.substr(engine.Root.size() + 1)));
  for (const std::string& key : *keys) {
    if (parentPath(key) != folder) continue;
    TW_TRY(removeReplacedFile(leftover));
    return true;
  }
  return false;
}

}  // namespace

base::Status removeReplacedFile(const std::string& path) {
  auto removed = platform::RemoveFile(path);
  if (!removed && !removed.error().Is(std::errc::no_such_file_or_directory)) {
    return base::Fail(base::Error::Wrap(removed.error(), "remove replaced local file"));
  }
  return base::Ok();
}

base::Result<bool> removeIfMappedContent(const std::string& leftover,
                                         const localdb::Node& mapping) {
  if (mapping.Kind != "file" || mapping.SHA256.empty()) return false;
  auto digest = stableDigest(leftover);
  if (!digest || digest->size != mapping.SizeBytes || digest->sha256 != mapping.SHA256) {
    return false;  // edited, unreadable or changing: kept
  }
  TW_TRY(removeReplacedFile(leftover));
  return true;
}

base::Status dropNotedDownloadLeftovers(const Engine& engine, const base::Context& ctx,
                                        const std::string& directory) {
  auto entries = platform::ListDirectory(directory);
  if (!entries) return base::Ok();
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(kRenamePrefix)) continue;
    TW_TRY(removeIfNotedDownload(engine, ctx, directory + "/" + entry.name));
  }
  return base::Ok();
}

base::Status dropReplacedLeftover(const std::string& directory, const localdb::Node& mapping) {
  if (mapping.FileIdentity.empty()) return base::Ok();
  auto leftover = renameLeftover(directory, mapping.FileIdentity);
  TW_TRY(leftover);
  if (leftover->empty()) return base::Ok();
  TW_TRY(removeIfMappedContent(*leftover, mapping));
  return base::Ok();
}

// The entry of a two-step rename's temporary name in `directory` with this file identity, or
// empty.
base::Result<std::string> renameLeftover(const std::string& directory,
                                         const std::string& identity) {
  auto entries = platform::ListDirectory(directory);
  if (!entries) return std::string();
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(kRenamePrefix)) continue;
    std::string path = directory + "/" + entry.name;
    auto candidate = fileIdentity(path);
    if (candidate && *candidate == identity) return path;
  }
  return std::string();
}

base::Result<bool> putBackSetAside(const std::string& path, const std::string& identity) {
  if (identity.empty()) return false;
  auto leftover = renameLeftover(directoryOf(path), identity);
  TW_TRY(leftover);
  if (leftover->empty()) return false;
  TW_TRY_WRAP(renameNoReplace(*leftover, path), "put back local entry set aside");
  return true;
}

base::Status moveSubtreeMappings(const Engine& engine, const base::Context& ctx,
                                 const localdb::Node& current, const localdb::Node& next) {
  auto mappings = engine.Store->Nodes(ctx);
  TW_TRY(mappings);
  std::string prefix = current.Path + "/";
  std::vector<localdb::Node> moved;
  for (localdb::Node& mapping : *mappings) {
    if (mapping.Path.compare(0, prefix.size(), prefix) != 0) continue;
    mapping.Path = next.Path + mapping.Path.substr(current.Path.size());
    mapping.PathKey = Key(mapping.Path);
    moved.push_back(std::move(mapping));
  }
  return engine.Store->UpdatePaths(ctx, moved);
}

base::Status restoreRenameLeftovers(
    const Engine& engine, const base::Context& ctx,
    const std::function<std::optional<std::string>(std::string_view identity)>& mapped_path,
    const std::vector<std::string>& leftovers) {
  for (const std::string& leftover : leftovers) {
    auto identity = fileIdentity(leftover);
    if (!identity) {
      if (identity.error().Is(std::errc::no_such_file_or_directory)) continue;
      return base::Fail(base::Error::Wrap(identity.error(), "inspect interrupted rename"));
    }
    std::optional<std::string> owner_path = mapped_path(*identity);
    if (owner_path) {
      auto place = resolveLocal(engine, *owner_path);
      if (place && directoryOf(*place) == directoryOf(leftover)) {
        auto occupant = examineEntry(*place);
        if (occupant && !occupant->has_value() && renameNoReplace(leftover, *place)) continue;
        // Taken by another file: the one that replaced it, or the user's next version of it.
        if (occupant && occupant->has_value() && isRegular(**occupant)) {
          auto mapping = engine.Store->NodeByFileIdentity(ctx, *identity);
          if (!mapping && !mapping.error().Is(localdb::ErrNotFound)) {
            return base::Fail(mapping.error());
          }
          if (mapping && mapping->Path == *owner_path) {
            auto removed = removeIfMappedContent(leftover, *mapping);
            TW_TRY(removed);
            if (*removed) continue;
          }
        }
      }
    }
    auto own = removeIfNotedDownload(engine, ctx, leftover);
    TW_TRY(own);
    if (*own) continue;
    auto recovery = moveToRecoveryName(leftover, "preserve interrupted rename");
    TW_TRY(recovery);
    TW_TRY(warnKept(engine, ctx, *recovery));
  }
  return base::Ok();
}

base::Status keepRenameLeftoversInside(const Engine& engine, const base::Context& ctx,
                                       const std::string& kept_directory) {
  std::vector<std::string> leftovers;
  TW_TRY_WRAP(collectRenameLeftovers(kept_directory, leftovers), "inspect kept local directory");
  // Deepest first, so that renaming a directory does not move the entries still to be renamed.
  std::reverse(leftovers.begin(), leftovers.end());
  auto nowhere = [](std::string_view) { return std::optional<std::string>(); };
  return restoreRenameLeftovers(engine, ctx, nowhere, leftovers);
}

base::Status moveLocal(const Engine& engine, const base::Context& ctx, const localdb::Node& current,
                       const localdb::Node& next) {
  return moveLocal(engine, ctx, current, next, current.Path, next.Path);
}

base::Status moveLocal(const Engine& engine, const base::Context& ctx, const localdb::Node& current,
                       const localdb::Node& next, const std::string& source_path,
                       const std::string& destination_path) {
  // Whatever happens on disk, the mappings below a directory follow it: left at the old path,
  // a later event about one of them would find no place (a file trashed elsewhere would stay
  // here and be sent again).
  auto mappings_follow = [&]() -> base::Status {
    if (current.Kind != "directory") return base::Ok();
    return moveSubtreeMappings(engine, ctx, current, next);
  };
  auto source = resolveLocal(engine, source_path);
  if (!source && source.error().Is(std::errc::no_such_file_or_directory)) {
    // A directory above the source is gone (the user removed it): so is the source.
    return mappings_follow();
  }
  TW_TRY(source);
  auto destination = resolveLocal(engine, destination_path);
  TW_TRY(destination);
  auto entry = examineEntry(*source);
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat moved local node"));
  if (!entry->has_value()) {
    // Already moved by the user (this device's own move coming back), or gone.
    if (Key(source_path) != Key(destination_path) || current.FileIdentity.empty()) {
      return mappings_follow();
    }
    // A case-only rename stopped between its two steps leaves the entry under its temporary
    // name; the repeated event finishes it.
    auto leftover = renameLeftover(directoryOf(*source), current.FileIdentity);
    TW_TRY(leftover);
    if (!leftover->empty()) {
      TW_TRY_WRAP(renameNoReplace(*leftover, *destination), "finish case-only rename");
    }
    return mappings_follow();
  }
  if (isLink(**entry)) return base::Fail("cannot move symbolic link in sync directory");

  if (Key(source_path) != Key(destination_path)) {
    auto occupant = examineEntry(*destination);
    if (!occupant) {
      return base::Fail(base::Error::Wrap(occupant.error(), "stat moved node destination"));
    }
    if (occupant->has_value()) TW_TRY(quarantine(engine, ctx, destination_path));
    TW_TRY_WRAP(renameNoReplace(*source, *destination), "move local node to remote path");
    // What this engine wrote there and has not mapped yet is still its own where it went.
    TW_TRY(engine.Store->MoveExpectedWrites(ctx, Key(current.Path), Key(next.Path)));
  } else if (source_path != destination_path) {
    TW_TRY(renameSameKey(*source, *destination));
  }
  return mappings_follow();
}

}  // namespace tarnwell::syncengine
