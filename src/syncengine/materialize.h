// Where remote decisions become local effects: writing a node into the sync root, moving a
// local entry after a remote move, removing the local copy of a node that left the scope, and
// moving aside local content that differs from what was last mapped. Every disk action first
// resolves the path inside the sync root and checks that its ancestors are real directories.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localdb/records.h"
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

class unmappedEntries;

// The server no longer has the node whose content was being fetched.
extern const base::Error ErrRemoteNodeDisappeared;

// Writes `node` at its path: creates a directory, adopts a file that already holds the remote
// content, or downloads it after deleting the unchanged previous version (`current`) or moving
// aside anything else. Fills in ModifiedNS and FileIdentity of `node`.
base::Status materialize(const Engine& engine, const base::Context& ctx, localdb::Node& node,
                         const localdb::Node* current);

// materialize in two halves, so that the notes of several downloads can be recorded in one
// commit between them. The first does everything up to the download and tells whether one is
// needed; the second records the note (unless `noted`: the caller recorded the same note with
// ExpectedWrites, for the path `node` names) and fetches the content.
base::Result<bool> prepareMaterialize(const Engine& engine, const base::Context& ctx,
                                      localdb::Node& node, const localdb::Node* current);
base::Status fetchContent(const Engine& engine, const base::Context& ctx, localdb::Node& node,
                          bool noted);

// Copies the content and local facts of an entry as written (size, digest, time, identity) into
// its mapping.
void takeWrittenFacts(localdb::Node& mapping, const localdb::Node& written);

// materialize for a file the user moved to `node.Path` since it was mapped as `current`: there
// the unchanged old content stays until the new content is in place, and comes back if the
// download fails (a later attempt must find the file where the user put it).
base::Status materializeOverMoved(const Engine& engine, const base::Context& ctx,
                                  localdb::Node& node, const localdb::Node& current);

// Moves the mappings below the directory mapped as `current` to below the path of `next`.
base::Status moveSubtreeMappings(const Engine& engine, const base::Context& ctx,
                                 const localdb::Node& current, const localdb::Node& next);

// Moves the local entry of `current` to the path of `next`; a missing source is no error.
// When a directory moves, the mappings below it follow; `next` itself is the caller's to write.
base::Status moveLocal(const Engine& engine, const base::Context& ctx, const localdb::Node& current,
                       const localdb::Node& next);
// The same, with the entry found on disk at `source` and moved to `destination` (relative
// paths), which differ from the mapped paths when an ancestor directory was moved locally.
base::Status moveLocal(const Engine& engine, const base::Context& ctx, const localdb::Node& current,
                       const localdb::Node& next, const std::string& source,
                       const std::string& destination);

// Removes (or preserves, when changed) the local entry of a mapping and deletes the mapping
// with everything below it. No mapping: nothing to do.
base::Status removeNode(const Engine& engine, const base::Context& ctx, std::string_view node_id);

// Whether the local entry differs from its mapping (for a directory: from the mappings of
// everything inside it). A missing entry is unchanged.
base::Result<bool> localNodeChanged(const Engine& engine, const base::Context& ctx,
                                    const localdb::Node& mapping);

// The same for the entry found on disk at `local_path` (see placeLocal).
base::Result<bool> localNodeChanged(const Engine& engine, const base::Context& ctx,
                                    const localdb::Node& mapping, const std::string& local_path);

// Where the entry of a mapped path is on disk now: an entry spelled differently only in letter
// case or Unicode form is that entry (as on Windows, also where the file system tells such
// names apart); a mapped ancestor directory missing at its mapped path is looked for by its
// file identity (the user moved it, and the scan has not yet told the server). With
// `create_missing`, ancestors found nowhere are made again, so that content the server sent for
// them is kept. The entry itself is not looked for by identity.
base::Result<std::string> placeLocal(const Engine& engine, const base::Context& ctx,
                                     const std::string& mapped_path, bool create_missing);

// Whether the entry whose file identity is `identity` is no longer at the absolute path: nothing
// is there, or an entry with another identity is.
base::Result<bool> leftItsPlace(const std::string& absolute, const std::string& identity);

// The name of an entry of `directory` (absolute) that differs from `name` only in letter case or
// Unicode form: the same entry on a file system that compares names like Windows does. Empty if
// none.
std::string sameKeySibling(const std::string& directory, const std::string& name);

