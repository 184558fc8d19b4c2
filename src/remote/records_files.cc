// JSON forms of the session, file-space, sync and upload records.
#include <stdexcept>
#include <string>

#include "remote/records.h"

namespace tarnwell::remote {

using json_fields::Read;
using json_fields::RequireObject;

namespace json_fields {
// Null may pass because find() on a null value yields end(), just as for an empty object. An array
// given for a session fails with "cannot decode array into session": the message names the kind of
// value, not its content. This is a std::invalid_argument, while a wrong string or boolean raises
// nlohmann's own type error; std::exception is the base they share.
void RequireObject(const Json& j, const char* what) {
  if (j.is_object() || j.is_null()) return;
  throw std::invalid_argument(std::string("cannot decode ") + j.type_name() + " into " + what);
}
// The message holds the refused value itself: 2.5 under lock_version gives "cannot decode 2.5 into
// integer field lock_version". It must throw on every path, because Integer ends with this call
// and has no return after it.
void IntegerMismatch(const Json& value, const char* key) {
  throw std::invalid_argument("cannot decode " + value.dump() + " into integer field " + key);
}
}  // namespace json_fields

void from_json(const Json& j, SessionUser& out) {
  RequireObject(j, "user");
  Read(j, "id", out.ID);
  Read(j, "role", out.Role);
}
void to_json(Json& j, const SessionUser& in) { j = Json{{"id", in.ID}, {"role", in.Role}}; }

void from_json(const Json& j, SessionDevice& out) {
  RequireObject(j, "device");
  Read(j, "id", out.ID);
}
// The outer braces hold one key and value pair, which makes an object. With single braces the
// result would be the array ["id", value].
void to_json(Json& j, const SessionDevice& in) { j = Json{{"id", in.ID}}; }

void from_json(const Json& j, Session& out) {
  RequireObject(j, "session");
  // get_to inside Read finds the SessionUser and SessionDevice decoders by argument type. A null
  // user is skipped before its decoder runs and leaves User empty, while a string there fails with
  // "cannot decode string into user".
  Read(j, "user", out.User);
  Read(j, "device", out.Device);
  Read(j, "access_token", out.AccessToken);
  Read(j, "access_token_expires_at", out.AccessTokenExpires);
  Read(j, "refresh_token", out.RefreshToken);
  Read(j, "refresh_token_expires_at", out.RefreshTokenExpires);
}
void to_json(Json& j, const Session& in) {
  j = Json{{"user", in.User},
           {"device", in.Device},
           {"access_token", in.AccessToken},
           {"access_token_expires_at", in.AccessTokenExpires},
           {"refresh_token", in.RefreshToken},
           {"refresh_token_expires_at", in.RefreshTokenExpires}};
}

// Kind and the times are kept as plain text, so an unknown kind or a malformed time passes here.
// Fields are filled in order: when a later one throws, the earlier ones are already set.
void from_json(const Json& j, Node& out) {
  RequireObject(j, "node");
  Read(j, "id", out.ID);
  Read(j, "parent_id", out.ParentID);
  Read(j, "kind", out.Kind);
  Read(j, "name", out.Name);
  Read(j, "current_version_id", out.CurrentVersionID);
  Read(j, "created_at", out.CreatedAt);
  Read(j, "updated_at", out.UpdatedAt);
  Read(j, "lock_version", out.LockVersion);
}
// Empty strings are written as "", so a parent_id that arrived as null goes out as "" and not as
// null.
void to_json(Json& j, const Node& in) {
  j = Json{{"id", in.ID},
           {"parent_id", in.ParentID},
           {"kind", in.Kind},
           {"name", in.Name},
           {"current_version_id", in.CurrentVersionID},
           {"created_at", in.CreatedAt},
           {"updated_at", in.UpdatedAt},
           {"lock_version", in.LockVersion}};
}

void from_json(const Json& j, RecentEntry& out) {
  RequireObject(j, "recent entry");
  Read(j, "node", out.Node);
  Read(j, "accessed_at", out.AccessedAt);
}
void to_json(Json& j, const RecentEntry& in) {
  j = Json{{"node", in.Node}, {"accessed_at", in.AccessedAt}};
}

// Same shape as RecentEntry but for the key of the time. Decoding one as the other does not fail;
// it leaves the time empty.
void from_json(const Json& j, FavoriteEntry& out) {
  RequireObject(j, "favorite entry");
  Read(j, "node", out.Node);
  Read(j, "favorited_at", out.FavoritedAt);
}
void to_json(Json& j, const FavoriteEntry& in) {
  j = Json{{"node", in.Node}, {"favorited_at", in.FavoritedAt}};
}

void from_json(const Json& j, TrashEntry& out) {
  RequireObject(j, "trash entry");
  Read(j, "id", out.ID);
  Read(j, "original_parent_id", out.OriginalParentID);
  Read(j, "kind", out.Kind);
  Read(j, "name", out.Name);
  Read(j, "trashed_at", out.TrashedAt);
  Read(j, "purge_after", out.PurgeAfter);
}
void to_json(Json& j, const TrashEntry& in) {
  j = Json{{"id", in.ID},
           {"original_parent_id", in.OriginalParentID},
           {"kind", in.Kind},
           {"name", in.Name},
           {"trashed_at", in.TrashedAt},
           {"purge_after", in.PurgeAfter}};
}

// The number comes from version_number. Integers are checked against their type's range only, so a
// size_bytes of -1 is accepted, while current must be a real boolean: 1 is a type error.
void from_json(const Json& j, Version& out) {
  RequireObject(j, "version");
  Read(j, "id", out.ID);
  Read(j, "version_number", out.Number);
  Read(j, "size_bytes", out.SizeBytes);
  Read(j, "sha256", out.SHA256);
  Read(j, "created_at", out.CreatedAt);
  Read(j, "current", out.Current);
}
void to_json(Json& j, const Version& in) {
  j = Json{{"id", in.ID},         {"version_number", in.Number}, {"size_bytes", in.SizeBytes},
           {"sha256", in.SHA256}, {"created_at", in.CreatedAt},  {"current", in.Current}};
}

// All seven fields are strings, so neither the compiler nor the decoder notices a key paired with
// the wrong member. Keep both directions in step.
void from_json(const Json& j, Conflict& out) {
  RequireObject(j, "conflict");
  Read(j, "id", out.ID);
  Read(j, "node_id", out.NodeID);
  Read(j, "conflict_node_id", out.ConflictNodeID);
  Read(j, "base_version_id", out.BaseVersionID);
  Read(j, "server_version_id", out.ServerVersionID);
  Read(j, "incoming_version_id", out.IncomingVersionID);
  Read(j, "created_at", out.CreatedAt);
}
void to_json(Json& j, const Conflict& in) {
  j = Json{{"id", in.ID},
           {"node_id", in.NodeID},
           {"conflict_node_id", in.ConflictNodeID},
           {"base_version_id", in.BaseVersionID},
           {"server_version_id", in.ServerVersionID},
           {"incoming_version_id", in.IncomingVersionID},
           {"created_at", in.CreatedAt}};
}

void from_json(const Json& j, PurgeOperation& out) {
  RequireObject(j, "purge operation");
  Read(j, "id", out.ID);
  Read(j, "root_node_id", out.RootNodeID);
  Read(j, "status", out.Status);
  Read(j, "requested_at", out.RequestedAt);
}
void to_json(Json& j, const PurgeOperation& in) {
  j = Json{{"id", in.ID},
           {"root_node_id", in.RootNodeID},
           {"status", in.Status},
           {"requested_at", in.RequestedAt}};
}

void from_json(const Json& j, CreatedID& out) {
  RequireObject(j, "created identifier");
  Read(j, "id", out.ID);
}
void to_json(Json& j, const CreatedID& in) { j = Json{{"id", in.ID}}; }

void from_json(const Json& j, Snapshot& out) {
  RequireObject(j, "snapshot");
  // This identifier travels as snapshot_id; a plain id key would be ignored and leave ID empty.
  Read(j, "snapshot_id", out.ID);
  Read(j, "baseline_sequence", out.BaselineSequence);
  Read(j, "change_cursor", out.ChangeCursor);
  Read(j, "expires_at", out.ExpiresAt);
}
void to_json(Json& j, const Snapshot& in) {
  j = Json{{"snapshot_id", in.ID},
           {"baseline_sequence", in.BaselineSequence},
           {"change_cursor", in.ChangeCursor},
           {"expires_at", in.ExpiresAt}};
}

// An absent size_bytes and a size of 0 both end up as 0, so the record alone cannot tell them
// apart.
void from_json(const Json& j, SyncNode& out) {
  RequireObject(j, "sync node");
  Read(j, "id", out.ID);
  Read(j, "parent_id", out.ParentID);
  Read(j, "kind", out.Kind);
  Read(j, "name", out.Name);
  Read(j, "current_version_id", out.CurrentVersionID);
  Read(j, "trash_state", out.TrashState);
  Read(j, "lock_version", out.LockVersion);
  Read(j, "last_event_sequence", out.LastEventSequence);
  Read(j, "size_bytes", out.SizeBytes);
  Read(j, "sha256", out.SHA256);
}
void to_json(Json& j, const SyncNode& in) {
  j = Json{{"id", in.ID},
           {"parent_id", in.ParentID},
           {"kind", in.Kind},
           {"name", in.Name},
           {"current_version_id", in.CurrentVersionID},
           {"trash_state", in.TrashState},
           {"lock_version", in.LockVersion},
           {"last_event_sequence", in.LastEventSequence},
           {"size_bytes", in.SizeBytes},
           {"sha256", in.SHA256}};
}

void from_json(const Json& j, SyncEvent& out) {
  RequireObject(j, "sync event");
  Read(j, "event_id", out.EventID);
  Read(j, "sequence", out.Sequence);
  Read(j, "event_type", out.EventType);
  Read(j, "payload_version", out.PayloadVersion);
  auto payload = j.find("payload");
  // dump() writes the parsed value as compact text with object keys sorted: {"b": 1, "a": 2} is
  // stored as {"a":2,"b":1}. Null is not filtered out here as it is in Read, so a null payload
  // becomes the text "null" and only an absent key leaves Payload empty.
  if (payload != j.end()) out.Payload = payload->dump();
}
void to_json(Json& j, const SyncEvent& in) {
  j = Json{{"event_id", in.EventID},
           {"sequence", in.Sequence},
           {"event_type", in.EventType},
           {"payload_version", in.PayloadVersion}};
  // Parsed so that the payload nests as a JSON value; assigning the string would send it quoted
  // and escaped. The empty case is split off because parse() throws on empty text, as it does on
  // malformed text.
  j["payload"] = in.Payload.empty() ? Json(nullptr) : Json::parse(in.Payload);
}

void from_json(const Json& j, ChangePage& out) {
  // The cast selects the Page template; without it this function would call itself forever.
  // high_watermark is then read from the top level, beside "data" and "page", not from inside
  // "page".
  from_json(j, static_cast<Page<SyncEvent>&>(out));
  Read(j, "high_watermark", out.HighWatermark);
}
void to_json(Json& j, const ChangePage& in) {
  // Must come before the next line, as the Page encoder replaces j with a new object.
  to_json(j, static_cast<const Page<SyncEvent>&>(in));
  j["high_watermark"] = in.HighWatermark;
}

void from_json(const Json& j, SyncOperationResult& out) {
  RequireObject(j, "sync operation result");
  Read(j, "operation_id", out.OperationID);
  Read(j, "status", out.Status);
  Read(j, "code", out.Code);
  Read(j, "node_id", out.NodeID);
  Read(j, "name", out.Name);
  Read(j, "event_sequence", out.EventSequence);
}
void to_json(Json& j, const SyncOperationResult& in) {
  j = Json{{"operation_id", in.OperationID},
           {"status", in.Status},
           {"code", in.Code},
           {"node_id", in.NodeID},
           {"name", in.Name},
           {"event_sequence", in.EventSequence}};
}

void from_json(const Json& j, UploadSession& out) {
  RequireObject(j, "upload session");
  Read(j, "id", out.ID);
  Read(j, "status", out.Status);
  Read(j, "size_bytes", out.SizeBytes);
  Read(j, "part_size_bytes", out.PartSizeBytes);
  Read(j, "part_count", out.PartCount);
  Read(j, "instant_upload", out.InstantUpload);
  // Read checks each element as an int64_t and builds the list aside, so [1, 2.5] throws and
  // leaves CompletedParts as it was. Nothing compares the part numbers with part_count.
  Read(j, "completed_parts", out.CompletedParts);
  Read(j, "completed_node_id", out.CompletedNodeID);
  Read(j, "completed_version_id", out.CompletedVersionID);
  Read(j, "conflict_id", out.ConflictID);
}
// Every key is written, whatever its value: without completed parts the list goes out as [], and
// an unset conflict_id as "".
void to_json(Json& j, const UploadSession& in) {
  j = Json{{"id", in.ID},
           {"status", in.Status},
           {"size_bytes", in.SizeBytes},
           {"part_size_bytes", in.PartSizeBytes},
           {"part_count", in.PartCount},
           {"instant_upload", in.InstantUpload},
           {"completed_parts", in.CompletedParts},
           {"completed_node_id", in.CompletedNodeID},
           {"completed_version_id", in.CompletedVersionID},
           {"conflict_id", in.ConflictID}};
}

}  // namespace tarnwell::remote
