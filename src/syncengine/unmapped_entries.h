// Local entries that no mapping accounts for, from one walk of the sync root made when first
// needed: where the user moved a mapped entry since the last scan, or put a file this device
// wrote before its mapping was saved.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "syncengine/engine.h"
#include "syncengine/scan.h"

namespace tarnwell::syncengine {

class unmappedEntries {
 public:
  // Entries at the paths of the stored mappings are accounted for.
  unmappedEntries(const Engine& engine, const base::Context& ctx) : engine_(engine), ctx_(ctx) {}
  // Entries at any of the keys `mapped_keys` gives are accounted for; asked only when the walk
  // is needed.
  unmappedEntries(const Engine& engine, const base::Context& ctx,
                  std::function<std::unordered_set<std::string>()> mapped_keys)
      : engine_(engine), ctx_(ctx), mapped_keys_of_(std::move(mapped_keys)) {}

  // Where the entry mapped as `mapping` is now: an unmapped entry of its kind with its file
  // identity that passes the scan's test for a moved entry; empty when there is none. Each
  // entry is given out once.
  base::Result<std::string> movedEntry(const localdb::Node& mapping);

  // An unmapped regular file with this size and digest, born at or after `born_after_ns`; a file
  // system that keeps no birth time gives none. Each entry is given out once; the entry's texts
  // live as long as this object.
  base::Result<std::optional<observedFile>> fileWithContent(int64_t size, std::string_view sha256,
                                                            int64_t born_after_ns);
  // The file identity text of an entry given out above.
  std::string identity(const observedFile& entry) const { return walk_.identity(entry); }

 private:
  base::Status walk();
  // The scan's test for a moved directory, against the stored mappings below `mapping`.
  base::Result<bool> directoryMoved(const localdb::Node& mapping, const observedFile& entry);

  const Engine& engine_;
  const base::Context& ctx_;
  std::function<std::unordered_set<std::string>()> mapped_keys_of_;  // empty: the stored ones
  bool walked_ = false;
  localWalk walk_;                                         // holds the texts of the entries below
  std::unordered_map<std::string, uint32_t> by_identity_;  // position in the walk's entries
};

}  // namespace tarnwell::syncengine
