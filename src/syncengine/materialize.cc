#include "syncengine/materialize.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/timefmt.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/file_identity.h"
#include "platform/writer_fence.h"
#include "remote/api_error.h"
#include "syncengine/fingerprint.h"
#include "syncengine/local_disk.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine {

const base::Error ErrRemoteNodeDisappeared =
    base::Error::New("remote node disappeared during synchronization");

namespace {

base::Status materializeDirectory(const std::string& path, localdb::Node& node) {
  auto entry = examineEntry(path);
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local directory"));
  if (!entry->has_value()) {
    TW_TRY_WRAP(platform::MakeDirectory(path), "create local directory");
  } else if (!isDirectory(**entry)) {
    return base::Fail("remote directory collides with non-directory local path");
  }
  auto identity = fileIdentity(path);
  TW_TRY(identity);
  node.FileIdentity = *identity;
  // Its birth, in the place a file keeps its time: a new directory that was handed this one's
  // identity after it was deleted is born later, and is not this one moved.
  auto made = examineEntry(path);
  node.ModifiedNS = made && made->has_value() ? (*made)->birth_ns.value_or(0) : 0;
  return base::Ok();
}

// What to do with a regular file already sitting where a remote file goes.
enum class Existing { kAdopt, kReplaceUnchanged, kPreserve };

base::Result<Existing> judgeExistingFile(const std::string& path, const FileInfo& st,
                                         const localdb::Node& node, const localdb::Node* current) {
  bool node_size = st.size == node.SizeBytes;
  bool current_size = current != nullptr && st.size == current->SizeBytes;
  if (!node_size && !current_size) return Existing::kPreserve;
  auto file = platform::File::OpenNoFollow(path);
  if (!file) return base::Fail(base::Error::Wrap(file.error(), "inspect existing local content"));
  auto digest = digestFile(*file);
  TW_TRY(digest);
  // A file written to while it was read, or another one that took the name since `st` was
  // taken, cannot count as either version.
  auto after = file->Info();
  if (!after || after->device != st.device || after->index != st.index || after->size != st.size ||
      modifiedNS(*after) != modifiedNS(st)) {
    return Existing::kPreserve;
  }
  if (node_size && *digest == node.SHA256) return Existing::kAdopt;
  if (current_size && *digest == current->SHA256) return Existing::kReplaceUnchanged;
  return Existing::kPreserve;
}

// Whether the node's content on the server is still the one mapped: the same version with the
// same digest. A local file that differs from it then holds an edit of this side alone.
bool serverContentUnchanged(const localdb::Node& node, const localdb::Node* current) {
  return current != nullptr && current->Kind == "file" && !current->VersionID.empty() &&
         current->VersionID == node.VersionID && current->SHA256 == node.SHA256 &&
         current->SizeBytes == node.SizeBytes;
}

// Whether the file at `path`, which differs from the node's content, is an edit made on that
// content by this side alone, though no mapping says the content was here: this engine's own
// download, which a stop kept from being mapped (a note announced exactly that content at this
// place, and the file was born after the note: before any download the place is cleared, so
// nothing older can sit there), or what this device sent from here as the node's content (a new
// file, or a new version whose event comes back after the user edited the file again). A note
// of content no mapping recorded may name newer content than the event applied again: the
// download got what the server had then, and the node takes that content's facts.
base::Result<bool> editOfOwnContent(const Engine& engine, const base::Context& ctx,
                                    const std::string& path, localdb::Node& node,
                                    const localdb::Node* current) {
  auto st = examineEntry(path);
  if (st && st->has_value() && (*st)->birth_ns) {
    const int64_t born = *(*st)->birth_ns;
    auto notes = engine.Store->ExpectedWritesOf(ctx, node.ID);
    TW_TRY(notes);
    base::Time latest{};
    for (const localdb::ExpectedWriteNote& note : *notes) latest = std::max(latest, note.ExpiresAt);
    for (const localdb::ExpectedWriteNote& note : *notes) {
      const bool same_content = note.SHA256 == node.SHA256 && note.SizeBytes == node.SizeBytes;
      // Content no mapping recorded, from the latest download only: an older note names an
      // earlier version, which the node must not take for the server's.
      const bool never_mapped =
          (current == nullptr || current->SHA256 != note.SHA256) && note.ExpiresAt == latest;
      if (note.PathKey == node.PathKey && (same_content || never_mapped) &&
          born >= (note.ExpiresAt - kExpectedWriteLifetime - kNoteClockSlack)
                      .time_since_epoch()
                      .count()) {
        node.SHA256 = note.SHA256;
        node.SizeBytes = note.SizeBytes;
        return true;
      }
    }
  }
  auto sent = engine.Store->HasSentUpload(ctx, path, node.SHA256, base::Now() - kRecentUpload);
  TW_TRY(sent);
  if (*sent) return true;
  // Sent as a new file or a new version under another spelling of the same path (renamed since
  // by letter case or form alone): the node's place here already has the local spelling.
  auto sent_paths = engine.Store->SentNewFileUploads(ctx, node.ParentID, node.SHA256,
                                                     base::Now() - kRecentUpload);
  TW_TRY(sent_paths);
  auto sent_version =
      engine.Store->SentVersionUploads(ctx, node.ID, node.SHA256, base::Now() - kRecentUpload);
  TW_TRY(sent_version);
  sent_paths->insert(sent_paths->end(), sent_version->begin(), sent_version->end());
  for (const std::string& sent_path : *sent_paths) {
    if (sent_path.starts_with(engine.Root + "/") &&
        Key(sent_path.substr(engine.Root.size() + 1)) == node.PathKey) {
      return true;
    }
  }
  return false;
}

// Removes the file at `path`, the node's place, when it still holds `replaced`'s content, for the
// node's download. A file left there (another mapping names it, so the removal leaves it) is kept
// aside, so that the download never meets an occupied place.
base::Status replaceForDownload(const Engine& engine, const base::Context& ctx,
                                const std::string& path, const localdb::Node& node,
                                const localdb::Node& replaced, std::string_view what) {
  TW_TRY_WRAP(removeFileUnlessChanged(engine, ctx, replaced, node.Path), std::string(what));
  if (missingEntry(path)) return base::Ok();
  return quarantine(engine, ctx, node.Path);
}

// An editor's save with a backup renamed another mapped file to `path` and put a new file at that
// mapping's place: the scan takes the new file for that node's next version and the one here for
// a new file, so the identity the mapping still names is no longer its entry's. Forgotten, so
// that the file here can be replaced like any other of this device's own uploads.
base::Status forgetBackupIdentity(const Engine& engine, const base::Context& ctx,
                                  const std::string& path, const localdb::Node& node) {
  auto here = fileIdentity(path);
  if (!here) return base::Ok();
  auto other = engine.Store->NodeByFileIdentity(ctx, *here);
  if (!other) {
    if (other.error().Is(localdb::ErrNotFound)) return base::Ok();
    return base::Fail(other.error());
  }
  if (other->ID == node.ID || other->Kind != "file" || other->Path.empty()) return base::Ok();
  auto place = resolveLocal(engine, other->Path);
  if (!place) return base::Ok();
  auto at_place = examineEntry(*place);
  if (!at_place || !at_place->has_value() || !isRegular(**at_place) ||
      identityOf(**at_place) == *here) {
    return base::Ok();
  }
  localdb::Node forgotten = std::move(*other);
  forgotten.FileIdentity.clear();
  forgotten.ModifiedNS = 0;
  return engine.Store->UpsertNode(ctx, forgotten);
}

// The local path, spelled otherwise than `path` (a case-only rename), of a recent upload of this
// content as a new file or as a version of the node; empty when there is none.
base::Result<std::string> sentUnderAnotherSpelling(const Engine& engine, const base::Context& ctx,
                                                   const std::string& path,
                                                   const std::string& sha256,
                                                   const std::string& node_id) {
  const base::Time since = base::Now() - kRecentUpload;
  auto versions = engine.Store->SentVersionUploads(ctx, node_id, sha256, since);
  TW_TRY(versions);
  auto new_files = engine.Store->SentNewFilesWithContent(ctx, sha256, since);
  TW_TRY(new_files);
  std::vector<std::string> sent = std::move(*versions);
  for (localdb::Transfer& transfer : *new_files) sent.push_back(std::move(transfer.LocalPath));
  const std::string key = Key(path);
  for (std::string& local : sent) {
    if (local != path && Key(local) == key) return std::move(local);
  }
  return std::string();
}

// Clears the way for a download. Returns true when the file there already is the remote one.
base::Result<bool> prepareFileTarget(const Engine& engine, const base::Context& ctx,
                                     const std::string& path, localdb::Node& node,
                                     const localdb::Node* current) {
  auto entry = examineEntry(path);
  // Also where the node moved: an entry set aside beside its new place with the mapped identity
  // is the mapped file, set aside there by the step a stop interrupted.
  if (entry && !entry->has_value() && current != nullptr) {
    auto put_back = putBackSetAside(path, current->FileIdentity);
    TW_TRY(put_back);
    if (*put_back) entry = examineEntry(path);
  }
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local file"));
  if (!entry->has_value()) {
    // This engine's own download, set aside to be replaced and left so by a stop: it goes
    // before the download, which replaces the note naming it.
    if (current == nullptr) {
      auto noted = engine.Store->HasExpectedWriteOf(ctx, node.PathKey, node.ID);
      TW_TRY(noted);
      if (*noted) TW_TRY(dropNotedDownloadLeftovers(engine, ctx, directoryOf(path)));
    }
    return false;
  }
  const FileInfo& st = **entry;
  if (!isRegular(st)) return base::Fail("remote file collides with non-regular local path");
  if (current != nullptr && !current->FileIdentity.empty() && current->SHA256 == node.SHA256 &&
      current->SizeBytes == node.SizeBytes && st.size == current->SizeBytes &&
      modifiedNS(st) == current->ModifiedNS) {
    // Untouched since it was mapped, by the scan's own measure (size, time and identity), and
    // the node's content is the mapped one: taken over without reading it again.
    std::string identity = identityOf(st);
    if (identity == current->FileIdentity) {
      node.ModifiedNS = current->ModifiedNS;
      node.FileIdentity = std::move(identity);
      return true;
    }
  }
  auto verdict = judgeExistingFile(path, st, node, current);
  TW_TRY(verdict);
  switch (*verdict) {
    case Existing::kAdopt:
      if (current != nullptr && !current->FileIdentity.empty() &&
          identityOf(st) != current->FileIdentity) {
        // This engine's download, placed before a stop: the mapped file it replaced may still
        // be set aside beside it. (Only then is the folder read: files restored from a backup
        // all have new identities.)
        auto noted = engine.Store->HasExpectedWriteOf(ctx, node.PathKey, node.ID);
        TW_TRY(noted);
        if (*noted) TW_TRY(dropReplacedLeftover(directoryOf(path), *current));
      }
      // The identity of the file that was read, not of whatever holds the name by now.
      node.ModifiedNS = modifiedNS(st);
      node.FileIdentity = identityOf(st);
      return true;
    case Existing::kReplaceUnchanged:
      // Set aside and compared again before it goes, so that an edit made since the comparison
      // above is kept as a recovery copy instead of being deleted with the old version.
      TW_TRY(replaceForDownload(engine, ctx, path, node, *current, "replace unchanged local file"));
      return false;
    case Existing::kPreserve:
      break;
  }
  // This engine's own download for the node, which a stop kept from being mapped: no local
  // edit, so it goes without a recovery copy. It is fetched again, as it may be older than the
  // server's content as well as newer than the event's.
  auto digest = stableDigest(path);
  if (digest) {
    // The note stays until the file is gone: a stop after it was set aside must still find it
    // announced as this engine's own.
    auto own =
        engine.Store->HasExpectedWriteOf(ctx, node.PathKey, node.ID, digest->size, digest->sha256);
    TW_TRY(own);
    if (*own) {
      localdb::Node written = node;
      written.SizeBytes = digest->size;
      written.SHA256 = digest->sha256;
      TW_TRY(replaceForDownload(engine, ctx, path, node, written, "replace own earlier download"));
      return false;
    }
  }
  if (serverContentUnchanged(node, current)) {
    // Only this side changed: the user's edit stays where it is, and the mapping keeps the
    // facts it had, so the scan meets the edit and uploads it. Setting it aside for a copy of
    // the content it replaced would undo it.
    node.ModifiedNS = current->ModifiedNS;
    node.FileIdentity = current->FileIdentity;
    return true;
  }
  if (digest) {
    // What this device uploaded from here, untouched since: the server keeps it as a version,
    // and the node's newer content was made on top of it. Nothing to keep a copy of.
    auto sent = uploadedFromHere(engine, ctx, path, digest->sha256, node.ID);
    TW_TRY(sent);
    if (!*sent) {
      // Sent from this place under another spelling, renamed by letter case since.
      auto spelled = sentUnderAnotherSpelling(engine, ctx, path, digest->sha256, node.ID);
      TW_TRY(spelled);
      if (!spelled->empty()) {
        sent = uploadedFromHere(engine, ctx, *spelled, digest->sha256, node.ID);
        TW_TRY(sent);
      }
    }
    if (*sent) {
      TW_TRY(forgetBackupIdentity(engine, ctx, path, node));
      localdb::Node uploaded = node;
      uploaded.SizeBytes = digest->size;
      uploaded.SHA256 = digest->sha256;
      TW_TRY(replaceForDownload(engine, ctx, path, node, uploaded, "replace own earlier upload"));
      return false;
    }
  }
  auto own_edited = editOfOwnContent(engine, ctx, path, node, current);
  TW_TRY(own_edited);
  if (*own_edited) {
    // The mapping names no local facts, so the scan meets the edit and sends it on top.
    node.ModifiedNS = 0;
    node.FileIdentity.clear();
    return true;
  }
  TW_TRY(quarantine(engine, ctx, node.Path));
  return false;
}

base::Status downloadFile(const Engine& engine, const base::Context& ctx, const std::string& path,
                          localdb::Node& node, bool noted) {
  auto expires = base::Now() + kExpectedWriteLifetime;
  if (!noted) {
    TW_TRY(engine.Store->ExpectedWrite(ctx, node.PathKey, node.ID, node.SizeBytes, node.SHA256,
                                       expires));
  }
  // Newer content than the event names is noted before it is in place: a stop right after the
  // placing must still find the file announced as this engine's own.
  auto note_newer = [&](int64_t size, const std::string& sha256) {
    if (sha256 == node.SHA256 && size == node.SizeBytes) return base::Ok();
    return engine.Store->ExpectedWrite(ctx, node.PathKey, node.ID, size, sha256, expires);
  };
  auto downloaded = engine.Server->Download(ctx, node.ID, path, note_newer);
  if (!downloaded) {
    const base::Error& err = downloaded.error();
    const remote::APIError* api = remote::FindAPIError(err);
    if (api == nullptr || api->Status != 404 || api->Code != "NOT_FOUND") {
      return base::Fail(base::Error::Wrap(err, "download changed file"));
    }
    auto cleared = engine.Store->ClearExpectedWrite(ctx, node.PathKey, node.ID);
    if (!cleared) {
      return base::Fail(base::Error::Wrap(base::Error::Join({err, cleared.error()}),
                                          "clear expected write after missing download"));
    }
    return base::Fail(base::Error::WrapText(base::Error::Join({ErrRemoteNodeDisappeared, err}),
                                            ErrRemoteNodeDisappeared.Text() + ": " + err.Text()));
  }
  auto st = platform::LinkInfo(path);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), "stat downloaded file"));
  auto identity = fileIdentity(path);
  TW_TRY(identity);
  if (*downloaded != node.SHA256) {
    // The server had newer content than the event names: the mapping describes what is on disk
    // (as the note already does), so that neither a later event nor the scan takes it for a
    // local edit.
    node.SizeBytes = st->size;
    node.SHA256 = *downloaded;
  }
  node.ModifiedNS = modifiedNS(*st);
  node.FileIdentity = *identity;
  return base::Ok();
}

}  // namespace

