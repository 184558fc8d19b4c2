// The local scan: what the walk of the sync root found, and how each difference from the
// mappings becomes queued work (a sync operation or an upload).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "localdb/store.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

inline constexpr char kKindDirectory[] = "directory";
inline constexpr char kKindFile[] = "file";

// Texts kept in large blocks that never move, so that views into them stay valid when the
// arena itself is moved. A scan of a large tree keeps every path here instead of in a string each.
class textArena {
 public:
  std::string_view Add(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

// A text viewed where it is kept, in 12 bytes instead of a string_view's 16: records a scan holds
// by the hundred thousand keep several.
struct __attribute__((packed)) packedText {
  const char* start = nullptr;
  uint32_t length = 0;

  packedText() = default;
  packedText(std::string_view text)  // NOLINT: stands in for a string_view
      : start(text.data()), length(static_cast<uint32_t>(text.size())) {}
  std::string_view view() const { return std::string_view(start, length); }
  operator std::string_view() const { return view(); }  // NOLINT
  bool empty() const { return length == 0; }
  size_t size() const { return length; }
  friend bool operator==(packedText a, packedText b) { return a.view() == b.view(); }
  friend bool operator==(packedText a, std::string_view b) { return a.view() == b; }
};

// kKindDirectory or kKindFile in one byte.
struct walkedKind {
  bool directory = false;

  walkedKind() = default;
  walkedKind(std::string_view kind) : directory(kind == kKindDirectory) {}  // NOLINT
  std::string_view view() const { return directory ? kKindDirectory : kKindFile; }
  operator std::string_view() const { return view(); }  // NOLINT
  friend bool operator==(walkedKind a, std::string_view b) { return a.view() == b; }
};

// One entry found by the walk. Kept small: a walk of a large tree holds one per entry. The texts
// live in the walk's arena.
struct observedFile {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  int64_t birth = 0;  // creation time in nanoseconds where the file system keeps one, else 0
  uint64_t inode = 0;
  packedText path;      // relative sync path, "/" separated
  packedText key;       // path key of `path`
  uint32_t device = 0;  // position in the walk's devices: a tree seldom spans more than one
  walkedKind kind;

  // The absolute path, as the walk of `root` produced it.
  std::string absolute(const std::string& root) const;
};

// What one walk of the sync root gave. Its entries' texts live as long as the walk.
struct localWalk {
  std::vector<observedFile> entries;  // in walk order
  std::string warning;                // the last skip notice met, or empty
  // Path keys of entries skipped silently because of their names: they are still there, so
  // their mappings are not taken for deletions.
  std::unordered_set<std::string> ignored_keys;
  // Absolute paths of entries still under a two-step rename's temporary name.
  std::vector<std::string> rename_leftovers;
  textArena texts;
  std::vector<uint64_t> devices;  // each device the walk met, once

  // The file identity text of one of the entries.
  std::string identity(const observedFile& entry) const;
};

// Walks `root` in lexical order without following links, recording directories and regular
// files and skipping everything the sync leaves alone.
// `expected` is how many entries the walk probably finds (the number of mappings).
base::Result<localWalk> walkLocal(const base::Context& ctx, const std::string& root,
                                  size_t expected);

// One mapping as the scan keeps it: what it compares with the disk. The texts belong to the
// scanMappings that holds it; the rest of a mapping, its identifier and lock version too, is read
// from the store by its path key when a change needs it.
struct scannedMapping {
  static constexpr uint32_t kNoParent = localdb::NodeScanList::kNoParent;
  static constexpr uint32_t kUnlistedParent = localdb::NodeScanList::kUnlistedParent;

  enum class kindCode : uint8_t { file, directory, other };

  int64_t size = 0;
  int64_t mtime = 0;
  packedText path;
  packedText key;
  packedText identity;
  uint32_t parent = kNoParent;  // position of the parent's mapping, or one of the above
  kindCode code = kindCode::other;

  // kKindFile, kKindDirectory, or empty for any other kind (equal to no walked entry's kind).
  std::string_view kind() const {
    return code == kindCode::file ? kKindFile : code == kindCode::directory ? kKindDirectory : "";
  }
};

// Positions of records by a text of theirs, four bytes a slot (open addressing). The first
// record added under a text keeps it.
class textIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // Sizes an empty index for `records` without growing on the way; no effect on one in use.
  void Reserve(size_t records);
  // The position of the record with `text`, or kNone. `text_of(position)` gives a record's text.
  template <typename TextOf>
  uint32_t Find(std::string_view text, const TextOf& text_of) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(text)&mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == 0) return kNone;
      if (text_of(slots_[slot] - 1) == text) return slots_[slot] - 1;
    }
  }
  // Adds the record at `position` unless one with its text is there; returns the kept position.
  template <typename TextOf>
  uint32_t Add(uint32_t position, const TextOf& text_of) {
    if ((count_ + 1) * 2 > slots_.size()) grow(text_of);
    const std::string_view text = text_of(position);
    const size_t mask = slots_.size() - 1;
    for (size_t slot = std::hash<std::string_view>{}(text)&mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == 0) {
        slots_[slot] = position + 1;
        ++count_;
        return position;
      }
      if (text_of(slots_[slot] - 1) == text) return slots_[slot] - 1;
    }
  }

 private:
  template <typename TextOf>
  void grow(const TextOf& text_of) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), 0);
    count_ = 0;
    for (uint32_t entry : old) {
      if (entry != 0) Add(entry - 1, text_of);
    }
  }

  std::vector<uint32_t> slots_;  // position + 1; 0 is free
  size_t count_ = 0;
};

