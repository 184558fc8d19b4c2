#include "edit_ledger.h"

#include <algorithm>

#include "syncengine/paths.h"

namespace tarnwell::sim {
namespace {

// Whether `key` is `at` or lies below it.
bool within(const std::string& key, const std::string& at) {
  return key == at ||
         (key.size() > at.size() && key.compare(0, at.size(), at) == 0 && key[at.size()] == '/');
}

}  // namespace

void EditLedger::Wrote(int device, const std::string& path, const std::string& digest,
                       const std::string& previous) {
  std::vector<std::string> names = namesOf(device, syncengine::Key(path));
  // New content of a file this device wrote before: the file goes on under every name it had.
  for (const write& earlier : writes_) {
    if (!earlier.last || earlier.device != device || earlier.key != names.front()) continue;
    for (const std::string& known : earlier.known_as) {
      if (std::find(names.begin(), names.end(), known) == names.end()) names.push_back(known);
    }
  }
  auto same_file = [&](const write& earlier) {
    for (const std::string& known : earlier.known_as) {
      for (const std::string& name : names) {
        if (known == name) return true;
      }
    }
    return false;
  };
  bool overlapped = false;
  for (write& earlier : writes_) {
    if (!earlier.last) continue;
    if (earlier.device == device) {
      // Replaced at its place; an older name of a moved entry names another file now.
      if (earlier.key == names.front()) earlier.last = false;
    } else if (same_file(earlier)) {
      if (!previous.empty() && earlier.digest == previous) {
        earlier.last = false;
      } else {
        earlier.contested = true;
        overlapped = true;
      }
    }
  }
  for (const std::string& name : names) overlapped = overlapped || changedByOthers(device, name);
  writes_.push_back({device, names.front(), names, digest, overlapped, true});
}

std::vector<std::string> EditLedger::namesOf(int device, const std::string& key) const {
  std::vector<std::string> names = {key};
  std::string name = key;
  for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
    if (move->device != device || !within(name, move->to)) continue;
    if (move->replacing && name == move->to) continue;
    name = move->from + name.substr(move->to.size());
    names.push_back(name);
  }
  return names;
}

void EditLedger::Changed(int device, const std::string& path, const std::string& moved_to,
                         const std::string& replaced) {
  const std::string key = syncengine::Key(path);
  const std::string to = moved_to.empty() ? "" : syncengine::Key(moved_to);
  // A file moved over another (an editor's save) is, for the engine, new content of the file it
  // replaced: it goes on under that file's earlier names too.
  const std::vector<std::string> inherited =
      replaced.empty() ? std::vector<std::string>() : namesOf(device, to);
  changes_.emplace_back(device, key);
  if (!to.empty()) {
    changes_.emplace_back(device, to);
    moves_.push_back({device, key, to, !replaced.empty()});
  }
  bool overlapped = false;  // the move replaced another actor's write the mover had not seen
  // Other actors' writes first, so that whether the move overlaps one is known before the
  // mover's own writes follow it.
  for (write& entry : writes_) {
    if (entry.device == device) continue;
    // What the move replaced is superseded when the mover had it; otherwise the two overlap.
    if (entry.last && !to.empty() && entry.key == to && !replaced.empty() &&
        entry.digest == replaced) {
      entry.last = false;
      continue;
    }
    // Another actor's write to the replaced file under one of its earlier names: superseded
    // when it is what was replaced, else a concurrent change of the same file.
    bool same_file = false;
    for (const std::string& known : entry.known_as) {
      for (const std::string& name : inherited) same_file = same_file || known == name;
    }
    if (same_file && entry.last) {
      if (entry.digest == replaced) {
        entry.last = false;
      } else {
        entry.contested = true;
        overlapped = true;
      }
      continue;
    }
    // Under any name the other actor may still know it by, or where it moves something.
    for (const std::string& known : entry.known_as) {
      if (within(known, key) || (!to.empty() && within(known, to))) {
        entry.contested = true;
        overlapped = overlapped || (entry.last && known == entry.key);
      }
    }
  }
  for (write& entry : writes_) {
    // Deleted by its writer, with the earlier contents it had replaced there.
    if (entry.device == device && to.empty() && within(entry.key, key)) entry.deleted = true;
    if (entry.device != device) continue;
    // A write another actor replaced after seeing it is still what the writer's file holds until
    // the writer syncs: moved, it goes along and meets what the new place meets.
    if (!entry.last && (to.empty() || !within(entry.key, key))) continue;
    if (!to.empty() && within(entry.key, key)) {
      entry.key = to + entry.key.substr(key.size());
      entry.known_as.push_back(entry.key);
      entry.contested = entry.contested || overlapped || changedByOthers(device, entry.key);
      if (entry.key == to) {
        for (const std::string& name : inherited) {
          entry.known_as.push_back(name);
          entry.contested = entry.contested || changedByOthers(device, name);
        }
      }
    } else if (within(entry.key, key) || (!to.empty() && within(entry.key, to))) {
      entry.last = false;  // deleted, or replaced by the writer itself
      entry.deleted = to.empty();
    }
  }
}

bool EditLedger::changedByOthers(int device, const std::string& key) const {
  for (const auto& [actor, at] : changes_) {
    if (actor != device && within(key, at)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> EditLedger::LastWrites() const {
  std::vector<std::pair<std::string, std::string>> found;
  for (const write& entry : writes_) {
    if (entry.last && !entry.contested) found.emplace_back(entry.key, entry.digest);
  }
  return found;
}

bool EditLedger::Uncontested(const std::string& digest) const {
  for (const write& entry : writes_) {
    if (entry.digest == digest) return !entry.contested && !entry.deleted;
  }
  return false;
}

}  // namespace tarnwell::sim