// Where the user moved the mapped entry within the sync root since the last scan, if so: it is
// not at `local_path`, its mapped place on disk (see placeLocal; another entry may be there),
// and an unmapped entry of its kind elsewhere has its file identity.
base::Result<std::optional<std::string>> movedAwayLocally(const Engine& engine,
                                                          const base::Context& ctx,
                                                          const localdb::Node& mapping,
                                                          const std::string& local_path);

// Whether `next` brings a new version of the file mapped as `current` that this device sent
// from the file's place on disk, `local_path`, which the user has left since. Nothing is to be
// written then, neither there nor on an entry carrying the mapping's older identity (a backup an
// editor renamed the file to before the save that was sent). When the user moved the file
// elsewhere (an unmapped file of exactly the content sent), `next` takes its local facts, so
// that the scan sends the move; when it was deleted, `next` keeps none, so that the scan
// reports the deletion.
base::Result<bool> ownVersionGoneSince(const Engine& engine, const base::Context& ctx,
                                       const localdb::Node& current, localdb::Node& next,
                                       const std::string& local_path);

// Whether a remote file new to the mappings is this device's own recent upload whose file is no
// longer at `local_path`: the user moved or deleted it before the server's word came back, so
// fetching it would bring back what the user took away or leave two copies. Either an upload of
// this content from that place was sent, or a new file with this content was uploaded into the
// node's directory from a place that is now empty (the server renamed it meanwhile) and an
// unmapped file elsewhere holds exactly that content; then the mapping takes that file's
// identity and time, so that the scan sends the user's move instead of the node being fetched
// again beside it.
base::Result<bool> ownUploadMovedOrGone(const Engine& engine, const base::Context& ctx,
                                        localdb::Node& mapping, const std::string& local_path,
                                        unmappedEntries& unmapped);

// Whether a remote file new to the mappings is this device's own upload of a new file that the
// server renamed before the word came back: nothing is at `local_path`, the file sent is still
// where it was sent from in the same folder, unmapped, with the node's content, and the upload
// reached the server (done here, or completed into this node by the server's word). The file then
// takes the node's name and the mapping its identity and time, instead of the node being fetched
// beside it and the file being sent again as another new one.
base::Result<bool> ownUploadRenamed(const Engine& engine, const base::Context& ctx,
                                    localdb::Node& mapping, const std::string& local_path,
                                    unmappedEntries& unmapped);

// Whether a remote file new to the mappings is this device's own upload of a new file that the
// server moved (into another folder, or renamed) before the word came back: nothing is at
// `local_path`, whose folder exists, and a file sent from elsewhere, unmapped and still holding
// the node's content, is the one whose session the server completed into exactly this node. The
// file moves to the node's place and the mapping takes its identity and time, instead of the
// node being fetched beside it and the file being sent again as another new one.
base::Result<bool> ownUploadMovedElsewhere(const Engine& engine, const base::Context& ctx,
                                           localdb::Node& mapping, const std::string& local_path);

// Whether this device's upload of this content from `path` reached the server: done, or
// unfinished here while the server completed its session into node `node_id` (the answer was
// lost).
base::Result<bool> uploadedFromHere(const Engine& engine, const base::Context& ctx,
                                    const std::string& path, const std::string& sha256,
                                    const std::string& node_id);

// This device's own download of the file `mapping` describes, which the user moved elsewhere
// before its mapping was saved (a failed cycle or a stop came between the two): nothing is at
// any of `local_paths`, a download for this node was announced, and an unmapped file born since
// then holds exactly the mapping's content or the content a note of the node names. The mapping
// takes that file's content, identity and time, so that the scan reports the move instead of the
// file being fetched a second time.
// `unmapped` says which entries no mapping accounts for; `notes` which nodes have notes;
// `current` is the node's mapping before, if any; `found_at` receives the file's absolute path.
class downloadNotes;
base::Result<bool> ownDownloadMoved(const Engine& engine, const base::Context& ctx,
                                    localdb::Node& mapping,
                                    const std::vector<std::string>& local_paths,
                                    unmappedEntries& unmapped, downloadNotes& notes,
                                    const localdb::Node* current, std::string* found_at = nullptr);

// Which nodes had a write announced, read once when first asked: asking the store node by node
// would read every note for every file a first sync places. Notes recorded after the first
// question are not seen; they belong to downloads of this pass, whose mappings are saved.
class downloadNotes {
 public:
  base::Result<bool> announced(const Engine& engine, const base::Context& ctx,
                               const std::string& node_id);

 private:
  std::optional<std::unordered_set<std::string>> nodes_;
};

