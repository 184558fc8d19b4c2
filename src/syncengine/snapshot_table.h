// The staged snapshot as its installation holds it: one small record per node with the node's
// texts in an arena, and the mappings of the sync scope made from them on demand. Held as full
// records of strings, the nodes and then the mappings of a first sync of 100,000 files took
// about a hundred megabytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "localdb/store.h"
#include "remote/records.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {

class snapshotTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Decodes the store's staged records one at a time.
  static base::Result<snapshotTable> Read(localdb::Store& store, const base::Context& ctx);
  // Adds a decoded node; a node already there under its identifier is replaced.
  void Add(const remote::SyncNode& node);

  // The node with this identifier, or kNone.
  uint32_t Find(std::string_view id) const;
  size_t size() const { return records_.size(); }
  bool Active(uint32_t node) const { return records_[node].active; }
  std::string_view Kind(uint32_t node) const { return shared_[records_[node].kind]; }
  std::string_view Name(uint32_t node) const { return text(node, kNameText); }

  // Maps every active node inside the scope of `root`; returns the mapped nodes, shortest path
  // first (in the order of a walk of the tree, children by identifier, between equal lengths).
  // A node whose name or path is not allowed locally is left out with its subtree (see
  // Skipped). Fails on a cycle and on two nodes with one path key; of several faults, the one
  // such a walk meets first.
  base::Result<std::vector<uint32_t>> MapScope(uint32_t root);
  // The nodes the last MapScope left out, as it met them: identifier and the path refused.
  const std::vector<std::pair<std::string, std::string>>& Skipped() const { return skipped_; }

  // Of a node MapScope mapped:
  bool Mapped(uint32_t node) const { return records_[node].mapped; }
  std::string Path(uint32_t node) const;
  // Its mapping, with the local facts taken so far.
  localdb::Node Mapping(uint32_t node) const;
  // Keeps the size, digest, time and file identity of `mapping` as the node's.
  void TakeFacts(uint32_t node, const localdb::Node& mapping);

 private:
  // The node's own texts, one after another in this order.
  enum textField { kIDText, kNameText, kVersionText, kDigestText };
  static constexpr int kTexts = 4;

  struct record {
    const char* texts = nullptr;
    uint32_t sizes[kTexts] = {};
    // Texts many nodes share, kept once: the parent's identifier and the kind.
    uint32_t parent_id = 0;
    uint32_t kind = 0;
    int64_t size_bytes = 0;
    int64_t lock_version = 0;
    int64_t last_event_sequence = 0;
    int64_t modified_ns = 0;
    packedText identity;
    uint32_t parent = kNone;  // position of the parent's record, once mapped
    bool active = false;
    bool mapped = false;
    bool binary_digest = false;  // a lower-case hex digest kept as its 32 bytes
  };
  // Content a mapping took from elsewhere than its node (an adopted file); rare.
  struct content {
    int64_t size_bytes = 0;
    std::string sha256;
  };

  std::string_view text(uint32_t node, textField field) const;
  std::string_view id(uint32_t node) const { return text(node, kIDText); }
  std::string digest(uint32_t node) const;
  std::string_view parentID(uint32_t node) const { return shared_[records_[node].parent_id]; }
  // The position of `text` among the shared texts, added if new.
  uint32_t share(std::string_view text);
  // The path key of a mapped node.
  std::string key(uint32_t node) const;
  // Walks the tree from `root`, recording each node it reaches in `walked` and the size of its
  // path, up to a fault.
  base::Status walkScope(uint32_t root, std::vector<uint32_t>& path_sizes,
                         std::vector<uint32_t>& walked);
  // The first collision of path keys in walk order.
  base::Status checkKeys(const std::vector<uint32_t>& walked) const;

  std::vector<record> records_;
  textArena texts_;
  textIndex by_id_;
  std::vector<std::string_view> shared_;  // in texts_
  textIndex shared_index_;
  std::unordered_map<uint32_t, content> other_content_;
  std::vector<std::pair<std::string, std::string>> skipped_;
};

}  // namespace tarnwell::syncengine
