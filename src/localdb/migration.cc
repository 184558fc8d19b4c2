/*
 * Reads user_version and creates the schema inside one immediate transaction, so two processes
 * opening a new file cannot both find version 0 and run the script. Each early return after Begin
 * leaves the rollback to the destructor of the transaction.
 */
#include "localdb/migration.h"

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "localdb/connection.h"

namespace tarnwell::localdb {

// Generated at build time from migrations/0001_init.sql.
extern const char kMigration0001Init[];
extern const std::size_t kMigration0001InitSize;

namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kInitMigration = "migrations/0001_init";

}  // namespace

std::optional<std::string_view> EmbeddedMigration(std::string_view name) {
  if (name == kInitMigration) return std::string_view(kMigration0001Init, kMigration0001InitSize);
  return std::nullopt;
}

base::Status migrate(Connection& conn) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(Error::Wrap(tx.error(), "begin local migration"));

  auto read = conn.Prepare("PRAGMA user_version");
  auto row = read ? read->Step() : base::Result<bool>(Fail(read.error()));
  if (!row) return Fail(Error::Wrap(row.error(), "read local schema version"));
  // SQLite reports 0 for a database that never had a version set, which is how a new file is
  // recognised.
  int64_t version = *row ? read->Int(0) : 0;

  if (version > kSchemaVersion) {
    return Fail(fmt::format("local database schema {} requires a newer client", version));
  }
  if (version < 0) {
    return Fail(fmt::format("local database schema {} is not supported", version));
  }
  if (version == 0) {
    auto script = EmbeddedMigration(kInitMigration);
    if (!script) {
      return Fail(Error::Wrap(Error::New(fmt::format("{} is not embedded", kInitMigration)),
                              "read local migration"));
    }
    // The copy supplies the terminating NUL that ExecScript needs and a string_view does not
    // promise. The script runs inside the open transaction, so a BEGIN of its own would fail.
    // Nothing here writes user_version: that is left to the script.
    auto applied = conn.ExecScript(std::string(*script).c_str());
    if (!applied) return Fail(Error::Wrap(applied.error(), "apply local migration 1"));
  }
  if (auto committed = tx->Commit(); !committed) {
    return Fail(Error::Wrap(committed.error(), "commit local migration"));
  }
  return base::Ok();
}

}  // namespace tarnwell::localdb
