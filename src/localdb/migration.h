// Schema versions of the local database and the one-step migration that creates version 1.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace tarnwell::localdb {

class Connection;

inline constexpr int kSchemaVersion = 1;

// The embedded script of a migration by resource name ("migrations/0001_init"), or nullopt.
std::optional<std::string_view> EmbeddedMigration(std::string_view name);

// Brings the database to kSchemaVersion in one transaction; refuses a newer schema and leaves
// the file as it was on any failure.
base::Status migrate(Connection& conn);

}  // namespace tarnwell::localdb