// Whether this device's upload of this content from `path` reached the server: done, or
// unfinished here while the server completed its session into node `node_id` (the answer was
// lost). Asking the server is the only way to tell the latter from an upload still under way.
base::Result<bool> uploadedFromHere(const Engine& engine, const base::Context& ctx,
                                    const std::string& path, const std::string& sha256,
                                    const std::string& node_id) {
  auto done = engine.Store->HasCompletedUpload(ctx, path, sha256, base::Now() - kRecentUpload);
  TW_TRY(done);
  if (*done) return true;
  auto session = engine.Store->UnfinishedUploadSession(ctx, path, sha256);
  TW_TRY(session);
  if (session->empty()) return false;
  auto known = engine.Server->GetUpload(ctx, *session);
  TW_TRY(ctx.Err());
  if (!known) {
    // A session the server does not know proves nothing: the content is kept as for any
    // conflict. Without an answer at all (the server or the network failing) the question
    // waits for a later attempt rather than ending in a copy of what may be this upload.
    const remote::APIError* api = remote::FindAPIError(known.error());
    if (api != nullptr && (api->Status == 404 || api->Status == 410)) return false;
    return base::Fail(base::Error::Wrap(known.error(), "read unfinished upload session"));
  }
  return known->Status == "completed" && known->CompletedNodeID == node_id;
}

