// Manual uploads into any cloud directory, and downloads of files and old versions.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/app.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "platform/files.h"
#include "remote/client.h"

namespace tarnwell::app {

namespace {

// Inclusive limit: 20 × 1024³ = 21474836480, and a file of exactly that size still passes
// fingerprint.
constexpr int64_t kMaxUploadBytes = int64_t{21474836480};  // 20 GiB
constexpr size_t kMaxUploadPaths = 100;
constexpr char kUploadCountMessage[] = "一次只能上传 1 到 100 个文件";

struct SourceFingerprint {
  int64_t size = 0;
  std::string sha256;
};

// Reads at explicit offsets in pieces of up to 1 MiB and advances by the count actually returned,
// so a short read skips nothing. Zero bytes read means end of file. The digest is left unfinished
// for the caller.
base::Status hashInto(const platform::File& file, base::Sha256& hash) {
  std::vector<char> buffer(1 << 20);
  int64_t offset = 0;
  while (true) {
    auto n = file.ReadAt(offset, buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Ok();
    hash.Update(buffer.data(), *n);
    offset += static_cast<int64_t>(*n);
  }
}

// Size and digest of a regular file that stays still while it is read.
base::Result<SourceFingerprint> fingerprint(const std::string& path) {
  auto before = platform::LinkInfo(path);
  if (!before) return base::Fail(base::Error::Wrap(before.error(), "stat transfer source"));
  if (before->kind != platform::FileInfo::Kind::kRegular || before->size > kMaxUploadBytes) {
    return base::Fail("only regular files up to 20 GiB can be uploaded");
  }
  auto file = platform::File::OpenNoFollow(path);
  if (!file) return base::Fail(base::Error::Wrap(file.error(), "open transfer source"));
  base::Sha256 hash;
  if (auto hashed = hashInto(*file, hash); !hashed) {
    return base::Fail(base::Error::Wrap(hashed.error(), "hash transfer source"));
  }
  // Asked of the open file rather than the path, so it describes the file that was hashed.
  // Comparing it with the look taken before opening catches a write that altered size or
  // modification time in between.
  auto after = file->Info();
  if (!after) return base::Fail(base::Error::Wrap(after.error(), "restat transfer source"));
  if (after->size != before->size || after->modified_ns != before->modified_ns) {
    return base::Fail("file changed while preparing upload");
  }
  return SourceFingerprint{before->size, hash.FinishHex()};
}

}  // namespace

// The dialog ends before UploadPaths takes transferMu_, so leaving it open does not hold up
// another transfer.
base::Status App::PickAndUpload(const std::string& directory) {
  if (options_.shell == nullptr) {
    return std::unexpected(safe(base::Error::New("pick upload files: no window to ask")));
  }
  auto files = options_.shell->ChooseFiles("选择要上传的文件");
  if (!files) return std::unexpected(safe(base::Error::Wrap(files.error(), "pick upload files")));
  // Choosing nothing is success here; UploadPaths would answer an empty list with the count
  // message.
  if (files->empty()) return base::Ok();
  return UploadPaths(directory, *files);
}

// Uploads the files one after another, holding transferMu_ for the whole batch so that it cannot
// overlap with ResumeTransfers. The first failure ends the batch: if the second of three paths
// fails, the first stays uploaded and the third is never queued.
base::Status App::UploadPaths(const std::string& directory, const std::vector<std::string>& paths) {
  std::lock_guard transfer_lock(transferMu_);
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  if (!store_) {
    return std::unexpected(safe(base::Error::New("local transfer database is unavailable")));
  }
  if (paths.empty() || paths.size() > kMaxUploadPaths) return base::Fail(kUploadCountMessage);
  for (size_t i = 0; i < paths.size(); ++i) {
    // A long batch can outlive the access token; when it is fresh this costs nothing.
    if (i > 0) {
      client = ensureAccess(ctx_);
      if (!client) return std::unexpected(safe(client.error()));
    }
    // Comes before queueing, so a file refused here leaves no row behind.
    auto source = fingerprint(paths[i]);
    if (!source) return std::unexpected(safe(source.error()));
    localdb::Transfer transfer;
    transfer.ID = base::NewUUID();
    transfer.OperationID = transfer.ID;
    transfer.Direction = "upload";
    transfer.LocalPath = paths[i];
    transfer.RemoteNodeID = directory;
    transfer.ExpectedSHA256 = source->sha256;
    transfer.SizeBytes = source->size;
    transfer.Status = "pending";
    // The row must exist before runUpload, which records each change of state by the transfer's
    // ID.
    if (auto queued = store_->QueueTransfer(ctx_, transfer); !queued) {
      return std::unexpected(safe(queued.error()));
    }
    if (auto uploaded = runUpload(ctx_, **client, std::move(transfer)); !uploaded) {
      return std::unexpected(safe(uploaded.error()));
    }
  }
  return base::Ok();
}

// Runs the stored uploads again under the same lock as UploadPaths. Sources are not fingerprinted
// anew: each row's stored digest, session and byte count go back into runUpload. The first failure
// ends the run and leaves the later rows as they were.
base::Status App::ResumeTransfers() {
  std::lock_guard transfer_lock(transferMu_);
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  if (!store_) {
    return std::unexpected(safe(base::Error::New("local transfer database is unavailable")));
  }
  // Uploads the server refused for good are tried again only when the user asks.
  if (auto requeued = store_->RequeueRefusedUploads(ctx_); !requeued) {
    return std::unexpected(safe(requeued.error()));
  }
  auto pending = store_->PendingTransfers(ctx_);
  if (!pending) return std::unexpected(safe(pending.error()));
  // Counts uploads, not rows. For a download followed by uploads A and B, A uses the client
  // obtained above and only B asks for access again.
  bool first = true;
  for (localdb::Transfer& transfer : *pending) {
    if (transfer.Direction != "upload") continue;
    if (!first) {
      client = ensureAccess(ctx_);
      if (!client) return std::unexpected(safe(client.error()));
    }
    first = false;
    if (auto uploaded = runUpload(ctx_, **client, std::move(transfer)); !uploaded) {
      return std::unexpected(safe(uploaded.error()));
    }
  }
  return base::Ok();
}

// Carries one stored transfer from "running" to its next state: "done" on success, "attention" on
// a conflict, "pending" after another failure. The callers here hold transferMu_ and have checked
// store_. The transfer is taken by value because the callbacks below change this copy, and the
// final updates read the session and byte count from it.
base::Status App::runUpload(const base::Context& ctx, remote::Client& client,
                            localdb::Transfer transfer) {
  TW_TRY(store_->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, "running",
                                transfer.CompletedBytes));
  const std::string name = platform::NameOf(transfer.LocalPath);
  // Saves the session ID as soon as the client reports it, so a later run of this row can hand the
  // same session back to UploadFile.
  remote::PersistUploadFunc persist = [&](const remote::UploadSession& session) -> base::Status {
    transfer.SessionID = session.ID;
    return store_->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, "running",
                                  transfer.CompletedBytes);
  };
  remote::UploadProgressFunc progress = [&](int64_t covered, int64_t total) -> base::Status {
    // Set before the store is written, so the failure paths below record the latest reported
    // count. A failed write is returned to the client and the window hears nothing of that step.
    transfer.CompletedBytes = covered;
    TW_TRY(store_->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, "running", covered));
    if (options_.shell != nullptr) {
      options_.shell->Emit("transfer-progress",
                           nlohmann::json::array({transfer.ID, name, covered, total}));
    }
    return base::Ok();
  };
  // Both request keys derive from the transfer's ID, so a retry of the same row repeats them: ID
  // "a1" gives "a1-create" and "a1-complete" each time.
  auto session =
      client.UploadFile(ctx, transfer.LocalPath, transfer.RemoteNodeID, transfer.BaseVersionID,
                        transfer.SessionID, transfer.ExpectedSHA256, transfer.ID + "-create",
                        transfer.ID + "-complete", persist, progress);
  if (!session) {
    const base::Error& failure = session.error();
    // As searches the causes too, so an API error wrapped by the client is still found. Without
    // one this is null and the failure takes the "pending" path.
    const auto* api = failure.As<remote::APIError>();
    if (api != nullptr && api->Code == "VERSION_CONFLICT") {
      // A conflict is kept out of "pending", yet still returned as a failure, so it also stops the
      // caller's batch.
      if (auto kept = store_->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, "attention",
                                             transfer.CompletedBytes);
          !kept) {
        return base::Fail(
            base::Error::Wrap(kept.error(), "preserve upload conflict after remote response"));
      }
      return base::Fail(
          base::Error::Wrap(failure, "upload content was preserved as a server conflict"));
    }
    // Session and byte count are written back along with the state, keeping what a later attempt
    // needs to continue.
    if (auto kept = store_->UpdateTransfer(ctx, transfer.ID, transfer.SessionID, "pending",
                                           transfer.CompletedBytes);
        !kept) {
      // Joining keeps both the upload failure and the store failure findable through Is and As.
      return base::Fail(
          base::Error::Wrap(base::Error::Join({failure, kept.error()}),
                            "upload failed and local retry state could not be saved"));
    }
    return base::Fail(base::Error::Wrap(failure, fmt::format("upload {}", name)));
  }
  // Falls back to the ID that persist remembered when the returned session carries none.
  const std::string session_id = session->ID.empty() ? transfer.SessionID : session->ID;
  // A successful call can still report a conflict, so success alone does not mean "done".
  // SizeBytes is stored as the completed count whatever the last progress report said.
  if (session->ConflictID.empty()) {
    return store_->UpdateTransfer(ctx, transfer.ID, session_id, "done", transfer.SizeBytes);
  }
  TW_TRY(store_->UpdateTransfer(ctx, transfer.ID, session_id, "attention", transfer.SizeBytes));
  return base::Fail(fmt::format("upload content preserved as conflict {}", session->ConflictID));
}