// How long a note of an expected write stays valid.
inline constexpr auto kExpectedWriteLifetime = std::chrono::hours(24);
// Slack when a file's time is compared with a note's: file times come from a coarser clock
// than the note's, and clocks get stepped.
inline constexpr auto kNoteClockSlack = std::chrono::minutes(1);
// How long a completed upload's row still tells that this device sent the content: an
// upload's event normally comes back within its own cycle; an hour covers failed cycles.
inline constexpr auto kRecentUpload = std::chrono::hours(1);

// What becomes of a file found changed where an unchanged one was to be removed: a recovery
// copy (the content the server sent in its place conflicts with it), or the file left where it
// was (nothing is written in its place, and the scan sends it on).
enum class IfChanged { kKeepAside, kPutBack };

// Removes the file at `local_path` when it is still the content of `mapping`; otherwise keeps
// it as `if_changed` says, a recovery copy with the warning naming it by default. A missing
// file is no error.
base::Status removeFileUnlessChanged(const Engine& engine, const base::Context& ctx,
                                     const localdb::Node& mapping, const std::string& local_path,
                                     IfChanged if_changed = IfChanged::kKeepAside);

// Removes the local entry of an unchanged mapping; a missing entry is no error.
base::Status removeLocalPath(const Engine& engine, const localdb::Node& mapping);

// Entries found under a two-step rename's temporary name (the process stopped between its
// steps) go back to where their mapping places them when that place is free, else to a recovery
// name the user is told about: never left hidden under the temporary name. One that holds
// exactly what a note announces as this engine's download beside it goes.
// `mapped_path` gives the path of the first placed mapping with a file identity, or nullopt.
base::Status restoreRenameLeftovers(
    const Engine& engine, const base::Context& ctx,
    const std::function<std::optional<std::string>(std::string_view identity)>& mapped_path,
    const std::vector<std::string>& leftovers);

// The entry of a two-step rename's temporary name in `directory` with this file identity, or
// empty.
base::Result<std::string> renameLeftover(const std::string& directory, const std::string& identity);

// Puts back at `path`, where the caller found nothing, the entry with `identity` that a stop left
// under a temporary name beside it while it was set aside (to be compared, replaced or removed),
// so that the repeated step finds it where the user left it. True when it was put back.
base::Result<bool> putBackSetAside(const std::string& path, const std::string& identity);

// Removes a file this engine replaced; one already gone is no error.
base::Status removeReplacedFile(const std::string& path);

// Removes `leftover` when it still holds, byte for byte, the content `mapping` records: set
// aside to be replaced, and left by a stop after its replacement was placed. The server keeps
// that content as the node's version. True when it went.
base::Result<bool> removeIfMappedContent(const std::string& leftover, const localdb::Node& mapping);

// The entry a stop left under a temporary name in `directory` with `mapping`'s file identity, set
// aside to be replaced, once its replacement is in place: removed when it still holds the content
// the mapping records (the server keeps it as the node's version), else left for the scan to keep
// under a recovery name.
base::Status dropReplacedLeftover(const std::string& directory, const localdb::Node& mapping);

// Entries a stop left under a temporary name in `directory` that hold exactly the content a note
// announces as this engine's download beside them: removed, as the server keeps that content.
base::Status dropNotedDownloadLeftovers(const Engine& engine, const base::Context& ctx,
                                        const std::string& directory);

// Entries under a two-step rename's temporary name inside a directory kept as a recovery copy
// (the scan never looks inside one) take recovery names, so none stays hidden there.
base::Status keepRenameLeftoversInside(const Engine& engine, const base::Context& ctx,
                                       const std::string& kept_directory);

// Renames the entry at `relative_path` to a recovery name in its own directory and tells the
// user where it is. A missing entry is no error.
base::Status quarantine(const Engine& engine, const base::Context& ctx,
                        std::string_view relative_path);

// Renames the entry to a new recovery name in its own directory and returns that path; a
// failure is wrapped with `what`.
base::Result<std::string> moveToRecoveryName(const std::string& absolute_path,
                                             std::string_view what);

// Tells the user where local content was kept.
base::Status warnKept(const Engine& engine, const base::Context& ctx,
                      const std::string& recovery_path);

// The absolute path of `relative_path` after checking that every ancestor below the sync root
// is a real directory; the errors of both checks are returned unchanged.
base::Result<std::string> resolveLocal(const Engine& engine, std::string_view relative_path);

// Prefixes of the names the engine gives local entries.
inline constexpr char kRecoveryPrefix[] = ".tarnwell-recovery-";
inline constexpr char kRenamePrefix[] = ".tarnwell-rename-";

}  // namespace tarnwell::syncengine
