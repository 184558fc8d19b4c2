/*
 * Matches mappings and wanted content to local entries that no mapping claims. The first query
 * that needs it walks the sync root and indexes the unclaimed entries by file identity; later
 * queries share that index. A moved entry is looked up by identity and then tested, a directory
 * also against the stored mappings below its old path, while content is searched for by size,
 * birth time and digest. A match leaves the index, so neither query gives it out again.
 */
#include "syncengine/unmapped_entries.h"

#include "localdb/store.h"
#include "syncengine/fingerprint.h"

namespace tarnwell::syncengine {

base::Status unmappedEntries::walk() {
  if (walked_) return base::Ok();
  std::unordered_set<std::string> mapped_keys;
  if (mapped_keys_of_) {
    mapped_keys = mapped_keys_of_();
  } else {
    auto nodes = engine_.Store->Nodes(ctx_);
    TW_TRY(nodes);
    for (const localdb::Node& node : *nodes) mapped_keys.insert(node.PathKey);
  }
  auto found = walkLocal(ctx_, engine_.Root, mapped_keys.size());
  if (!found) return base::Fail(found.error());
  walk_ = std::move(*found);
  for (uint32_t i = 0; i < walk_.entries.size(); ++i) {
    const observedFile& observed = walk_.entries[i];
    if (mapped_keys.contains(std::string(observed.key))) continue;
    // Of two unmapped entries with one identity, emplace keeps the first walked.
    by_identity_.emplace(walk_.identity(observed), i);
  }
  // Set last, so that after a failure the next query walks again.
  walked_ = true;
  return base::Ok();
}

base::Result<std::string> unmappedEntries::movedEntry(const localdb::Node& mapping) {
  if (mapping.FileIdentity.empty()) return std::string();
  TW_TRY(walk());
  auto found = by_identity_.find(mapping.FileIdentity);
  if (found == by_identity_.end()) return std::string();
  const observedFile& entry = walk_.entries[found->second];
  if (entry.kind != mapping.Kind || !sameFileMoved(mapping, entry)) return std::string();
  if (entry.kind == kKindDirectory) {
    auto moved = directoryMoved(mapping, entry);
    TW_TRY(moved);
    if (!*moved) return std::string();
  }
  std::string path(entry.path);
  by_identity_.erase(found);
  return path;
}

base::Result<bool> unmappedEntries::directoryMoved(const localdb::Node& mapping,
                                                   const observedFile& entry) {
  auto nodes = engine_.Store->Nodes(ctx_);
  TW_TRY(nodes);
  // The slash keeps siblings out: for "a/b", "a/b/c" is inside and "a/bc" is not.
  const std::string prefix = mapping.Path + "/";
  std::unordered_map<std::string, const localdb::Node*> inside;  // by file identity
  bool had_entries = false;
  for (const localdb::Node& node : *nodes) {
    if (!node.Path.starts_with(prefix)) continue;
    // Set before the identity test: mappings without an identity count too.
    had_entries = true;
    if (!node.FileIdentity.empty()) inside.emplace(node.FileIdentity, &node);
  }
  auto mapped_inside = [&](const observedFile& child) {
    auto was = inside.find(walk_.identity(child));
    return was != inside.end() && was->second->Kind == child.kind &&
           sameFileMoved(*was->second, child);
  };
  return sameDirectoryMoved(walk_, entry, had_entries, mapping.ModifiedNS, mapped_inside);
}

base::Result<std::optional<observedFile>> unmappedEntries::fileWithContent(int64_t size,
                                                                           std::string_view sha256,
                                                                           int64_t born_after_ns) {
  TW_TRY(walk());
  for (auto it = by_identity_.begin(); it != by_identity_.end(); ++it) {
    const observedFile& observed = walk_.entries[it->second];
    // The cheap tests spare reading most files for a digest. A birth of 0 needs its own test, as
    // it would pass when `born_after_ns` is 0.
    if (observed.kind != kKindFile || observed.size != size || observed.birth == 0 ||
        observed.birth < born_after_ns) {
      continue;
    }
    auto digest = stableDigest(observed.absolute(engine_.Root));
    if (!digest || digest->sha256 != sha256) continue;  // changing or unreadable: not it
    std::optional<observedFile> result = observed;
    // Erasing invalidates `it`, so the loop must end here.
    by_identity_.erase(it);
    return result;
  }
  return std::optional<observedFile>();
}

}  // namespace tarnwell::syncengine
