/*
 * Holds staged remote nodes as compact records and works out which of them belong in a sync scope,
 * and under which local paths. Read decodes the staged records into Add, which packs each node's
 * texts into an arena and indexes it by identifier. MapScope then walks down from a root, linking
 * each reached record to its parent and rejecting colliding path keys. Path and Mapping follow
 * those links, so their paths are meaningful only after MapScope, and for nodes it mapped.
 * TakeFacts stores local facts that later Mapping calls return.
 */
#include "syncengine/snapshot_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/hex.h"
#include "syncengine/paths.h"
#include "syncengine/snapshot.h"

namespace tarnwell::syncengine {

base::Result<snapshotTable> snapshotTable::Read(localdb::Store& store, const base::Context& ctx) {
  snapshotTable table;
  TW_TRY(store.ForEachStagedNode(ctx, [&](const std::string& record) -> base::Status {
    auto node = decodeStagedNode(record);
    TW_TRY_WRAP(node, "decode snapshot node");
    table.Add(*node);
    return base::Ok();
  }));
  return table;
}

void snapshotTable::Add(const remote::SyncNode& node) {
  record added;
  // This view may be pointed at digest_bytes below, so that vector has to outlive the join of the
  // fields. A 64-character lower-case hex digest shrinks to 32 bytes; other text, such as an empty
  // or upper-case digest, is kept as it is.
  std::string_view kept_digest = node.SHA256;
  std::vector<uint8_t> digest_bytes;
  if (base::IsLowerHexDigest(kept_digest)) {
    digest_bytes = *base::HexDecode(kept_digest);
    kept_digest =
        std::string_view(reinterpret_cast<const char*>(digest_bytes.data()), digest_bytes.size());
    added.binary_digest = true;
  }
  const std::string_view fields[kTexts] = {node.ID, node.Name, node.CurrentVersionID, kept_digest};
  std::string joined;
  added.parent_id = share(node.ParentID);
  added.kind = share(node.Kind);
  for (int field = 0; field < kTexts; ++field) {
    joined += fields[field];
    added.sizes[field] = static_cast<uint32_t>(fields[field].size());
  }
  // The record keeps just a start pointer and four sizes, so the join order must match textField.
  // With ID "a1" and name "docs", the version begins at offset 2 + 4 = 6.
  added.texts = texts_.Add(joined).data();
  added.size_bytes = node.SizeBytes;
  added.lock_version = node.LockVersion;
  added.last_event_sequence = node.LastEventSequence;
  added.active = node.TrashState == "active";

  auto text_of = [this](uint32_t position) { return id(position); };
  const uint32_t existing = by_id_.Find(node.ID, text_of);
  // The replacement takes the old position, so the index entry stays right because the identifier
  // is the same. The whole record is overwritten: parent link, mapped flag, time and file identity
  // return to their defaults.
  if (existing != kNone) {
    records_[existing] = added;
    return;
  }
  // The record goes in before its position is indexed, because text_of reads the identifier back
  // through records_.
  records_.push_back(added);
  by_id_.Add(static_cast<uint32_t>(records_.size() - 1), text_of);
}

// Returns a position in shared_, which records store in place of the text. A thousand files in one
// directory thus refer to one stored parent identifier.
uint32_t snapshotTable::share(std::string_view shared) {
  auto text_of = [this](uint32_t position) { return shared_[position]; };
  const uint32_t found = shared_index_.Find(shared, text_of);
  if (found != kNone) return found;
  shared_.push_back(texts_.Add(shared));
  return shared_index_.Add(static_cast<uint32_t>(shared_.size() - 1), text_of);
}

uint32_t snapshotTable::Find(std::string_view node_id) const {
  return by_id_.Find(node_id, [this](uint32_t position) { return id(position); });
}

std::string_view snapshotTable::text(uint32_t node, textField field) const {
  const record& r = records_[node];
  size_t offset = 0;
  for (int before = 0; before < field; ++before) offset += r.sizes[before];
  return std::string_view(r.texts == nullptr ? "" : r.texts + offset, r.sizes[field]);
}

// Gives the digest in the form the node supplied it, encoding the 32 raw bytes back to hex where
// Add packed them.
std::string snapshotTable::digest(uint32_t node) const {
  const std::string_view kept = text(node, kDigestText);
  return records_[node].binary_digest ? base::HexEncode(kept) : std::string(kept);
}

std::string snapshotTable::Path(uint32_t node) const {
  std::vector<uint32_t> chain;
  // The loop stops at a node without a parent link and does not add its name. The scope's root
  // therefore has an empty path, and so does a node that was not mapped.
  for (uint32_t at = node; records_[at].parent != kNone; at = records_[at].parent) {
    chain.push_back(at);
  }
  std::string path;
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    if (!path.empty()) path += '/';
    path += Name(*at);
  }
  return path;
}

