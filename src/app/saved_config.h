// The record of config.json: identity of the installation and of the signed-in user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::app {

struct SavedConfig {
  std::string InstanceID;
  std::string Server;
  std::string UserID;
  std::string DeviceID;
  std::string UserRole;      // left out of the file when empty
  int64_t ScopeVersion = 0;  // left out of the file when 0
};

// Compact JSON, keys in the record's order, no trailing newline.
std::string EncodeSavedConfig(const SavedConfig& config);
// Unknown keys are ignored; absent keys and nulls leave the field as it was.
base::Status DecodeSavedConfig(std::string_view text, SavedConfig* config);

}  // namespace tarnwell::app
