// Where a mapped path is on disk now. Events are applied before the scan of the same cycle, so
// a directory the user moved or removed since the last scan is still mapped at its old path.
// Writing below it must neither stop at the missing directory (every later event would wait
// behind it) nor drop what the server sent.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/timefmt.h"
#include "localdb/store.h"
#include "remote/api_error.h"
#include "syncengine/fingerprint.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"
#include "syncengine/scan.h"
#include "syncengine/unmapped_entries.h"

namespace tarnwell::syncengine {

std::string sameKeySibling(const std::string& directory, const std::string& name) {
  auto entries = platform::ListDirectory(directory);
  if (!entries) return "";
  std::string key = Key(name);
  for (platform::DirectoryEntry& entry : *entries) {
    if (entry.name != name && !IgnoreLocal(entry.name) && Key(entry.name) == key) {
      return std::move(entry.name);
    }
  }
  return "";
}

namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::string joinPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// The mappings and the unmapped entries, read only when an ancestor is missing.
struct lookups {
  std::optional<std::vector<localdb::Node>> nodes;
  std::unordered_map<std::string, const localdb::Node*> by_key;
  std::optional<unmappedEntries> unmapped;
};

// Where the mapped entry at `mapped_path` (of `kind`) is now, found by its file identity and
// the scan's test for a moved entry; nullopt when it is nowhere in the sync root (removed, or
// moved out of it).
base::Result<std::optional<std::string>> findMovedEntry(const Engine& engine,
                                                        const base::Context& ctx, lookups& found,
                                                        const std::string& mapped_path,
                                                        std::string_view kind) {
  if (!found.nodes) {
    auto nodes = engine.Store->Nodes(ctx);
    TW_TRY(nodes);
    found.nodes = std::move(*nodes);
    std::unordered_set<std::string> keys;
    for (const localdb::Node& node : *found.nodes) {
      found.by_key.emplace(node.PathKey, &node);
      keys.insert(node.PathKey);
    }
    found.unmapped.emplace(engine, ctx,
                           [keys = std::move(keys)]() mutable { return std::move(keys); });
  }
  auto mapping = found.by_key.find(Key(mapped_path));
  if (mapping == found.by_key.end() || mapping->second->Kind != kind) {
    return std::optional<std::string>();
  }
  auto moved = found.unmapped->movedEntry(*mapping->second);
  TW_TRY(moved);
  if (moved->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*moved));
}

// `name` in `parent` (relative), or the spelling of it that exists there.
base::Result<std::string> existingSpelling(const Engine& engine, const std::string& parent,
                                           const std::string& name, bool& missing) {
  std::string candidate = joinPath(parent, name);
  auto absolute = Absolute(engine.Root, candidate);
  TW_TRY(absolute);
  auto entry = examineEntry(*absolute);
  missing = entry && !entry->has_value();
  if (!missing) {
    // Where names are compared without case, the entry found may be spelled otherwise.
    if (!entry) return candidate;
    return joinPath(parent, platform::SpellingOnDisk(*absolute));
  }
  auto directory = Absolute(engine.Root, parent);
  TW_TRY(directory);
  std::string sibling = sameKeySibling(*directory, name);
  if (sibling.empty()) return candidate;
  missing = false;
  return joinPath(parent, sibling);
}

}  // namespace

base::Result<std::string> placeLocal(const Engine& engine, const base::Context& ctx,
                                     const std::string& mapped_path, bool create_missing) {
  std::vector<std::string> parts = splitPath(mapped_path);
  lookups found;
  std::string located;  // where the ancestors examined so far are on disk
  std::string mapped;   // their mapped path
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    mapped = joinPath(mapped, parts[i]);
    bool missing = false;
    auto spelled = existingSpelling(engine, located, parts[i], missing);
    TW_TRY(spelled);
    std::string candidate = std::move(*spelled);
    if (!missing) {
      // A real directory is where it belongs; anything else is reported by the ancestor check
      // of whoever writes there.
      located = std::move(candidate);
      continue;
    }
    auto moved = findMovedEntry(engine, ctx, found, mapped, kKindDirectory);
    TW_TRY(moved);
    if (moved->has_value()) {
      located = std::move(**moved);
      continue;
    }
    if (create_missing) {
      TW_TRY(SafeParents(engine.Root, candidate));
      auto absolute = Absolute(engine.Root, candidate);
      TW_TRY(absolute);
      auto made = platform::MakeDirectory(*absolute);
      if (!made && !made.error().Is(std::errc::file_exists)) {
        return base::Fail(base::Error::Wrap(made.error(), "create local directory"));
      }
    }
    located = std::move(candidate);
  }
  bool missing = false;
  return existingSpelling(engine, located, parts.back(), missing);
}

