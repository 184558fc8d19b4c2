// The server's records, decoded and encoded by their JSON keys. Absent and null keys leave a
// field empty or zero; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnwell::remote {

using Json = nlohmann::json;

// A listing page: elements, the cursor of the next page and whether one follows.
template <typename T>
struct Page {
  std::vector<T> Data;
  std::string NextCursor;
  bool HasMore = false;
};

struct SessionUser {
  std::string ID;
  std::string Role;
};
struct SessionDevice {
  std::string ID;
};
struct Session {
  SessionUser User;
  SessionDevice Device;
  std::string AccessToken;
  std::string AccessTokenExpires;
  std::string RefreshToken;
  std::string RefreshTokenExpires;
};

struct Node {
  std::string ID;
  std::string ParentID;
  std::string Kind;
  std::string Name;
  std::string CurrentVersionID;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t LockVersion = 0;
};

struct RecentEntry {
  remote::Node Node;
  std::string AccessedAt;
};
struct FavoriteEntry {
  remote::Node Node;
  std::string FavoritedAt;
};

struct TrashEntry {
  std::string ID;
  std::string OriginalParentID;
  std::string Kind;
  std::string Name;
  std::string TrashedAt;
  std::string PurgeAfter;
};

struct Version {
  std::string ID;
  int64_t Number = 0;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::string CreatedAt;
  bool Current = false;
};

struct Conflict {
  std::string ID;
  std::string NodeID;
  std::string ConflictNodeID;
  std::string BaseVersionID;
  std::string ServerVersionID;
  std::string IncomingVersionID;
  std::string CreatedAt;
};

struct PurgeOperation {
  std::string ID;
  std::string RootNodeID;
  std::string Status;
  std::string RequestedAt;
};

// The answer of create and copy endpoints.
struct CreatedID {
  std::string ID;
};

struct Snapshot {
  std::string ID;  // "snapshot_id"
  int64_t BaselineSequence = 0;
  std::string ChangeCursor;
  std::string ExpiresAt;
};

struct SyncNode {
  std::string ID;
  std::string ParentID;
  std::string Kind;
  std::string Name;
  std::string CurrentVersionID;
  std::string TrashState;
  int64_t LockVersion = 0;
  int64_t LastEventSequence = 0;
  int64_t SizeBytes = 0;
  std::string SHA256;
};

struct SyncEvent {
  std::string EventID;
  int64_t Sequence = 0;
  std::string EventType;
  int PayloadVersion = 0;
  // The payload exactly as the server sent its JSON text; empty when absent.
  std::string Payload;
};

struct ChangePage : Page<SyncEvent> {
  int64_t HighWatermark = 0;
};

struct SyncOperationResult {
  std::string OperationID;
  std::string Status;
  std::string Code;
  std::string NodeID;
  std::string Name;
  int64_t EventSequence = 0;
};

struct UploadSession {
  std::string ID;
  std::string Status;
  int64_t SizeBytes = 0;
  int64_t PartSizeBytes = 0;
  int PartCount = 0;
  bool InstantUpload = false;
  std::vector<int64_t> CompletedParts;
  std::string CompletedNodeID;
  std::string CompletedVersionID;
  std::string ConflictID;
};

// One dispatched notification; never encoded.
struct StreamHint {
  std::string Event;
  std::string ID;
  std::string Data;
};

struct Share {
  std::string ID;
  std::string NodeID;
  std::string Name;
  std::string Kind;
  bool HasPassword = false;
  std::string ExpiresAt;
  std::optional<int64_t> MaxDownloads;  // absent: unlimited; left out when encoding
  int64_t DownloadCount = 0;
  std::string RevokedAt;  // empty while active; left out when encoding
  std::string CreatedAt;
};

struct CreatedShare : Share {
  std::string Token;
  std::string URL;
};

struct StorageUsage {
  int64_t QuotaBytes = 0;
  int64_t UsedBytes = 0;
  int64_t ReservedBytes = 0;
  int64_t AvailableBytes = 0;
  int64_t VersionBytes = 0;
  std::string UpdatedAt;
};

struct Device {
  std::string ID;
  std::string ClientInstanceID;
  std::string Name;
  std::string Platform;
  std::string AppVersion;
  std::string LastSeenAt;
  std::optional<std::string> RevokedAt;  // null while active
  std::string CreatedAt;
  int64_t LockVersion = 0;
  int ActiveSessionCount = 0;
  bool Current = false;
};

struct RenamedDevice {
  std::string ID;
  std::string Name;
  std::string UpdatedAt;
  int64_t LockVersion = 0;
};

struct ManagedUser {
  std::string ID;
  std::string Email;
  std::string Role;
  std::string Status;
  std::optional<std::string> DisabledAt;  // null when not disabled
  int64_t QuotaBytes = 0;
  int64_t UsedBytes = 0;
  int64_t ReservedBytes = 0;
  int ActiveSessionCount = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t LockVersion = 0;
};