base::Result<std::string> resolveLocal(const Engine& engine, std::string_view relative_path) {
  auto path = Absolute(engine.Root, relative_path);
  TW_TRY(path);
  TW_TRY(SafeParents(engine.Root, relative_path));
  return *path;
}

namespace {

// Everything of materialize up to the download, at the resolved `path`: true when the content
// still has to be fetched.
base::Result<bool> prepareAt(const Engine& engine, const base::Context& ctx,
                             const std::string& path, localdb::Node& node,
                             const localdb::Node* current) {
  if (node.Kind == "directory") {
    TW_TRY(materializeDirectory(path, node));
    return false;
  }
  if (node.Kind != "file") return base::Fail("unsupported remote node kind");
  auto adopted = prepareFileTarget(engine, ctx, path, node, current);
  TW_TRY(adopted);
  return !*adopted;
}

}  // namespace

base::Result<bool> prepareMaterialize(const Engine& engine, const base::Context& ctx,
                                      localdb::Node& node, const localdb::Node* current) {
  auto path = resolveLocal(engine, node.Path);
  TW_TRY(path);
  return prepareAt(engine, ctx, *path, node, current);
}

base::Status fetchContent(const Engine& engine, const base::Context& ctx, localdb::Node& node,
                          bool noted) {
  auto path = resolveLocal(engine, node.Path);
  TW_TRY(path);
  return downloadFile(engine, ctx, *path, node, noted);
}