// Every mapping, in path key order, with lookups by path key and by file identity.
class scanMappings {
 public:
  // Reads the mappings from the store.
  static base::Result<scanMappings> Load(localdb::Store& store, const base::Context& ctx);
  // Builds the lookups; again after paths changed.
  void Index();

  const std::vector<scannedMapping>& rows() const { return rows_; }
  std::vector<scannedMapping>& rows() { return rows_; }
  textArena& texts() { return texts_; }
  // The mapping at `key`, or null.
  const scannedMapping* ByKey(std::string_view key) const;
  // The first mapping with the file identity `identity`, or null.
  const scannedMapping* ByIdentity(std::string_view identity) const;
  // Marks the mapping, with the mappings below it, as moved away from its place by a move queued
  // for its node: what the scan finds there is new, and no child of the node.
  void MarkDisplaced(const scannedMapping& mapping);
  bool Displaced(const scannedMapping& mapping) const {
    return !displaced_.empty() && displaced_.contains(&mapping);
  }

 private:
  std::vector<scannedMapping> rows_;
  std::unique_ptr<const std::vector<std::string>> stored_texts_;  // as the store read them
  textArena texts_;                                               // texts changed since
  textIndex by_key_;
  textIndex by_identity_;
  std::unordered_set<const scannedMapping*> displaced_;
};

// The stored mapping behind one the scan keeps: what the scan leaves out, read when a change
// needs it.
base::Result<localdb::Node> storedMapping(const Engine& engine, const base::Context& ctx,
                                          const scannedMapping& mapping);

// The identifier of a mapping the scan keeps, read from the store.
base::Result<std::string> mappedID(const Engine& engine, const base::Context& ctx,
                                   const scannedMapping& mapping);

// Whether an entry found elsewhere with a mapping's file identity is that mapped entry, moved.
bool sameFileMoved(const localdb::Node& mapping, const observedFile& observed);
bool sameFileMoved(const scannedMapping& mapping, const observedFile& observed);

// Whether the walked `directory`, which carries the identity of a mapped directory whose path
// is gone, is that directory moved: it holds a file that was mapped inside the old one and
// passes `mapped_inside` (the moved-file test against that mapping), or both hold nothing and
// it was born no later than the mapped directory (`mapped_birth`, 0 when not recorded).
bool sameDirectoryMoved(const localWalk& walk, const observedFile& directory,
                        bool mapped_had_entries, int64_t mapped_birth,
                        const std::function<bool(const observedFile&)>& mapped_inside);

// The paths with unfinished work, read once per scan instead of asking the store for each entry
// (the transfers' paths have no index, and a first upload queues thousands). What the scan
// queues itself is added as it goes.
class pendingPathIndex {
 public:
  explicit pendingPathIndex(localdb::PendingPaths paths);
  bool Busy(std::string_view relative_path, std::string_view absolute_path) const;
  void AddOperation(std::string relative_path) {
    added_operations_.insert(std::move(relative_path));
  }
  void AddTransfer(std::string absolute_path) { added_transfers_.insert(std::move(absolute_path)); }
  // Whether the node may have a rename or move queued and not sent (one queued by this scan
  // included).
  bool MayHaveQueuedMove(std::string_view node_id) const;
  void AddMove(std::string node_id) { added_moves_.insert(std::move(node_id)); }
  // Whether the mapping at `key` had a rename or move queued when the scan began.
  bool HadQueuedMoveFrom(std::string_view key) const;

 private:
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using textSet = std::unordered_set<std::string, textHash, std::equal_to<>>;

  // The stored paths, sorted: a sorted list costs a fraction of a hash set's memory and building
  // when a large upload leaves tens of thousands queued.
  std::vector<std::string> operations_;
  std::vector<std::string> transfers_;
  std::vector<std::string> moved_nodes_;
  std::vector<std::string> moved_keys_;
  textSet added_operations_;
  textSet added_transfers_;
  textSet added_moves_;
};

// Brings the paths of mappings below a moved directory in line with their parents' paths, in
// the store and in `mappings` (whose lookups are then out of date).
base::Status repairMappedPaths(const Engine& engine, const base::Context& ctx,
                               scanMappings& mappings);

// A mapped file found at its mapped path (`identity` its file identity): refreshes its local
// facts or queues its upload.
base::Status scanMappedFile(const Engine& engine, const base::Context& ctx,
                            const scanMappings& mappings, const scannedMapping& mapping,
                            const observedFile& observed, const std::string& identity);
// A new local directory under a mapped directory: queues its creation.
base::Status queueDirectory(const Engine& engine, const base::Context& ctx,
                            const scanMappings& mappings, const observedFile& observed);
// A mapped entry found at a new path under a mapped directory: queues the move or new name.
base::Status queueMove(const Engine& engine, const base::Context& ctx, const scanMappings& mappings,
                       const scannedMapping& previous, const observedFile& observed);
// New or edited file content: queues its upload. An empty `node_id` means a new file, whose
// parent directory must be mapped.
base::Status queueFile(const Engine& engine, const base::Context& ctx, const scanMappings& mappings,
                       const std::string& node_id, const std::string& base_version_id,
                       const observedFile& observed);

}  // namespace tarnwell::syncengine