struct CreatedManagedUser {
  std::string ID;
  std::string PasswordSetupToken;
  std::string PasswordSetupExpiresAt;
};

struct ManagedPasswordReset {
  std::string UserID;
  std::string PasswordSetupToken;
  std::string PasswordSetupExpiresAt;
};

// Decoding throws nlohmann exceptions on type mismatches; callers turn them into errors.
#define TARNWELL_REMOTE_RECORD_JSON(Type)   \
  void from_json(const Json& j, Type& out); \
  void to_json(Json& j, const Type& in);

TARNWELL_REMOTE_RECORD_JSON(SessionUser)
TARNWELL_REMOTE_RECORD_JSON(SessionDevice)
TARNWELL_REMOTE_RECORD_JSON(Session)
TARNWELL_REMOTE_RECORD_JSON(Node)
TARNWELL_REMOTE_RECORD_JSON(RecentEntry)
TARNWELL_REMOTE_RECORD_JSON(FavoriteEntry)
TARNWELL_REMOTE_RECORD_JSON(TrashEntry)
TARNWELL_REMOTE_RECORD_JSON(Version)
TARNWELL_REMOTE_RECORD_JSON(Conflict)
TARNWELL_REMOTE_RECORD_JSON(PurgeOperation)
TARNWELL_REMOTE_RECORD_JSON(CreatedID)
TARNWELL_REMOTE_RECORD_JSON(Snapshot)
TARNWELL_REMOTE_RECORD_JSON(SyncNode)
TARNWELL_REMOTE_RECORD_JSON(SyncEvent)
TARNWELL_REMOTE_RECORD_JSON(ChangePage)
TARNWELL_REMOTE_RECORD_JSON(SyncOperationResult)
TARNWELL_REMOTE_RECORD_JSON(UploadSession)
TARNWELL_REMOTE_RECORD_JSON(Share)
TARNWELL_REMOTE_RECORD_JSON(CreatedShare)
TARNWELL_REMOTE_RECORD_JSON(StorageUsage)
TARNWELL_REMOTE_RECORD_JSON(Device)
TARNWELL_REMOTE_RECORD_JSON(RenamedDevice)
TARNWELL_REMOTE_RECORD_JSON(ManagedUser)
TARNWELL_REMOTE_RECORD_JSON(CreatedManagedUser)
TARNWELL_REMOTE_RECORD_JSON(ManagedPasswordReset)

#undef TARNWELL_REMOTE_RECORD_JSON

namespace json_fields {
// A JSON object, or null (read as an empty object); anything else is a type error.
void RequireObject(const Json& j, const char* what);
// Throws the decoding error of a value that is not an integer of the record's type.
[[noreturn]] void IntegerMismatch(const Json& value, const char* key);

// An integer field: a whole JSON number that fits. A fraction, an exponent form, a boolean or
// an out-of-range number is a decoding error rather than a truncated (or undefined) conversion.
template <typename T>
T Integer(const Json& value, const char* key) {
  if (value.is_number_unsigned()) {
    auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      IntegerMismatch(value, key);
    }
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<int64_t>();
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
      IntegerMismatch(value, key);
    }
    return static_cast<T>(number);
  }
  IntegerMismatch(value, key);
}

template <typename T>
inline constexpr bool kIntegerField = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
struct IntegerListField : std::false_type {};
template <typename T>
struct IntegerListField<std::vector<T>> : std::bool_constant<kIntegerField<T>> {};

// Reads `key` into `out` unless it is absent or null.
template <typename T>
void Read(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (kIntegerField<T>) {
    out = Integer<T>(*it, key);
  } else if constexpr (IntegerListField<T>::value) {
    if (!it->is_array()) IntegerMismatch(*it, key);
    T list;
    for (const Json& element : *it) {
      list.push_back(Integer<typename T::value_type>(element, key));
    }
    out = std::move(list);
  } else {
    it->get_to(out);
  }
}
}  // namespace json_fields

template <typename T>
void from_json(const Json& j, Page<T>& out) {
  json_fields::RequireObject(j, "page");
  json_fields::Read(j, "data", out.Data);
  auto page = j.find("page");
  if (page != j.end() && !page->is_null()) {
    json_fields::RequireObject(*page, "page");
    json_fields::Read(*page, "next_cursor", out.NextCursor);
    json_fields::Read(*page, "has_more", out.HasMore);
  }
}

template <typename T>
void to_json(Json& j, const Page<T>& in) {
  j = Json::object();
  j["data"] = Json::array();
  for (const T& item : in.Data) j["data"].push_back(item);
  j["page"] = Json{{"next_cursor", in.NextCursor}, {"has_more", in.HasMore}};
}

}  // namespace tarnwell::remote
