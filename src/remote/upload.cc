// Upload sessions and the resumable chunked upload of one local file.
#include <fmt/format.h>

#include <chrono>
#include <set>
#include <vector>

#include "base/sha256.h"
#include "platform/files.h"
#include "remote/endpoint_helpers.h"
#include "remote/file_range_source.h"

namespace tarnwell::remote {

const base::Error ErrSourceChanged = base::Error::New("local upload source changed");

namespace {

constexpr int64_t kMaxUploadSize = 21474836480;  // 20 GiB, inclusive
// Applies to each part's request separately, so a large file may take far longer in total.
constexpr auto kPartTimeLimit = std::chrono::seconds(900);
constexpr size_t kReadChunk = 256 * 1024;

base::Error sourceChanged(std::string_view when) {
  return base::Error::WrapText(ErrSourceChanged,
                               fmt::format("{} {}", ErrSourceChanged.Text(), when));
}

// SHA-256 of a byte range, read through the same range reader that later sends it.
base::Result<std::string> hashRange(const base::Context& ctx, const platform::File& file,
                                    int64_t offset, int64_t length) {
  FileRangeSource source(file, offset, length);
  base::Sha256 hasher;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    // Checked before each read of at most 256 KiB, so hashing a file of many gigabytes can be
    // cancelled midway.
    TW_TRY(ctx.Err());
    auto n = source.Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    hasher.Update(buffer.data(), *n);
  }
  return hasher.FinishHex();
}

// Gives "notes.txt" for "/data/notes.txt", and returns a path without a slash unchanged.
std::string baseName(const std::string& path) {
  std::string_view view(path);
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  size_t slash = view.rfind('/');
  return std::string(slash == std::string_view::npos ? view : view.substr(slash + 1));
}

}  // namespace

// Refuses a file whose size or modification time moved since `reference` was taken.
base::Status unchangedFile(const platform::File& file, const platform::FileInfo& reference) {
  // Asks the open file, not its path, so the answer concerns the same file the parts are read
  // from. An edit that keeps the size is still noticed when it moves the modification time.
  auto now = file.Info();
  if (!now) return base::Fail(base::Error::Wrap(now.error(), "restat local upload file"));
  if (now->size == reference.size && now->modified_ns == reference.modified_ns) {
    return base::Ok();
  }
  return base::Fail(sourceChanged("during upload; retry after it becomes stable"));
}

base::Result<UploadSession> Client::CreateUpload(const base::Context& ctx, const std::string& node,
                                                 const std::string& base_version,
                                                 const std::string& name, int64_t size,
                                                 const std::string& sha256,
                                                 const std::string& key) {
  Json body = {{"size_bytes", size}, {"sha256", sha256}};
  // A base version makes this an upload to an existing node, and `name` is then not sent. Without
  // one, `node` is the parent under which `name` is to be created.
  if (!base_version.empty()) {
    body["target_node_id"] = node;
    body["base_version_id"] = base_version;
  } else {
    body["parent_id"] = node;
    body["name"] = name;
  }
  return Data<UploadSession>(ctx, *this, "POST", "/api/v1/uploads", Header("Idempotency-Key", key),
                             &body, true);
}

base::Result<UploadSession> Client::GetUpload(const base::Context& ctx, std::string_view session) {
  return Data<UploadSession>(ctx, *this, "GET", "/api/v1/uploads/" + escapeSegment(session), {},
                             nullptr, true);
}

base::Status Client::UploadPart(const base::Context& ctx, std::string_view session, int part_number,
                                std::unique_ptr<BodySource> content, int64_t length,
                                const std::string& part_sha256) {
  Headers headers = Header("X-Content-SHA256", part_sha256);
  // request() takes no length argument, so the size of the part travels in the headers.
  headers["Content-Length"].push_back(std::to_string(length));
  auto response =
      request(ctx.WithTimeout(kPartTimeLimit), "PUT",
              fmt::format("/api/v1/uploads/{}/parts/{}", escapeSegment(session), part_number),
              std::move(content), "application/octet-stream", headers, true);
  if (!response) return base::Fail(response.error());
  int status = (*response)->Status();
  if (status == 200 || status == 204) return base::Ok();
  return base::Fail(decodeError(**response));
}

// Sends no body: the size and digest of the whole file already went out with CreateUpload.
base::Result<UploadSession> Client::CompleteUpload(const base::Context& ctx,
                                                   std::string_view session,
                                                   const std::string& key) {
  return Data<UploadSession>(ctx, *this, "POST",
                             "/api/v1/uploads/" + escapeSegment(session) + "/complete",
                             Header("Idempotency-Key", key), nullptr, true);
}

