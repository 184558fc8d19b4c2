// The server API client: one per server address, shared by every thread of the application.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/client_platform.h"
#include "remote/api_error.h"
#include "remote/http_types.h"
#include "remote/records.h"

namespace tarnwell::remote {

// The running platform as the server sees it ("X-Client-Platform", the device record).
using platform::kClientPlatform;
using platform::kDefaultDeviceName;
inline constexpr std::string_view kClientVersion = "0.1.0";

// Body limits of the JSON exchange.
inline constexpr int64_t kMaxSuccessBody = 8 * 1024 * 1024 + 1;
inline constexpr int64_t kMaxDrainBody = 8 * 1024 * 1024;
inline constexpr int64_t kMaxErrorBody = 64 * 1024;

// The refusal of a local upload source that changed; wrapped as "... since it was queued",
// "... since session creation" or "... during upload; retry after it becomes stable".
extern const base::Error ErrSourceChanged;

struct ClientOptions {
  // The wait for response headers once the request has been sent.
  std::chrono::milliseconds response_header_timeout{30000};
};

// Receives the upload session once it exists, before any part is sent.
using PersistUploadFunc = std::function<base::Status(const UploadSession&)>;
// Receives (bytes covered, file size) after each part sent in this attempt.
using UploadProgressFunc = std::function<base::Status(int64_t covered, int64_t total)>;
// Receives the length and SHA-256 of a verified download just before it is put in place; an
// error leaves the destination untouched.
using BeforePlaceFunc = std::function<base::Status(int64_t size, const std::string& sha256)>;
// Receives each complete, named notification.
using StreamHintFunc = std::function<void(const StreamHint&)>;
// Decodes a success body into the caller's record; may throw nlohmann exceptions.
using ResponseTarget = std::function<void(const Json&)>;
// Renews the session after the server refused the access token `refused`, installing a new
// token (or finding one already installed in its place).
using TokenRenewalFunc =
    std::function<base::Status(const base::Context& ctx, const std::string& refused)>;

class Transport;

class Client {
 public:
  static base::Result<std::shared_ptr<Client>> New(std::string_view address);
  static base::Result<std::shared_ptr<Client>> New(std::string_view address,
                                                   const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "scheme://host[:port]" without a trailing slash.
  std::string BaseURL() const;
  base::Result<std::string> ShareURL(std::string_view token) const;
  void SetAccessToken(std::string token);
  // Whether `token` is the access token in force.
  bool HasAccessToken(std::string_view token) const;
  // Called once when the server refuses the token of an authenticated request; the request is
  // then sent again with the token in force, when its body can be sent again.
  void SetTokenRenewal(TokenRenewalFunc renew);
  // How far the server's clock runs ahead of this machine's (negative: behind), from the "Date"
  // of its latest answer; zero until an answer carried one.
  std::chrono::nanoseconds ServerClockOffset() const;

  // The one place where requests are built. Returns any HTTP status with the open response.
  base::Result<std::unique_ptr<Response>> request(const base::Context& ctx, std::string_view method,
                                                  std::string_view path,
                                                  std::unique_ptr<BodySource> body,
                                                  std::string_view content_type,
                                                  const Headers& extra, bool authenticated);
  // A JSON exchange: encodes `request_value` (when given), decodes a success into `target` (when
  // given) and a refusal into an APIError.
  base::Status JSON(const base::Context& ctx, std::string_view method, std::string_view path,
                    const Json* request_value, const ResponseTarget& target, const Headers& extra,
                    bool authenticated);

  // Session.
  base::Result<Session> Login(const base::Context& ctx, const std::string& email,
                              const std::string& password, const std::string& client_instance_id,
                              const std::string& device_name);
  base::Status Register(const base::Context& ctx, const std::string& email,
                        const std::string& password);
  base::Result<Session> Refresh(const base::Context& ctx, const std::string& refresh_token);
  base::Status Logout(const base::Context& ctx);
  base::Status ChangePassword(const base::Context& ctx, const std::string& current_password,
                              const std::string& new_password);
  base::Status CompletePasswordSetup(const base::Context& ctx, const std::string& token,
                                     const std::string& password);

  // File space.
  base::Result<Node> Root(const base::Context& ctx);
  base::Result<Node> GetNode(const base::Context& ctx, std::string_view node);
  base::Result<Page<Node>> ListNodes(const base::Context& ctx, std::string_view parent,
                                     std::string_view cursor);
  base::Result<Page<Node>> Search(const base::Context& ctx, std::string_view name,
                                  std::string_view cursor);
  base::Result<Page<RecentEntry>> Recent(const base::Context& ctx, std::string_view cursor);
  base::Result<Page<FavoriteEntry>> Favorites(const base::Context& ctx, std::string_view cursor);
  base::Status SetFavorite(const base::Context& ctx, std::string_view node, bool favorite);
  base::Result<Page<TrashEntry>> Trash(const base::Context& ctx, std::string_view cursor);
  base::Result<Page<Version>> Versions(const base::Context& ctx, std::string_view node,
                                       std::string_view cursor);
  base::Result<Page<Conflict>> Conflicts(const base::Context& ctx, std::string_view cursor);
  // Returns the new directory's identifier.
  base::Result<std::string> CreateDirectory(const base::Context& ctx, const std::string& parent,
                                            const std::string& name, const std::string& key);
  base::Result<Node> UpdateNode(const base::Context& ctx, std::string_view node,
                                int64_t lock_version, const std::string& name,
                                const std::string& new_parent);
  // Returns the copy's identifier.
  base::Result<std::string> CopyNode(const base::Context& ctx, std::string_view node,
                                     const std::string& target_parent, const std::string& key);
  base::Status TrashNode(const base::Context& ctx, std::string_view node);
  base::Status RestoreNode(const base::Context& ctx, std::string_view node, const std::string& key);
  base::Result<PurgeOperation> RequestPurge(const base::Context& ctx, std::string_view node,
                                            const std::string& key);
  base::Result<Node> RestoreVersion(const base::Context& ctx, std::string_view node,
                                    std::string_view version, const std::string& base_version,
                                    const std::string& key);
  base::Status ResolveConflict(const base::Context& ctx, std::string_view conflict,
                               const std::string& choice, const std::string& base_version,
                               const std::string& resolution_version, const std::string& key,
                               const std::string& operation_id);

  // Sync.
  base::Result<Snapshot> CreateSnapshot(const base::Context& ctx, const std::string& key);
  base::Result<Page<SyncNode>> SnapshotNodes(const base::Context& ctx, std::string_view snapshot,
                                             std::string_view cursor);
  base::Result<ChangePage> Changes(const base::Context& ctx, std::string_view cursor);
  base::Status Acknowledge(const base::Context& ctx, int64_t sequence, const std::string& snapshot);
  // Each operation is a JSON object text, sent verbatim.
  base::Result<std::vector<SyncOperationResult>> SubmitOperations(
      const base::Context& ctx, const std::vector<std::string>& operations);

  // Uploads.
  base::Result<UploadSession> CreateUpload(const base::Context& ctx, const std::string& node,
                                           const std::string& base_version, const std::string& name,
                                           int64_t size, const std::string& sha256,
                                           const std::string& key);
  base::Result<UploadSession> GetUpload(const base::Context& ctx, std::string_view session);
  base::Status UploadPart(const base::Context& ctx, std::string_view session, int part_number,
                          std::unique_ptr<BodySource> content, int64_t length,
                          const std::string& part_sha256);
  base::Result<UploadSession> CompleteUpload(const base::Context& ctx, std::string_view session,
                                             const std::string& key);
  // On failure after the session exists (while sending parts or before completion),
  // `current_session`, when given, receives the session.
  base::Result<UploadSession> UploadFile(
      const base::Context& ctx, const std::string& local_path, const std::string& node,
      const std::string& base_version, const std::string& existing_session,
      const std::string& expected_sha256, const std::string& create_key,
      const std::string& complete_key, const PersistUploadFunc& persist,
      const UploadProgressFunc& progress, UploadSession* current_session = nullptr);

  // Downloads into `destination`, which must not exist; its directory must. Gives the SHA-256
  // of what it wrote (the content the server has now).
  base::Result<std::string> Download(const base::Context& ctx, std::string_view node,
                                     const std::string& destination,
                                     const BeforePlaceFunc& before_place = nullptr);
  base::Result<std::string> DownloadVersion(const base::Context& ctx, std::string_view node,
                                            std::string_view version,
                                            const std::string& destination);

  // Reads the notification stream until it ends, fails or `ctx` is cancelled.
  base::Status WatchNotifications(const base::Context& ctx, const std::string& last_event_id,
                                  const StreamHintFunc& callback);

  // Shares, storage, devices.
  base::Result<Page<Share>> Shares(const base::Context& ctx, std::string_view cursor);
  base::Result<CreatedShare> CreateShare(const base::Context& ctx, const std::string& node,
                                         int64_t expires_in_seconds, const std::string& password,
                                         std::optional<int64_t> max_downloads);
  base::Status RevokeShare(const base::Context& ctx, std::string_view share);
  base::Result<remote::StorageUsage> StorageUsage(const base::Context& ctx);
  base::Result<Page<Device>> Devices(const base::Context& ctx, std::string_view cursor);
  base::Result<RenamedDevice> RenameDevice(const base::Context& ctx, std::string_view device,
                                           int64_t lock_version, const std::string& name);
  base::Status RevokeDevice(const base::Context& ctx, std::string_view device);

  // Administration.
  base::Result<Page<ManagedUser>> ManagedUsers(const base::Context& ctx, std::string_view cursor);
  base::Result<CreatedManagedUser> CreateManagedUser(const base::Context& ctx,
                                                     const std::string& email,
                                                     const std::string& role,
                                                     std::optional<int64_t> quota_bytes,
                                                     const std::string& key);
  base::Result<ManagedUser> UpdateManagedUser(const base::Context& ctx, std::string_view user,
                                              int64_t lock_version,
                                              const std::optional<std::string>& role,
                                              const std::optional<std::string>& status,
                                              std::optional<int64_t> quota_bytes);
  base::Result<ManagedPasswordReset> ResetManagedUserPassword(const base::Context& ctx,
                                                              std::string_view user,
                                                              const std::string& key);

 private:
  Client(std::string scheme, std::string host, const ClientOptions& options);

  // `JSON` with a body already encoded (sent verbatim), or none. The bytes of the answer read
  // before `target` runs are appended to `raw_body` when it is given.
  // `renew` false: a refused token is not renewed (for calls made while the session is held).
  base::Status exchangeJSON(const base::Context& ctx, std::string_view method,
                            std::string_view path, std::optional<std::string> encoded,
                            const ResponseTarget& target, const Headers& extra, bool authenticated,
                            std::string* raw_body = nullptr, bool renew = true);
  base::Result<std::unique_ptr<Response>> sendRequest(
      const base::Context& ctx, std::string_view method, std::string_view path,
      std::unique_ptr<BodySource> body, std::string_view content_type, const Headers& extra,
      bool authenticated, bool renew);
  // Keeps the server's clock from the "Date" of an answer.
  void noteServerDate(const Headers& headers);
  template <typename T>
  base::Result<T> listPage(const base::Context& ctx, const std::string& path);
  base::Result<std::string> downloadContent(const base::Context& ctx, const std::string& path,
                                            const std::string& destination,
                                            const BeforePlaceFunc& before_place);

  const std::string scheme_;
  const std::string host_;  // host and optional ":port", as typed
  std::shared_ptr<Transport> transport_;
  mutable std::shared_mutex mu_;
  std::string access_;      // guarded by mu_
  TokenRenewalFunc renew_;  // guarded by mu_
  std::atomic<int64_t> clock_offset_ns_{0};
};

// The record inside a success envelope {"data": T}; throws nlohmann exceptions.
template <typename T>
T decodeEnvelope(const Json& envelope) {
  json_fields::RequireObject(envelope, "envelope");
  T decoded{};
  json_fields::Read(envelope, "data", decoded);
  return decoded;
}

// `JSON` with the success envelope {"data": T} as target; a 204 gives a zero T.
template <typename T>
base::Result<T> Data(const base::Context& ctx, Client& client, std::string_view method,
                     std::string_view path, const Headers& extra, const Json* request_value,
                     bool authenticated) {
  T out{};
  ResponseTarget target = [&out](const Json& envelope) { out = decodeEnvelope<T>(envelope); };
  auto status = client.JSON(ctx, method, path, request_value, target, extra, authenticated);
  if (!status) return base::Fail(status.error());
  return out;
}

// The response of a refused call as an error (the APIError when the body is an error envelope).
base::Error decodeError(Response& response);
// The same for a body already read, with the response's "X-Trace-ID" and "X-Request-ID".
base::Error decodeErrorBody(int status, std::string_view body, std::string_view trace_header,
                            std::string_view request_header);

// Identifier escaped as one path segment.
std::string escapeSegment(std::string_view segment);
// "?k=v&..." with keys in ascending order and values escaped as query components.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& values);
// A lock version as the "If-Match" value: the decimal number in double quotes.
std::string quotedLockVersion(int64_t lock_version);

}  // namespace tarnwell::remote
