// Sync uploads: runs the queued upload transfers through the server's resumable upload, keeps
// each transfer's row current while it runs, and settles its outcome. No mapping is written
// here; the server's events for the new content bring the mappings.
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "localdb/store.h"
#include "remote/api_error.h"
#include "remote/client.h"
#include "syncengine/engine.h"
#include "syncengine/fingerprint.h"
#include "syncengine/local_disk.h"
#include "syncengine/materialize.h"
#include "syncengine/paths.h"

namespace tarnwell::syncengine {
namespace {

constexpr char kUpload[] = "upload";
constexpr char kRunning[] = "running";
constexpr char kDone[] = "done";
constexpr char kAttention[] = "attention";

// A completed new file whose server name cannot be given to the file here: that upload waits
// (still running, the file under its name) while the others go on.
const base::Error ErrServerNameRefused = base::Error::New("server-assigned upload name refused");

// The server's name for the file is taken here by another file.
base::Error nameTaken(const std::string& name) {
  const base::Error err = base::Error::New(
      fmt::format("server-assigned upload name collides with local file {}", name));
  return base::Error::WrapText(base::Error::Join({ErrServerNameRefused, err}), err.Text());
}

// The node was renamed on the server since (by another device) and its event already brought
// it here under the new name: the file sent is then a second copy of it. It goes if it still
// holds exactly what was sent (set aside and compared first); an edit made since stays where the
// user made it, for the scan to send.
base::Result<bool> sentFileAlreadyPlaced(const Engine& engine, const base::Context& ctx,
                                         const localdb::Transfer& transfer,
                                         const std::string& node_id, const std::string& target) {
  if (transfer.ExpectedSHA256.empty() || !transfer.LocalPath.starts_with(engine.Root + "/")) {
    return false;
  }
  auto mapped = engine.Store->NodeByID(ctx, node_id);
  if (!mapped) {
    if (mapped.error().Is(localdb::ErrNotFound)) return false;
    return base::Fail(mapped.error());
  }
  auto placed = Absolute(engine.Root, mapped->Path);
  TW_TRY(placed);
  if (mapped->Path.empty() || *placed != target) return false;
  localdb::Node sent = *mapped;
  sent.SizeBytes = transfer.SizeBytes;
  sent.SHA256 = transfer.ExpectedSHA256;
  TW_TRY(removeFileUnlessChanged(
      engine, ctx, sent, transfer.LocalPath.substr(engine.Root.size() + 1), IfChanged::kPutBack));
  return true;
}

// A new file that the server stored under another name takes that name locally, so that the
// mapping its event brings fits the file on disk.
base::Status applyServerName(const Engine& engine, const base::Context& ctx,
                             const localdb::Transfer& transfer,
                             const remote::UploadSession& session) {
  auto node = engine.Server->GetNode(ctx, session.CompletedNodeID);
  if (!node) return base::Fail(base::Error::Wrap(node.error(), "read completed upload name"));
  if (auto valid = ValidName(node->Name); !valid) {
    return base::Fail(
        base::Error::Wrap(valid.error(), "server assigned a Windows-incompatible upload name"));
  }
  if (node->Name == lastName(transfer.LocalPath)) return base::Ok();
  // Moved into another folder since: that name is not this folder's, and the node's event moves
  // the file to its place.
  if (!node->ParentID.empty() && node->ParentID != transfer.RemoteNodeID) return base::Ok();
  // Gone since it was sent: no name to apply; the scan meets whatever the user made of it.
  if (missingEntry(transfer.LocalPath)) return base::Ok();
  // Another file under the sent name by now (the user put one there): the name is not its own.
  auto here = stableDigest(transfer.LocalPath);
  if (!here || here->size != transfer.SizeBytes || here->sha256 != transfer.ExpectedSHA256) {
    return base::Ok();
  }
  const std::string target = directoryOf(transfer.LocalPath) + "/" + node->Name;
  auto st = examineEntry(target);
  if (!st) return base::Fail(base::Error::Wrap(st.error(), "inspect server-assigned upload path"));
  if (st->has_value()) {
    auto settled = sentFileAlreadyPlaced(engine, ctx, transfer, session.CompletedNodeID, target);
    TW_TRY(settled);
    if (*settled) return base::Ok();
    return base::Fail(nameTaken(node->Name));
  }
  auto renamed = renameNoReplace(transfer.LocalPath, target);
  // Gone since it was sent: the scan meets whatever the user made of it.
  if (!renamed && renamed.error().Is(std::errc::no_such_file_or_directory)) return base::Ok();
  if (!renamed) {
    if (renamed.error().Is(std::errc::file_exists)) {  // appeared since it was examined
      return base::Fail(nameTaken(node->Name));
    }
    return base::Fail(base::Error::Wrap(renamed.error(), "apply server upload name"));
  }
  return base::Ok();
}

// Whether the server refused the upload itself (a full quota, a file too large, a parent that
// is gone) rather than the moment or the session. Such a refusal forgets its session, which marks
// the transfer for the user's retry.
bool refusedForGood(const remote::APIError* api) {
  if (api == nullptr || api->Retryable) return false;
  return api->Status != 401 && api->Status != 403 && api->Status != 408 && api->Status != 429;
}

// Settles an upload that the server refused or that could not run. Succeeds when the next
// transfer may run.
base::Status settleFailure(const Engine& engine, const base::Context& ctx,
                           const localdb::Transfer& transfer, const base::Error& failure) {
  if (failure.Is(std::errc::no_such_file_or_directory) || failure.Is(remote::ErrSourceChanged)) {
    // The local file is gone or changed since it was queued: a later scan queues what is there.
    auto discarded = engine.Store->DiscardTransfer(ctx, transfer.ID);
    if (!discarded) {
      return base::Fail(base::Error::Wrap(base::Error::Join({failure, discarded.error()}),
                                          "discard stale local upload"));
    }
    return base::Ok();
  }
  const remote::APIError* api = remote::FindAPIError(failure);
  if (api != nullptr && api->Code == "VERSION_CONFLICT") {
    return engine.Store->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, kAttention,
                                        transfer.CompletedBytes);
  }
  if (refusedForGood(api)) {
    // Sending it again gives the same answer; it waits for the user, and the next one runs.
    return engine.Store->UpdateTransfer(ctx, transfer.ID, "", kAttention, 0);
  }
  return base::Fail(base::Error::Wrap(failure, fmt::format("submit local upload {}", transfer.ID)));
}

base::Status runUpload(const Engine& engine, const base::Context& ctx, localdb::Transfer transfer) {
  UploadRequest request;
  request.local_path = transfer.LocalPath;
  request.node_id = transfer.RemoteNodeID;
  request.base_version_id = transfer.BaseVersionID;
  request.session_id = transfer.SessionID;
  request.expected_sha256 = transfer.ExpectedSHA256;
  request.create_key = transfer.ID + "-create";
  request.complete_key = transfer.ID + "-complete";
  request.persist = [&](const remote::UploadSession& session) {
    transfer.SessionID = session.ID;
    return engine.Store->UpdateTransfer(ctx, transfer.ID, session.ID, kRunning,
                                        transfer.CompletedBytes);
  };
  request.progress = [&](int64_t covered, int64_t) {
    transfer.CompletedBytes = covered;
    return engine.Store->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, kRunning, covered);
  };
  auto session = engine.Server->UploadFile(ctx, request);
  if (!session) return settleFailure(engine, ctx, transfer, session.error());
  if (!session->ConflictID.empty()) {
    // The server kept the content as a conflict copy rather than as the current version.
    return engine.Store->UpdateTransfer(ctx, transfer.ID, session->ID, kAttention,
                                        transfer.SizeBytes);
  }
  if (transfer.BaseVersionID.empty() && !session->CompletedNodeID.empty()) {
    TW_TRY(applyServerName(engine, ctx, transfer, *session));
  }
  return engine.Store->UpdateTransfer(ctx, transfer.ID, session->ID, kDone, transfer.SizeBytes);
}

}  // namespace

base::Status Engine::submitTransfers(const base::Context& ctx) {
  auto transfers = Store->PendingTransfers(ctx);
  if (!transfers) return base::Fail(transfers.error());
  std::optional<base::Error> refused;
  for (const localdb::Transfer& transfer : *transfers) {
    if (transfer.Direction != kUpload) continue;
    auto sent = runUpload(*this, ctx, transfer);
    if (sent) continue;
    if (!sent.error().Is(ErrServerNameRefused)) return sent;
    if (!refused) refused = sent.error();
  }
  if (refused) return base::Fail(*refused);
  return base::Ok();
}

}  // namespace tarnwell::syncengine
