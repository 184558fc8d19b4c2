// Shares, storage usage, devices and the administration of managed accounts.
#include "remote/endpoint_helpers.h"

namespace tarnwell::remote {

// Turns account calls into authenticated requests. Listings go through listPage with the caller's
// cursor and a limit of 100, calls that return a record go through Data, which unwraps the success
// envelope, and revocations call JSON with neither body nor target, so only the outcome comes
// back. Optional arguments that are absent are left out of the body rather than sent as null.
// Edits of existing records carry the caller's lock version in If-Match, while creating an account
// and resetting its password carry the caller's key in Idempotency-Key.
base::Result<Page<Share>> Client::Shares(const base::Context& ctx, std::string_view cursor) {
  return listPage<Page<Share>>(ctx, "/api/v1/shares" + listQuery(kListLimit, cursor));
}

base::Result<CreatedShare> Client::CreateShare(const base::Context& ctx, const std::string& node,
                                               int64_t expires_in_seconds,
                                               const std::string& password,
                                               std::optional<int64_t> max_downloads) {
  Json body = {{"node_id", node}, {"expires_in_seconds", expires_in_seconds}};
  // An empty password means a share without one, so the field is omitted instead of being sent as
  // an empty string.
  if (!password.empty()) body["password"] = password;
  // Tests presence, not value: a limit of 0 is still sent, and only an absent one is left out.
  if (max_downloads) body["max_downloads"] = *max_downloads;
  auto created = Data<CreatedShare>(ctx, *this, "POST", "/api/v1/shares", {}, &body, true);
  if (!created) return base::Fail(created.error());
  // The address handed out is ours, never the one the server suggests.
  auto url = ShareURL(created->Token);
  if (!url) return base::Fail(base::Error::Wrap(url.error(), "build public share URL"));
  created->URL = std::move(*url);
  return created;
}

base::Status Client::RevokeShare(const base::Context& ctx, std::string_view share) {
  return JSON(ctx, "DELETE", "/api/v1/shares/" + escapeSegment(share), nullptr, nullptr, {}, true);
}

// The record type needs its namespace because inside the class the plain name means this method.
base::Result<remote::StorageUsage> Client::StorageUsage(const base::Context& ctx) {
  return Data<remote::StorageUsage>(ctx, *this, "GET", "/api/v1/storage/usage", {}, nullptr, true);
}

base::Result<Page<Device>> Client::Devices(const base::Context& ctx, std::string_view cursor) {
  return listPage<Page<Device>>(ctx, "/api/v1/devices" + listQuery(kListLimit, cursor));
}

base::Result<RenamedDevice> Client::RenameDevice(const base::Context& ctx, std::string_view device,
                                                 int64_t lock_version, const std::string& name) {
  Json body = {{"name", name}};
  // If-Match makes the rename conditional on the version the caller last saw. Version 7 travels as
  // "7", including the quotes that an entity tag requires.
  return Data<RenamedDevice>(ctx, *this, "PATCH", "/api/v1/devices/" + escapeSegment(device),
                             Header("If-Match", quotedLockVersion(lock_version)), &body, true);
}

base::Status Client::RevokeDevice(const base::Context& ctx, std::string_view device) {
  return JSON(ctx, "DELETE", "/api/v1/devices/" + escapeSegment(device), nullptr, nullptr, {},
              true);
}

base::Result<Page<ManagedUser>> Client::ManagedUsers(const base::Context& ctx,
                                                     std::string_view cursor) {
  return listPage<Page<ManagedUser>>(ctx, "/api/v1/admin/users" + listQuery(kListLimit, cursor));
}

base::Result<CreatedManagedUser> Client::CreateManagedUser(const base::Context& ctx,
                                                           const std::string& email,
                                                           const std::string& role,
                                                           std::optional<int64_t> quota_bytes,
                                                           const std::string& key) {
  Json body = {{"email", email}, {"role", role}};
  if (quota_bytes) body["quota_bytes"] = *quota_bytes;
  // The key comes from the caller, so a retry of the same creation can repeat it; a key generated
  // here would differ on each attempt.
  return Data<CreatedManagedUser>(ctx, *this, "POST", "/api/v1/admin/users",
                                  Header("Idempotency-Key", key), &body, true);
}

base::Result<ManagedUser> Client::UpdateManagedUser(const base::Context& ctx, std::string_view user,
                                                    int64_t lock_version,
                                                    const std::optional<std::string>& role,
                                                    const std::optional<std::string>& status,
                                                    std::optional<int64_t> quota_bytes) {
  // Starts as an explicit object because a default Json is null; with no changes given the body is
  // {} and not null.
  Json body = Json::object();
  // An absent field stays out of the patch, but a present empty string is sent. Giving only a
  // quota of 0 yields {"quota_bytes":0}.
  if (role) body["role"] = *role;
  if (status) body["status"] = *status;
  if (quota_bytes) body["quota_bytes"] = *quota_bytes;
  return Data<ManagedUser>(ctx, *this, "PATCH", "/api/v1/admin/users/" + escapeSegment(user),
                           Header("If-Match", quotedLockVersion(lock_version)), &body, true);
}

base::Result<ManagedPasswordReset> Client::ResetManagedUserPassword(const base::Context& ctx,
                                                                    std::string_view user,
                                                                    const std::string& key) {
  // There is nothing to send but the user in the path and the key in the header, so the request
  // has no body.
  return Data<ManagedPasswordReset>(
      ctx, *this, "POST", "/api/v1/admin/users/" + escapeSegment(user) + "/password-reset",
      Header("Idempotency-Key", key), nullptr, true);
}

}  // namespace tarnwell::remote
