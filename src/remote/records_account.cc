// JSON forms of the share, storage, device and administration records.
#include "remote/records.h"

namespace tarnwell::remote {

using json_fields::Read;
using json_fields::RequireObject;

// A null j passes RequireObject and find() on it yields end(), so nothing is read. Read never
// clears a field either: decode into a fresh record, or old values survive under absent keys.
void from_json(const Json& j, Share& out) {
  RequireObject(j, "share");
  Read(j, "id", out.ID);
  Read(j, "node_id", out.NodeID);
  Read(j, "name", out.Name);
  Read(j, "kind", out.Kind);
  Read(j, "has_password", out.HasPassword);
  Read(j, "expires_at", out.ExpiresAt);
  // Looked up by hand because Read would send the optional down its general branch, past the
  // integer check. Integer refuses 2.5 or true here. A 0 gives a set optional holding 0, which
  // differs from the unset one left by an absent or null key.
  auto max = j.find("max_downloads");
  if (max != j.end() && !max->is_null()) {
    out.MaxDownloads = json_fields::Integer<int64_t>(*max, "max_downloads");
  }
  Read(j, "download_count", out.DownloadCount);
  Read(j, "revoked_at", out.RevokedAt);
  Read(j, "created_at", out.CreatedAt);
}
void to_json(Json& j, const Share& in) {
  j = Json{{"id", in.ID},
           {"node_id", in.NodeID},
           {"name", in.Name},
           {"kind", in.Kind},
           {"has_password", in.HasPassword},
           {"expires_at", in.ExpiresAt},
           {"download_count", in.DownloadCount},
           {"created_at", in.CreatedAt}};
  // The user interface reads a missing key as "no limit" and "still active".
  if (in.MaxDownloads) j["max_downloads"] = *in.MaxDownloads;
  // Only these two keys are conditional. An empty expires_at is still written as "", and so is a
  // max_downloads of 0, since the test above asks whether the optional is set, not what it holds.
  if (!in.RevokedAt.empty()) j["revoked_at"] = in.RevokedAt;
}

void from_json(const Json& j, CreatedShare& out) {
  // The cast picks the Share overload; without it the call would match this same function and
  // recurse without end. The object check happens in there, so a wrong type is reported as
  // "share".
  from_json(j, static_cast<Share&>(out));
  Read(j, "token", out.Token);
  Read(j, "url", out.URL);
}
void to_json(Json& j, const CreatedShare& in) {
  // The base goes first because it assigns the whole of j; a token or url added earlier would be
  // lost.
  to_json(j, static_cast<const Share&>(in));
  j["token"] = in.Token;
  j["url"] = in.URL;
}

void from_json(const Json& j, StorageUsage& out) {
  RequireObject(j, "storage usage");
  Read(j, "quota_bytes", out.QuotaBytes);
  Read(j, "used_bytes", out.UsedBytes);
  Read(j, "reserved_bytes", out.ReservedBytes);
  Read(j, "available_bytes", out.AvailableBytes);
  Read(j, "version_bytes", out.VersionBytes);
  Read(j, "updated_at", out.UpdatedAt);
}
void to_json(Json& j, const StorageUsage& in) {
  j = Json{{"quota_bytes", in.QuotaBytes},       {"used_bytes", in.UsedBytes},
           {"reserved_bytes", in.ReservedBytes}, {"available_bytes", in.AvailableBytes},
           {"version_bytes", in.VersionBytes},   {"updated_at", in.UpdatedAt}};
}

void from_json(const Json& j, Device& out) {
  RequireObject(j, "device");
  Read(j, "id", out.ID);
  Read(j, "client_instance_id", out.ClientInstanceID);
  Read(j, "name", out.Name);
  Read(j, "platform", out.Platform);
  Read(j, "app_version", out.AppVersion);
  Read(j, "last_seen_at", out.LastSeenAt);
  // Null has to be tested here, since get<std::string>() throws on it. An empty string does set
  // the optional, so it is not the same as null.
  auto revoked = j.find("revoked_at");
  if (revoked != j.end() && !revoked->is_null()) out.RevokedAt = revoked->get<std::string>();
  Read(j, "created_at", out.CreatedAt);
  Read(j, "lock_version", out.LockVersion);
  Read(j, "active_session_count", out.ActiveSessionCount);
  Read(j, "current", out.Current);
}
// An unset revoked_at is written as null, whereas Share drops the key. Both arms of the
// conditional are made Json to give them one type, with parentheses because braces can build a
// one-element array instead.
void to_json(Json& j, const Device& in) {
  j = Json{{"id", in.ID},
           {"client_instance_id", in.ClientInstanceID},
           {"name", in.Name},
           {"platform", in.Platform},
           {"app_version", in.AppVersion},
           {"last_seen_at", in.LastSeenAt},
           {"revoked_at", in.RevokedAt ? Json(*in.RevokedAt) : Json(nullptr)},
           {"created_at", in.CreatedAt},
           {"lock_version", in.LockVersion},
           {"active_session_count", in.ActiveSessionCount},
           {"current", in.Current}};
}

void from_json(const Json& j, RenamedDevice& out) {
  RequireObject(j, "renamed device");
  Read(j, "id", out.ID);
  Read(j, "name", out.Name);
  Read(j, "updated_at", out.UpdatedAt);
  Read(j, "lock_version", out.LockVersion);
}
void to_json(Json& j, const RenamedDevice& in) {
  j = Json{{"id", in.ID},
           {"name", in.Name},
           {"updated_at", in.UpdatedAt},
           {"lock_version", in.LockVersion}};
}

// active_session_count is an int and the other numbers are int64_t, so Read checks it against a
// narrower range: with a 32-bit int, 3000000000 is refused there but accepted for used_bytes.
void from_json(const Json& j, ManagedUser& out) {
  RequireObject(j, "managed user");
  Read(j, "id", out.ID);
  Read(j, "email", out.Email);
  Read(j, "role", out.Role);
  Read(j, "status", out.Status);
  auto disabled = j.find("disabled_at");
  if (disabled != j.end() && !disabled->is_null()) out.DisabledAt = disabled->get<std::string>();
  Read(j, "quota_bytes", out.QuotaBytes);
  Read(j, "used_bytes", out.UsedBytes);
  Read(j, "reserved_bytes", out.ReservedBytes);
  Read(j, "active_session_count", out.ActiveSessionCount);
  Read(j, "created_at", out.CreatedAt);
  Read(j, "updated_at", out.UpdatedAt);
  Read(j, "lock_version", out.LockVersion);
}
void to_json(Json& j, const ManagedUser& in) {
  j = Json{{"id", in.ID},
           {"email", in.Email},
           {"role", in.Role},
           {"status", in.Status},
           {"disabled_at", in.DisabledAt ? Json(*in.DisabledAt) : Json(nullptr)},
           {"quota_bytes", in.QuotaBytes},
           {"used_bytes", in.UsedBytes},
           {"reserved_bytes", in.ReservedBytes},
           {"active_session_count", in.ActiveSessionCount},
           {"created_at", in.CreatedAt},
           {"updated_at", in.UpdatedAt},
           {"lock_version", in.LockVersion}};
}

void from_json(const Json& j, CreatedManagedUser& out) {
  RequireObject(j, "created managed user");
  Read(j, "id", out.ID);
  Read(j, "password_setup_token", out.PasswordSetupToken);
  Read(j, "password_setup_expires_at", out.PasswordSetupExpiresAt);
}
void to_json(Json& j, const CreatedManagedUser& in) {
  j = Json{{"id", in.ID},
           {"password_setup_token", in.PasswordSetupToken},
           {"password_setup_expires_at", in.PasswordSetupExpiresAt}};
}

// The identifier's key is user_id here but id in CreatedManagedUser. Mixing the two records up
// raises no error, as a missing key is none: the identifier just stays empty.
void from_json(const Json& j, ManagedPasswordReset& out) {
  RequireObject(j, "managed password reset");
  Read(j, "user_id", out.UserID);
  Read(j, "password_setup_token", out.PasswordSetupToken);
  Read(j, "password_setup_expires_at", out.PasswordSetupExpiresAt);
}
void to_json(Json& j, const ManagedPasswordReset& in) {
  j = Json{{"user_id", in.UserID},
           {"password_setup_token", in.PasswordSetupToken},
           {"password_setup_expires_at", in.PasswordSetupExpiresAt}};
}

}  // namespace tarnwell::remote
