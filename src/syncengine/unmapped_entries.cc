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
  for (const observedFile& observed : walk_.entries) {
    if (mapped_keys.contains(std::string(observed.key))) continue;
    by_identity_.emplace(walk_.identity(observed), observed);
  }
  walked_ = true;
  return base::Ok();
}

base::Result<std::string> unmappedEntries::movedEntry(const localdb::Node& mapping) {
  if (mapping.FileIdentity.empty()) return std::string();
  TW_TRY(walk());
  auto found = by_identity_.find(mapping.FileIdentity);
  if (found == by_identity_.end() || found->second.kind != mapping.Kind ||
      !sameFileMoved(mapping, found->second)) {
    return std::string();
  }
  std::string path(found->second.path);
  by_identity_.erase(found);
  return path;
}

base::Result<std::optional<observedFile>> unmappedEntries::fileWithContent(int64_t size,
                                                                           std::string_view sha256,
                                                                           int64_t born_after_ns) {
  TW_TRY(walk());
  for (auto it = by_identity_.begin(); it != by_identity_.end(); ++it) {
    const observedFile& observed = it->second;
    if (observed.kind != kKindFile || observed.size != size || observed.birth == 0 ||
        observed.birth < born_after_ns) {
      continue;
    }
    auto digest = stableDigest(observed.absolute(engine_.Root));
    if (!digest || digest->sha256 != sha256) continue;  // changing or unreadable: not it
    std::optional<observedFile> result = it->second;
    by_identity_.erase(it);
    return result;
  }
  return std::optional<observedFile>();
}

}  // namespace tarnwell::syncengine