std::string snapshotTable::key(uint32_t node) const { return Key(Path(node)); }

localdb::Node snapshotTable::Mapping(uint32_t node) const {
  const record& r = records_[node];
  localdb::Node mapping;
  mapping.ID = id(node);
  mapping.ParentID = parentID(node);
  mapping.Path = Path(node);
  // Made from the path just built, which saves key() a second climb through the parents.
  mapping.PathKey = Key(mapping.Path);
  mapping.Kind = Kind(node);
  mapping.SizeBytes = r.size_bytes;
  mapping.SHA256 = digest(node);
  mapping.VersionID = text(node, kVersionText);
  mapping.LockVersion = r.lock_version;
  mapping.LastEventSequence = r.last_event_sequence;
  mapping.ModifiedNS = r.modified_ns;
  mapping.FileIdentity = r.identity.view();
  // Content recorded by TakeFacts takes the place of the node's own size and digest; the version
  // and sequence numbers still come from the node.
  if (auto other = other_content_.find(node); other != other_content_.end()) {
    mapping.SizeBytes = other->second.size_bytes;
    mapping.SHA256 = other->second.sha256;
  }
  return mapping;
}

void snapshotTable::TakeFacts(uint32_t node, const localdb::Node& mapping) {
  record& r = records_[node];
  r.modified_ns = mapping.ModifiedNS;
  // Adding to the arena only on a change keeps repeated calls with the same identity from growing
  // it.
  if (r.identity != mapping.FileIdentity) r.identity = texts_.Add(mapping.FileIdentity);
  // Content equal to the node's own needs no entry, and an earlier one must go or Mapping would
  // keep returning it.
  if (mapping.SizeBytes == r.size_bytes && mapping.SHA256 == digest(node)) {
    other_content_.erase(node);
  } else {
    other_content_[node] = content{mapping.SizeBytes, mapping.SHA256};
  }
}

// `root` must be a valid position, not kNone, since the walk indexes records_ with it directly.
// Each call first clears the results of the one before, so a node that has left the scope does not
// stay mapped.
base::Result<std::vector<uint32_t>> snapshotTable::MapScope(uint32_t root) {
  for (record& r : records_) {
    r.mapped = false;
    r.parent = kNone;
  }
  skipped_.clear();
  std::vector<uint32_t> path_sizes(records_.size(), 0);
  std::vector<uint32_t> walked;
  base::Status fault = walkScope(root, path_sizes, walked);
  // A fault found on the way stands only if no collision came before it.
  TW_TRY(checkKeys(walked));
  TW_TRY(fault);
  // Puts a directory before its contents: "a" has size 1 and "a/b" size 3, while the root keeps
  // size 0. Stability preserves walk order between equal sizes.
  std::stable_sort(walked.begin(), walked.end(),
                   [&](uint32_t a, uint32_t b) { return path_sizes[a] < path_sizes[b]; });
  return walked;
}

