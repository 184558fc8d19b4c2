/*
 * Converts the configuration record to compact JSON and back. Decoding fills a copy of the
 * caller's record field by field and assigns it only when the whole text has passed, so an error
 * leaves the caller's record as it was. A JSON null decodes as an empty update and succeeds.
 */
#include "app/saved_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwell::app {
namespace {

// Succeeds without touching `out` when the key is absent or null; a value of another type fails
// with the key and the type found.
base::Status readString(const nlohmann::json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Fail(fmt::format("field \"{}\" must be a string, not {}", key, it->type_name()));
  }
  *out = it->get<std::string>();
  return base::Ok();
}

}  // namespace

std::string EncodeSavedConfig(const SavedConfig& config) {
  nlohmann::ordered_json j;
  j["instance_id"] = config.InstanceID;
  j["server"] = config.Server;
  j["user_id"] = config.UserID;
  j["device_id"] = config.DeviceID;
  if (!config.UserRole.empty()) j["user_role"] = config.UserRole;
  if (config.ScopeVersion != 0) j["scope_version"] = config.ScopeVersion;
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw from
  // dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Status DecodeSavedConfig(std::string_view text, SavedConfig* config) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) return base::Fail(fmt::format("expected a JSON object, not {}", j.type_name()));
  // Starting from the current values is what lets absent keys keep them.
  SavedConfig decoded = *config;
  TW_TRY(readString(j, "instance_id", &decoded.InstanceID));
  TW_TRY(readString(j, "server", &decoded.Server));
  TW_TRY(readString(j, "user_id", &decoded.UserID));
  TW_TRY(readString(j, "device_id", &decoded.DeviceID));
  TW_TRY(readString(j, "user_role", &decoded.UserRole));
  if (auto it = j.find("scope_version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return base::Fail(fmt::format("field \"scope_version\" must be an integer, not {}",
                                    it->type_name()));
    }
    decoded.ScopeVersion = it->get<int64_t>();
  }
  *config = std::move(decoded);
  return base::Ok();
}

}  // namespace tarnwell::app