// Works without transferMu_ or a stored row, so a failed download is not resumed later. The node
// is fetched first because its kind decides whether to ask at all and its name is suggested in the
// dialog.
base::Status App::DownloadNode(const std::string& node) {
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  auto record = (*client)->GetNode(ctx_, node);
  if (!record) return std::unexpected(safe(record.error()));
  if (record->Kind != "file") return base::Fail("只能下载文件");
  if (options_.shell == nullptr) {
    return std::unexpected(safe(base::Error::New("choose download destination: no window to ask")));
  }
  auto destination = options_.shell->SaveFile("保存下载文件", record->Name);
  if (!destination) {
    return std::unexpected(
        safe(base::Error::Wrap(destination.error(), "choose download destination")));
  }
  if (destination->empty()) return base::Ok();
  // The dialog may have stayed open longer than the access token lives.
  client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  if (auto done = (*client)->Download(ctx_, node, *destination); !done) {
    return std::unexpected(safe(done.error()));
  }
  return base::Ok();
}

// Follows the same steps as DownloadNode. The version ID selects the content, while the number
// only shapes the suggested file name; both are checked before the server is asked.
base::Status App::DownloadVersion(const std::string& node, const std::string& version,
                                  int64_t number) {
  if (!validIdentifier(version) || number <= 0) return base::Fail("历史版本无效");
  auto client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  auto record = (*client)->GetNode(ctx_, node);
  if (!record) return std::unexpected(safe(record.error()));
  if (record->Kind != "file") return base::Fail("只能下载文件版本");
  if (options_.shell == nullptr) {
    return std::unexpected(
        safe(base::Error::New("choose version download destination: no window to ask")));
  }
  auto destination =
      options_.shell->SaveFile("保存历史版本", versionDownloadFilename(record->Name, number));
  if (!destination) {
    return std::unexpected(
        safe(base::Error::Wrap(destination.error(), "choose version download destination")));
  }
  if (destination->empty()) return base::Ok();
  // Access is renewed after the dialog for the same reason as in DownloadNode.
  client = ensureAccess(ctx_);
  if (!client) return std::unexpected(safe(client.error()));
  if (auto done = (*client)->DownloadVersion(ctx_, node, version, *destination); !done) {
    return std::unexpected(safe(done.error()));
  }
  return base::Ok();
}

}  // namespace tarnwell::app