base::Result<bool> leftItsPlace(const std::string& absolute, const std::string& identity) {
  auto entry = examineEntry(absolute);
  TW_TRY(entry);
  if (!entry->has_value()) return true;
  // Something is there: the entry itself, or another one the user put in its place.
  auto here = fileIdentity(absolute);
  TW_TRY(here);
  return *here != identity;
}

namespace {

// The mapped file, moved by the user, that this engine set aside to write the node's new content
// where it was moved, when a stop came: a note announces that download at a place other than the
// mapped one, and the file is under a temporary name in that place's folder. Put back when the
// place is free, so that the step repeats (under the name as its key spells it: the letter case
// the user gave it is not recorded); with the download there, that place is the node's file.
base::Result<std::optional<std::string>> setAsideWhereMoved(const Engine& engine,
                                                            const base::Context& ctx,
                                                            const localdb::Node& mapping) {
  if (mapping.Kind != "file" || mapping.FileIdentity.empty()) return std::nullopt;
  auto notes = engine.Store->ExpectedWritesOf(ctx, mapping.ID);
  TW_TRY(notes);
  for (const localdb::ExpectedWriteNote& note : *notes) {
    if (note.PathKey == mapping.PathKey) continue;
    auto place = placeLocal(engine, ctx, note.PathKey, false);
    if (!place) continue;
    auto absolute = Absolute(engine.Root, *place);
    TW_TRY(absolute);
    auto entry = examineEntry(*absolute);
    if (!entry) continue;
    if (!entry->has_value()) {
      auto put_back = putBackSetAside(*absolute, mapping.FileIdentity);
      TW_TRY(put_back);
      if (*put_back) return std::optional<std::string>(std::move(*place));
      continue;
    }
    auto leftover = renameLeftover(directoryOf(*absolute), mapping.FileIdentity);
    TW_TRY(leftover);
    if (leftover->empty()) continue;
    auto digest = stableDigest(*absolute);
    if (digest && digest->size == note.SizeBytes && digest->sha256 == note.SHA256) {
      // The file it replaced goes when still the mapped content, a version the server keeps.
      TW_TRY(removeIfMappedContent(*leftover, mapping));
      return std::optional<std::string>(std::move(*place));
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<std::string>> movedAwayLocally(const Engine& engine,
                                                          const base::Context& ctx,
                                                          const localdb::Node& mapping,
                                                          const std::string& local_path) {
  auto absolute = Absolute(engine.Root, local_path);
  TW_TRY(absolute);
  auto left = leftItsPlace(*absolute, mapping.FileIdentity);
  if (!left) return base::Fail(base::Error::Wrap(left.error(), "stat moved local node"));
  if (!*left) return std::optional<std::string>();
  lookups found;
  auto moved = findMovedEntry(engine, ctx, found, mapping.Path, mapping.Kind);
  TW_TRY(moved);
  if (moved->has_value()) return moved;
  return setAsideWhereMoved(engine, ctx, mapping);
}

base::Result<bool> ownVersionGoneSince(const Engine& engine, const base::Context& ctx,
                                       const localdb::Node& current, localdb::Node& next,
                                       const std::string& local_path) {
  if (next.Kind != "file" || current.Kind != "file" || next.SHA256 == current.SHA256) return false;
  auto absolute = Absolute(engine.Root, local_path);
  TW_TRY(absolute);
  auto entry = examineEntry(*absolute);
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local file"));
  if (entry->has_value()) return false;
  auto sent = engine.Store->HasSentUpload(ctx, *absolute, next.SHA256, base::Now() - kRecentUpload);
  TW_TRY(sent);
  if (!*sent) return false;
  // Moved rather than deleted (an unmapped file holds exactly the version sent): the node goes
  // on as that file. Fetched again at its place instead, the version would live twice. An entry
  // with the mapping's identity is no proof: an editor's backup keeps the old content.
  unmappedEntries unmapped(engine, ctx);
  auto found = unmapped.fileWithContent(next.SizeBytes, next.SHA256, 0);
  TW_TRY(found);
  if (found->has_value()) {
    next.ModifiedNS = (*found)->mtime;
    next.FileIdentity = unmapped.identity(**found);
  }
  return true;
}

namespace {

// The upload renamed by the server while the user moved the file sent (see ownUploadMovedOrGone).
base::Result<bool> ownUploadMoved(const Engine& engine, const base::Context& ctx,
                                  localdb::Node& mapping, unmappedEntries& unmapped) {
  if (mapping.SHA256.empty()) return false;
  auto sent = engine.Store->SentNewFileUploads(ctx, mapping.ParentID, mapping.SHA256,
                                               base::Now() - kRecentUpload);
  TW_TRY(sent);
  bool sent_file_gone = false;
  for (const std::string& path : *sent) {
    if (!path.starts_with(engine.Root + "/")) continue;
    auto at_sent = examineEntry(path);
    if (!at_sent) return base::Fail(base::Error::Wrap(at_sent.error(), "stat local file"));
    if (!at_sent->has_value()) sent_file_gone = true;
  }
  if (!sent_file_gone) return false;
  auto found = unmapped.fileWithContent(mapping.SizeBytes, mapping.SHA256, 0);
  TW_TRY(found);
  if (!found->has_value()) return false;
  mapping.FileIdentity = unmapped.identity(**found);
  mapping.ModifiedNS = (*found)->mtime;
  return true;
}

}  // namespace

base::Result<bool> ownUploadMovedOrGone(const Engine& engine, const base::Context& ctx,
                                        localdb::Node& mapping, const std::string& local_path,
                                        unmappedEntries& unmapped) {
  if (mapping.Kind != kKindFile) return false;
  auto absolute = Absolute(engine.Root, local_path);
  TW_TRY(absolute);
  auto entry = examineEntry(*absolute);
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local file"));
  if (entry->has_value()) return false;
  // Where the file sent went, when it can be found, is better than knowing it is gone: a later
  // rename of the node then follows the file instead of fetching it again.
  auto moved = ownUploadMoved(engine, ctx, mapping, unmapped);
  TW_TRY(moved);
  if (*moved) return true;
  return engine.Store->HasSentUpload(ctx, *absolute, mapping.SHA256, base::Now() - kRecentUpload);
}

base::Result<bool> ownUploadRenamed(const Engine& engine, const base::Context& ctx,
                                    localdb::Node& mapping, const std::string& local_path,
                                    unmappedEntries& unmapped) {
  if (mapping.Kind != kKindFile || mapping.SHA256.empty()) return false;
  auto absolute = Absolute(engine.Root, local_path);
  TW_TRY(absolute);
  if (!missingEntry(*absolute)) return false;
  auto sent = engine.Store->SentNewFileUploads(ctx, mapping.ParentID, mapping.SHA256,
                                               base::Now() - kRecentUpload);
  TW_TRY(sent);
  for (const std::string& path : *sent) {
    if (!path.starts_with(engine.Root + "/") || directoryOf(path) != directoryOf(*absolute)) {
      continue;
    }
    // The one unmapped file of that content, and it must be the file sent.
    auto found = unmapped.fileWithContent(mapping.SizeBytes, mapping.SHA256, 0);
    TW_TRY(found);
    if (!found->has_value() || engine.Root + "/" + std::string((*found)->path) != path) {
      return false;
    }
    auto reached = uploadedFromHere(engine, ctx, path, mapping.SHA256, mapping.ID);
    TW_TRY(reached);
    if (!*reached) return false;
    TW_TRY_WRAP(renameNoReplace(path, *absolute), "rename own upload as on the server");
    mapping.FileIdentity = unmapped.identity(**found);
    mapping.ModifiedNS = (*found)->mtime;
    return true;
  }
  return false;
}

base::Result<bool> ownUploadMovedElsewhere(const Engine& engine, const base::Context& ctx,
                                           localdb::Node& mapping, const std::string& local_path) {
  if (mapping.Kind != kKindFile || mapping.SHA256.empty()) return false;
  auto absolute = Absolute(engine.Root, local_path);
  TW_TRY(absolute);
  if (!missingEntry(*absolute)) return false;
  auto folder = examineEntry(directoryOf(*absolute));
  if (!folder || !folder->has_value() || !isDirectory(**folder)) return false;
  auto sent =
      engine.Store->SentNewFilesWithContent(ctx, mapping.SHA256, base::Now() - kRecentUpload);
  TW_TRY(sent);
  const std::string prefix = engine.Root + "/";
  for (const localdb::Transfer& transfer : *sent) {
    const std::string& path = transfer.LocalPath;
    if (transfer.SessionID.empty() || !path.starts_with(prefix) || path == *absolute) continue;
    auto mapped = engine.Store->NodeByPathKey(ctx, Key(path.substr(prefix.size())));
    if (mapped) continue;  // another node's file by now
    if (!mapped.error().Is(localdb::ErrNotFound)) return base::Fail(mapped.error());
    auto before = fileIdentity(path);
    if (!before) continue;
    auto digest = stableDigest(path);
    if (!digest || digest->size != mapping.SizeBytes || digest->sha256 != mapping.SHA256) continue;
    // Content alone cannot tell the file sent from an editor's backup of it: the server's word
    // on the session can.
    auto session = engine.Server->GetUpload(ctx, transfer.SessionID);
    TW_TRY(ctx.Err());
    if (!session) {
      const remote::APIError* api = remote::FindAPIError(session.error());
      if (api != nullptr && (api->Status == 404 || api->Status == 410)) continue;
      return base::Fail(base::Error::Wrap(session.error(), "read sent upload session"));
    }
    if (session->Status != "completed" || session->CompletedNodeID != mapping.ID) continue;
    auto info = platform::LinkInfo(path);
    if (!info || identityOf(*info) != *before) continue;
    TW_TRY_WRAP(renameNoReplace(path, *absolute), "move own upload as on the server");
    mapping.FileIdentity = *before;
    mapping.ModifiedNS = modifiedNS(*info);
    return true;
  }
  return false;
}

base::Result<bool> ownDownloadMoved(const Engine& engine, const base::Context& ctx,
                                    localdb::Node& mapping,
                                    const std::vector<std::string>& local_paths,
                                    unmappedEntries& unmapped, downloadNotes& noted,
                                    const localdb::Node* current, std::string* found_at) {
  if (mapping.Kind != kKindFile || mapping.SHA256.empty()) return false;
  for (const std::string& local_path : local_paths) {
    auto absolute = Absolute(engine.Root, local_path);
    TW_TRY(absolute);
    auto entry = examineEntry(*absolute);
    if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local file"));
    if (entry->has_value()) return false;
  }
  auto any = noted.announced(engine, ctx, mapping.ID);
  TW_TRY(any);
  if (!*any) return false;
  auto notes = engine.Store->ExpectedWritesOf(ctx, mapping.ID);
  TW_TRY(notes);
  if (notes->empty()) return false;
  base::Time latest = notes->front().ExpiresAt;
  for (const localdb::ExpectedWriteNote& note : *notes) latest = std::max(latest, note.ExpiresAt);
  const int64_t announced =
      (latest - kExpectedWriteLifetime - kNoteClockSlack).time_since_epoch().count();
  // The content the mapping names, or what the latest note says was written (a download fetches
  // the node's content at that moment, which may be newer than the event's). A note naming
  // content the node's mapping already recorded (that download was mapped), or, for a node new
  // to the mappings, one beside notes of earlier downloads, is no proof of this download: the
  // mapping would record old content as the server's, and the device would keep it for good.
  std::vector<std::pair<int64_t, std::string>> contents = {{mapping.SizeBytes, mapping.SHA256}};
  for (const localdb::ExpectedWriteNote& note : *notes) {
    if (note.ExpiresAt != latest) continue;
    if (current != nullptr ? note.SHA256 == current->SHA256 : notes->size() > 1) continue;
    contents.emplace_back(note.SizeBytes, note.SHA256);
  }
  for (const auto& [size, sha256] : contents) {
    auto found = unmapped.fileWithContent(size, sha256, announced);
    TW_TRY(found);
    if (!found->has_value()) continue;
    std::string at = (*found)->absolute(engine.Root);
    // A node new to the mappings, whose download is still where this engine put it, under a name
    // the server has changed since (a rebuild that failed fetched it there): the user did not
    // move it, so it takes the node's place. Mapped where it is, the scan would send the old
    // name back as the user's rename. (A mapped node's download may sit where the user moved
    // the mapped file: that is the user's place.)
    const std::string key((*found)->key.view());
    const bool where_put = std::any_of(notes->begin(), notes->end(), [&](const auto& note) {
      return note.PathKey == key && note.SHA256 == sha256 && note.SizeBytes == size;
    });
    if (where_put && current == nullptr && !local_paths.empty()) {
      if (sha256 != mapping.SHA256 || size != mapping.SizeBytes) {
        // An earlier version, untouched since this engine fetched it (the server keeps it):
        // it goes, and the node's content is fetched. Taken for the node, the mapping would
        // record old content as the server's.
        auto removed = platform::RemoveFile(at);
        if (!removed && !removed.error().Is(std::errc::no_such_file_or_directory)) {
          return base::Fail(base::Error::Wrap(removed.error(), "remove replaced local file"));
        }
        return false;
      }
      auto place = Absolute(engine.Root, local_paths.front());
      TW_TRY(place);
      auto folder = examineEntry(directoryOf(*place));
      if (!folder || !folder->has_value() || !isDirectory(**folder)) return false;
      if (!renameNoReplace(at, *place)) return false;
      at = *place;
    }
    mapping.SizeBytes = size;
    mapping.SHA256 = sha256;
    mapping.FileIdentity = unmapped.identity(**found);
    mapping.ModifiedNS = (*found)->mtime;
    if (found_at != nullptr) *found_at = at;
    return true;
  }
  return false;
}

base::Result<bool> downloadNotes::announced(const Engine& engine, const base::Context& ctx,
                                            const std::string& node_id) {
  if (!nodes_.has_value()) {
    auto nodes = engine.Store->NodesWithExpectedWrites(ctx);
    TW_TRY(nodes);
    nodes_.emplace(std::move(nodes).value());
  }
  return nodes_->contains(node_id);
}

}  // namespace tarnwell::syncengine
