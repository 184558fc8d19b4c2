/*
 * Opens and closes the single database connection and lends it to one operation at a time. acquire
 * waits until busy_ is false, sets it and returns a Lease, whose destructor calls release to wake
 * the waiters. Close uses the same mutex and condition variable, so it takes the connection away
 * only when no lease is out. An operation holding a lease must not call one that acquires another,
 * as it would wait for itself; shared steps such as upsertSettingLocked therefore take the
 * Connection directly.
 */
#include "localdb/store.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/stop_wait.h"
#include "localdb/connection.h"
#include "localdb/connection_string.h"
#include "localdb/migration.h"
#include "localdb/store_internal.h"
#include "localdb/text_checks.h"
#include "platform/files.h"

namespace tarnwell::localdb {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// The folder part of a path, through UTF-8 (a narrow path would be the ANSI code page on Windows).
std::string parentOf(std::string_view path) {
  std::u8string parent = fs::path(std::u8string(path.begin(), path.end())).parent_path().u8string();
  return std::string(parent.begin(), parent.end());
}

}  // namespace

Store::Store(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

// After an explicit Close this does nothing, since closed_ is already set. A failure to close has
// no caller to go to and is dropped.
Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, std::string_view path) {
  if (path.empty()) return Fail("local database path is empty");
  if (auto made = platform::MakePrivateDirectories(parentOf(path)); !made) {
    return Fail(Error::Wrap(made.error(), "create local state directory"));
  }
  auto absolute = platform::AbsolutePath(std::string(path));
  if (!absolute) return Fail(Error::Wrap(absolute.error(), "resolve local database path"));

  auto connection = Connection::Open(ConnectionString(*absolute));
  if (!connection) return Fail(Error::Wrap(connection.error(), "connect local database"));
  (*connection)->SetContext(&ctx);
  if (auto status = (*connection)->CheckContext(); !status) {
    return Fail(Error::Wrap(status.error(), "connect local database"));
  }
  if (auto applied = (*connection)->ApplySettings(); !applied) {
    return Fail(Error::Wrap(applied.error(), "connect local database"));
  }
  if (auto migrated = migrate(**connection); !migrated) return Fail(migrated.error());
  (*connection)->SetContext(nullptr);
  // The connection outlives this call but the caller's context may not, hence the reset just
  // above. The failure paths need no reset, because they destroy the connection.
  return std::unique_ptr<Store>(new Store(std::move(*connection)));
}

Status Store::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::Ok();
  // Set before the wait below, so that a caller woken by release gets ErrClosed instead of taking
  // the connection ahead of Close. A second Close returns at once, even while the first still
  // waits.
  closed_ = true;
  idle_.notify_all();  // callers waiting for the connection give up
  idle_.wait(lock, [this] { return !busy_; });
  std::unique_ptr<Connection> connection = std::move(connection_);
  lock.unlock();
  if (auto closed = connection->Close(); !closed) {
    return Fail(Error::Wrap(closed.error(), "close local database"));
  }
  return base::Ok();
}

Result<Store::Lease> Store::acquire(const Context& ctx) {
  TW_TRY(ctx.Err());
  std::unique_lock lock(mu_);
  auto ready = [this] { return closed_ || !busy_; };
  // WaitUntilReady may also return because the context ended, so the context is checked after each
  // wait. Giving up here leaves busy_ untouched and nothing to release.
  while (!ready()) {
    base::WaitUntilReady(idle_, lock, ctx, ctx.Deadline(), ready);
    TW_TRY(ctx.Err());
  }
  if (closed_) return Fail(ErrClosed);
  busy_ = true;
  // The Lease moves into the Result, and the move clears the temporary's store pointer. Otherwise
  // its destructor would call release here, which locks mu_ while this function still holds it.
  return Lease(this, ctx);
}

// The context is cleared while busy_ is still true, when neither another operation nor Close can
// touch connection_. The notification goes out under the lock, so a Close run by the destructor
// cannot finish and destroy idle_ first. It must reach all waiters: a single wake-up could go to
// an acquire that gives up, leaving Close asleep.
void Store::release() {
  connection_->SetContext(nullptr);
  std::lock_guard lock(mu_);
  busy_ = false;
  idle_.notify_all();
}

Result<std::string> Store::Setting(const Context& ctx, std::string_view key) {
  auto phrase = [&] { return fmt::format("read local setting {}", key); };
  LOCALDB_TRY(lease, acquire(ctx), phrase());
  LOCALDB_TRY(query, lease->conn().Query("SELECT value FROM settings WHERE key=?", key), phrase());
  LOCALDB_TRY(row, query->Step(), phrase());
  // A key without a row and a key saved with an empty value give the same answer.
  if (!*row) return std::string();
  return query->Text(0);
}

Status Store::SetSetting(const Context& ctx, std::string_view key, std::string_view value) {
  if (IsBlank(key)) return Fail("empty setting key");
  auto phrase = [&] { return fmt::format("save local setting {}", key); };
  LOCALDB_TRY(lease, acquire(ctx), phrase());
  TW_TRY_WRAP(upsertSettingLocked(lease->conn(), key, value), phrase());
  return base::Ok();
}

Status upsertSettingLocked(Connection& conn, std::string_view key, std::string_view value) {
  return conn.Run(
      "INSERT INTO settings(key,value) VALUES(?,?) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      key, value);
}

}  // namespace tarnwell::localdb