base::Status materialize(const Engine& engine, const base::Context& ctx, localdb::Node& node,
                         const localdb::Node* current) {
  auto path = resolveLocal(engine, node.Path);
  TW_TRY(path);
  auto needed = prepareAt(engine, ctx, *path, node, current);
  TW_TRY(needed);
  if (!*needed) return base::Ok();
  return downloadFile(engine, ctx, *path, node, false);
}

void takeWrittenFacts(localdb::Node& mapping, const localdb::Node& written) {
  mapping.SizeBytes = written.SizeBytes;
  mapping.SHA256 = written.SHA256;
  mapping.ModifiedNS = written.ModifiedNS;
  mapping.FileIdentity = written.FileIdentity;
}

base::Status materializeOverMoved(const Engine& engine, const base::Context& ctx,
                                  localdb::Node& node, const localdb::Node& current) {
  auto path = resolveLocal(engine, node.Path);
  TW_TRY(path);
  auto entry = examineEntry(*path);
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local file"));
  if (!entry->has_value() || !isRegular(**entry)) {
    return materialize(engine, ctx, node, &current);
  }
  auto verdict = judgeExistingFile(*path, **entry, node, &current);
  TW_TRY(verdict);
  if (*verdict != Existing::kReplaceUnchanged) return materialize(engine, ctx, node, &current);
  // Noted before the file is set aside: a stop in between must still find where it was moved.
  TW_TRY(engine.Store->ExpectedWrite(ctx, node.PathKey, node.ID, node.SizeBytes, node.SHA256,
                                     base::Now() + kExpectedWriteLifetime));
  // Set aside, then compared again, so that an edit made meanwhile is kept; no program may be
  // writing to it, nor start to unseen, until then.
  bool unchanged = false;
  const std::string aside = directoryOf(*path) + "/" + kRenamePrefix + base::NewUUID();
  {
    auto fence = platform::WriterFence::Hold(*path);
    if (!fence)
      return base::Fail(base::Error::Wrap(fence.error(), "set aside unchanged local file"));
    TW_TRY_WRAP(renameNoReplace(*path, aside), "set aside unchanged local file");
    auto moved = examineEntry(aside);
    if (!moved) return base::Fail(base::Error::Wrap(moved.error(), "stat local file set aside"));
    if (moved->has_value()) {
      auto again = judgeExistingFile(aside, **moved, node, &current);
      TW_TRY(again);
      unchanged = *again != Existing::kPreserve && !fence->WriterWaiting();
    }
  }
  if (!unchanged) {
    auto recovery = moveToRecoveryName(aside, "preserve local file before remote change");
    TW_TRY(recovery);
    TW_TRY(warnKept(engine, ctx, *recovery));
    return downloadFile(engine, ctx, *path, node, true);
  }
  auto downloaded = downloadFile(engine, ctx, *path, node, true);
  if (!downloaded) {
    // Back in its place, so the next attempt finds the file where the user put it. Should that
    // fail, the scan restores the entry left under the temporary name.
    (void)renameNoReplace(aside, *path);
    return downloaded;
  }
  return removeReplacedFile(aside);
}