base::Result<UploadSession> Client::UploadFile(
    const base::Context& ctx, const std::string& local_path, const std::string& node,
    const std::string& base_version, const std::string& existing_session,
    const std::string& expected_sha256, const std::string& create_key,
    const std::string& complete_key, const PersistUploadFunc& persist,
    const UploadProgressFunc& progress, UploadSession* current_session) {
  // A session sent earlier may have completed before the file changed or went (only the answer
  // was lost): the upload is then done, whatever the file holds now.
  auto localFailure = [&](base::Error error) -> base::Result<UploadSession> {
    // If the lookup fails or the session is not completed, the caller gets the original local
    // error, not the one from the lookup.
    if (!existing_session.empty()) {
      auto known = GetUpload(ctx, existing_session);
      if (known && known->Status == "completed") return *known;
    }
    return base::Fail(std::move(error));
  };
  auto opened = platform::File::OpenForReading(local_path);
  if (!opened) return localFailure(base::Error::Wrap(opened.error(), "open local upload file"));
  const platform::File& file = *opened;
  auto link_info = platform::LinkInfo(local_path);
  if (!link_info) {
    return localFailure(base::Error::Wrap(link_info.error(), "inspect upload source link"));
  }
  if (link_info->kind == platform::FileInfo::Kind::kLink) {
    return base::Fail("upload source is a symbolic link");
  }
  auto info = file.Info();
  if (!info) return base::Fail(base::Error::Wrap(info.error(), "stat local upload file"));
  // Taken before hashing, so the later unchangedFile calls also notice a change made while the
  // digest was being computed.
  const platform::FileInfo reference = *info;
  if (reference.kind != platform::FileInfo::Kind::kRegular || reference.size < 0 ||
      reference.size > kMaxUploadSize) {
    return base::Fail("upload source must be a regular file within the 20 GiB limit");
  }
  const int64_t size = reference.size;
  auto digest = hashRange(ctx, file, 0, size);
  if (!digest) return base::Fail(base::Error::Wrap(digest.error(), "hash local upload file"));
  // An empty expected digest skips the comparison. Otherwise the two are compared as text, so it
  // must have the same form as FinishHex produces.
  if (!expected_sha256.empty() && expected_sha256 != *digest) {
    return localFailure(sourceChanged("since it was queued"));
  }
  if (auto stable = unchangedFile(file, reference); !stable) {
    return localFailure(stable.error());
  }

  // With an existing session, node, base_version and create_key go unused; the upload continues
  // from the state the server reports.
  base::Result<UploadSession> session =
      existing_session.empty()
          ? CreateUpload(ctx, node, base_version, baseName(local_path), size, *digest, create_key)
          : GetUpload(ctx, existing_session);
  if (!session) return base::Fail(session.error());
  // A completed session is exempt, since no more bytes would be sent for it.
  if (!existing_session.empty() && session->Status != "completed" && session->SizeBytes != size) {
    return base::Fail(sourceChanged("since session creation"));
  }
  // Runs before the first part is sent, so the caller can keep the session and resume if the
  // upload is cut short. A session that is already completed passes through here too, before it is
  // returned.
  if (persist) {
    if (auto persisted = persist(*session); !persisted) {
      return base::Fail(base::Error::Wrap(persisted.error(), "persist upload session"));
    }
  }
  if (session->Status == "completed") return session;

  // From here on the caller may still want the session when a step fails.
  auto failWithSession = [&](base::Error error) -> base::Result<UploadSession> {
    // Hands out the session as it was created or fetched above; parts sent during this call are
    // not added to its CompletedParts.
    if (current_session != nullptr) *current_session = *session;
    return base::Fail(std::move(error));
  };
  const std::set<int64_t> completed(session->CompletedParts.begin(), session->CompletedParts.end());
  int64_t covered = 0;
  for (int n = 1; n <= session->PartCount; ++n) {
    // Part numbers start at 1. With a size of 10 and parts of 4, three parts get offsets 0, 4 and
    // 8 and lengths 4, 4 and 2. A part that would start at or beyond the end gets length 0.
    const int64_t offset = session->PartSizeBytes * (n - 1);
    const int64_t length =
        std::max<int64_t>(0, std::min<int64_t>(session->PartSizeBytes, size - offset));
    // Counted before the skip, so progress includes parts from an earlier run. In the example
    // above, with part 1 already there, the first report is 8 of 10.
    covered += length;
    if (completed.contains(n)) continue;
    auto part_digest = hashRange(ctx, file, offset, length);
    if (!part_digest) {
      return failWithSession(
          base::Error::Wrap(part_digest.error(), fmt::format("hash upload part {}", n)));
    }
    // Checked after hashing and before sending, so a change noticed by now stops the part from
    // going out.
    if (auto stable = unchangedFile(file, reference); !stable) {
      return failWithSession(stable.error());
    }
    // The hashing pass used up its own source, so the bytes are read again through a new one.
    // `file` outlives the call that sends them.
    auto sent =
        UploadPart(ctx, session->ID, n, std::make_unique<FileRangeSource>(file, offset, length),
                   length, *part_digest);
    if (!sent)
      return failWithSession(base::Error::Wrap(sent.error(), fmt::format("upload part {}", n)));
    if (progress) {
      // A failing callback stops the upload although the part has been accepted; a later run skips
      // that part if the server lists it as completed.
      if (auto reported = progress(covered, size); !reported) {
        return failWithSession(base::Error::Wrap(reported.error(), "persist upload part progress"));
      }
    }
  }
  // The check in the loop comes before each send, so this one covers the time in which the last
  // part was sent. Without it, a change in that time would go unnoticed before completion.
  if (auto stable = unchangedFile(file, reference); !stable) {
    return failWithSession(stable.error());
  }
  // The result is the server's answer to the completion, not the session held since the start.
  return CompleteUpload(ctx, session->ID, complete_key);
}

}  // namespace tarnwell::remote
