// The user's writes of one scenario, and whether each met a concurrent change. A write nobody
// contested must end as the live content of its file everywhere; a recovery copy holding such a
// write was made without a conflict. Paths are compared by their path keys, as the engine does.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarnwell::sim {

class EditLedger {
 public:
  // Device `device` wrote content `digest` to the file at `path`, replacing `previous` (empty
  // for a new file). Another actor's write is contested unless it is what was replaced: the
  // writer had it then, so the two did not overlap.
  void Wrote(int device, const std::string& path, const std::string& digest,
             const std::string& previous);
  // A change by `device` (or by the web when `device` is kWeb) at `path`: every write of
  // another actor there or below is contested, and so is every later one (the writer may not
  // have had the change yet). The device's own writes there go with a deletion, or follow a
  // move (`moved_to` not empty).
  // A move onto a file replaces it: `replaced` is the content it had there.
  void Changed(int device, const std::string& path, const std::string& moved_to = "",
               const std::string& replaced = "");

  // Uncontested last writes: path key -> digest, per device.
  std::vector<std::pair<std::string, std::string>> LastWrites() const;
  // Whether `digest` is a write nobody contested and its writer did not delete (the writer's
  // own later writes aside).
  bool Uncontested(const std::string& digest) const;

  static constexpr int kWeb = -1;

 private:
  // Whether an actor other than `device` changed `key` or a directory above it, ever.
  bool changedByOthers(int device, const std::string& key) const;
  // `key` and the keys the same entry had before the device's own moves, newest first.
  std::vector<std::string> namesOf(int device, const std::string& key) const;

  struct write {
    int device;
    std::string key;  // path key of the file
    // Every key the file had: another actor still knows it under an earlier one.
    std::vector<std::string> known_as;
    std::string digest;
    bool contested = false;
    bool last = true;      // no later write of the same device to the same file
    bool deleted = false;  // its writer deleted it: a copy of it kept elsewhere hides nothing
  };
  std::vector<write> writes_;
  std::vector<std::pair<int, std::string>> changes_;  // actor, path key
  struct move {
    int device;
    std::string from, to;  // path keys
    // Onto a file (an editor's save through a temporary file): the engine takes the result for
    // new content of the file it replaced, so the name goes on with that file's history.
    bool replacing = false;
  };
  std::vector<move> moves_;
};

}  // namespace tarnwell::sim