base::Status quarantine(const Engine& engine, const base::Context& ctx,
                        std::string_view relative_path) {
  // The sync root itself is never renamed away: that would write beside it.
  if (relative_path.empty()) return base::Fail("invalid relative sync path");
  auto path = resolveLocal(engine, relative_path);
  TW_TRY(path);
  auto entry = examineEntry(*path);
  if (!entry) return base::Fail(base::Error::Wrap(entry.error(), "stat local recovery candidate"));
  if (!entry->has_value()) return base::Ok();
  auto recovery = moveToRecoveryName(*path, "preserve local file before remote change");
  TW_TRY(recovery);
  if (isDirectory(**entry)) TW_TRY(keepRenameLeftoversInside(engine, ctx, *recovery));
  return warnKept(engine, ctx, *recovery);
}

base::Result<std::string> moveToRecoveryName(const std::string& absolute_path,
                                             std::string_view what) {
  std::string recovery = directoryOf(absolute_path) + "/" + kRecoveryPrefix + base::NewUUID();
  TW_TRY_WRAP(renameNoReplace(absolute_path, recovery), std::string(what));
  return recovery;
}

base::Status warnKept(const Engine& engine, const base::Context& ctx,
                      const std::string& recovery_path) {
  return engine.Store->SetSetting(ctx, "sync_warning", "本地内容已保留在 " + recovery_path);
}

}  // namespace tarnwell::syncengine