base::Status snapshotTable::walkScope(uint32_t root, std::vector<uint32_t>& path_sizes,
                                      std::vector<uint32_t>& walked) {
  // Active nodes by parent, then identifier: a fixed order keeps the outcome of collisions the
  // same from one attempt to the next.
  std::vector<std::pair<uint32_t, uint32_t>> children;  // (parent, child)
  for (uint32_t node = 0; node < records_.size(); ++node) {
    // Leaving the root out of the children keeps its parent link at kNone, which is what ends the
    // climb in Path. An inactive node is not listed either, so active nodes beneath it are not
    // reached through it.
    if (node == root || !records_[node].active) continue;
    const uint32_t parent = Find(parentID(node));
    if (parent != kNone) children.emplace_back(parent, node);
  }
  std::sort(children.begin(), children.end(), [this](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : id(a.second) < id(b.second);
  });

  // Used as a stack, which makes the walk depth first; ancestors relies on that order.
  std::vector<uint32_t> pending = {root};
  std::vector<std::pair<uint32_t, std::string>> ancestors;  // the walk's current directories
  while (!pending.empty()) {
    const uint32_t node = pending.back();
    pending.pop_back();
    record& r = records_[node];
    if (r.mapped) return base::Fail("snapshot directory cycle inside selected sync scope");
    r.mapped = true;
    walked.push_back(node);
    if (Kind(node) != kKindDirectory) continue;
    // Siblings are sorted by identifier, not position, yet the plain pair order works here: no
    // child position is below 0, so the search lands on the first pair whose parent is `node` or
    // greater.
    auto first = std::lower_bound(children.begin(), children.end(), std::make_pair(node, 0u));
    if (first == children.end() || first->first != node) continue;
    std::string path;
    // The parent was put in ancestors when its children were queued. Entries above it belong to
    // subtrees already finished, so they can be dropped until it is on top.
    if (node != root) {
      while (ancestors.back().first != r.parent) ancestors.pop_back();
      path = ancestors.back().second;
      if (!path.empty()) path += '/';
      path += Name(node);
    }
    auto last = first;
    while (last != children.end() && last->first == node) ++last;
    // Pushed from last to first so that the lowest identifier is popped first.
    for (auto child = last; child != first;) {
      --child;
      auto child_path = Join(path, Name(child->second));
      if (!child_path) {
        // Not allowed locally: left out with its subtree; the scope goes on without it.
        std::string refused = path.empty() ? std::string() : path + "/";
        refused += Name(child->second);
        skipped_.emplace_back(std::string(id(child->second)), std::move(refused));
        continue;
      }
      records_[child->second].parent = node;
      path_sizes[child->second] = static_cast<uint32_t>(child_path->size());
      pending.push_back(child->second);
    }
    ancestors.emplace_back(node, std::move(path));
  }
  return base::Ok();
}

base::Status snapshotTable::checkKeys(const std::vector<uint32_t>& walked) const {
  // Keys by their hash, then by walk order; only nodes whose hashes meet compare their keys (half
  // a hash is enough for that, in half the memory).
  std::vector<std::pair<uint32_t, uint32_t>> hashes;  // (hash of the key, step of the walk)
  hashes.reserve(walked.size());
  for (uint32_t step = 0; step < walked.size(); ++step) {
    hashes.emplace_back(static_cast<uint32_t>(std::hash<std::string>{}(key(walked[step]))), step);
  }
  // Within one hash the pairs now run by walk step, so the inner loops see earlier nodes before
  // later ones.
  std::sort(hashes.begin(), hashes.end());
  // The walk stopped at the first collision: the one whose later node it reached first.
  uint32_t first_step = kNone, holder = kNone;
  for (size_t begin = 0; begin < hashes.size();) {
    size_t end = begin + 1;
    while (end < hashes.size() && hashes[end].first == hashes[begin].first) ++end;
    for (size_t later = begin + 1; later < end; ++later) {
      const std::string later_key = key(walked[hashes[later].second]);
      for (size_t earlier = begin; earlier < later; ++earlier) {
        if (key(walked[hashes[earlier].second]) != later_key) continue;
        // Keeps the collision with the smallest later step over all groups. If steps 3, 8 and 9
        // share a key, step 8 is recorded with step 3 as holder, and step 9 changes nothing.
        if (hashes[later].second < first_step) {
          first_step = hashes[later].second;
          holder = walked[hashes[earlier].second];
        }
        break;
      }
    }
    begin = end;
  }
  if (first_step == kNone) return base::Ok();
  return base::Fail(fmt::format("Windows path collision between remote nodes {} and {}", id(holder),
                                id(walked[first_step])));
}

}  // namespace tarnwell::syncengine
