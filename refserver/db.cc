/*
 * Wraps SQLite in scoped transactions. Db owns one writer connection and a growing pool of
 * readers; a Tx borrows one of them, opens a transaction and hands out statements from that
 * connection's cache. Values are bound from index 1, Step() moves to a row, and its columns are
 * read before the next step. A Tx that ends without Commit() is rolled back, so an exception on
 * the way undoes its writes.
 */
#include "db.h"

#include <fmt/format.h>

namespace tarnwell::refserver {
namespace {

// The whole schema; statements are idempotent so a restart reuses the data folder.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta VALUES ('cursor_generation', 1), ('snapshot_generation', 1),
  ('clock_offset_ms', 0);
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, password_hash TEXT, role TEXT NOT NULL,
  status TEXT NOT NULL, quota_bytes INTEGER NOT NULL, lock_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, disabled_at INTEGER,
  root_id TEXT NOT NULL, last_seq INTEGER NOT NULL DEFAULT 0,
  pruned_through INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, client_instance_id TEXT NOT NULL,
  name TEXT NOT NULL, platform TEXT NOT NULL, app_version TEXT NOT NULL,
  last_seen_at INTEGER NOT NULL, revoked_at INTEGER, created_at INTEGER NOT NULL,
  lock_version INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_user ON devices(user_id, client_instance_id);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT NOT NULL,
  access_hash TEXT NOT NULL UNIQUE, access_expires_at INTEGER NOT NULL,
  refresh_hash TEXT NOT NULL UNIQUE, refresh_expires_at INTEGER NOT NULL,
  revoked_at INTEGER, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS sessions_device ON sessions(device_id);
CREATE TABLE IF NOT EXISTS used_refresh_tokens (hash TEXT PRIMARY KEY, session_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS setup_tokens (
  hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER);
CREATE TABLE IF NOT EXISTS nodes (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, parent_id TEXT, kind TEXT NOT NULL,
  name TEXT NOT NULL, current_version_id TEXT, trash_state TEXT NOT NULL,
  trashed_at INTEGER, original_parent_id TEXT, lock_version INTEGER NOT NULL,
  last_event_seq INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS nodes_parent ON nodes(user_id, parent_id, trash_state, name);
CREATE INDEX IF NOT EXISTS nodes_parent_nocase
  ON nodes(user_id, parent_id, trash_state, name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS nodes_user ON nodes(user_id, trash_state);
CREATE TABLE IF NOT EXISTS versions (
  id TEXT PRIMARY KEY, node_id TEXT NOT NULL, user_id TEXT NOT NULL, number INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS versions_node ON versions(node_id, number);
CREATE INDEX IF NOT EXISTS versions_sha ON versions(sha256);
-- Each account's stored bytes, kept by triggers: summing every version on each upload made a
-- large account's uploads slower with every file.
CREATE TABLE IF NOT EXISTS user_usage (user_id TEXT PRIMARY KEY, used_bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS versions_usage_insert AFTER INSERT ON versions BEGIN
  INSERT INTO user_usage VALUES (NEW.user_id, NEW.size_bytes)
    ON CONFLICT(user_id) DO UPDATE SET used_bytes=used_bytes+excluded.used_bytes;
END;
CREATE TRIGGER IF NOT EXISTS versions_usage_delete AFTER DELETE ON versions BEGIN
  UPDATE user_usage SET used_bytes=used_bytes-OLD.size_bytes WHERE user_id=OLD.user_id;
END;
-- A data folder from before the table: its accounts start from their versions. An account with
-- a row has been counted by the triggers ever since.
INSERT OR IGNORE INTO user_usage SELECT user_id, SUM(size_bytes) FROM versions GROUP BY user_id;
CREATE TABLE IF NOT EXISTS events (
  user_id TEXT NOT NULL, seq INTEGER NOT NULL, event_id TEXT NOT NULL, event_type TEXT NOT NULL,
  payload TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (user_id, seq));
CREATE INDEX IF NOT EXISTS events_created ON events(user_id, created_at);
CREATE TABLE IF NOT EXISTS snapshots (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, baseline INTEGER NOT NULL,
  node_count INTEGER NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,
  generation INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS snapshot_nodes (
  snapshot_id TEXT NOT NULL, ord INTEGER NOT NULL, record TEXT NOT NULL,
  PRIMARY KEY (snapshot_id, ord));
CREATE TABLE IF NOT EXISTS sync_cursors (
  device_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, acknowledged_seq INTEGER NOT NULL,
  snapshot_id TEXT, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS idempotency (
  user_id TEXT NOT NULL, key TEXT NOT NULL, fingerprint TEXT NOT NULL, status INTEGER NOT NULL,
  body TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (user_id, key));
CREATE INDEX IF NOT EXISTS idempotency_created ON idempotency(created_at);
CREATE TABLE IF NOT EXISTS uploads (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, target_node_id TEXT, base_version_id TEXT,
  parent_id TEXT, name TEXT, size_bytes INTEGER NOT NULL, sha256 TEXT NOT NULL,
  part_size INTEGER NOT NULL, part_count INTEGER NOT NULL, status TEXT NOT NULL,
  instant INTEGER NOT NULL, completed_node_id TEXT, completed_version_id TEXT,
  conflict_id TEXT, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS uploads_user ON uploads(user_id, status);
CREATE INDEX IF NOT EXISTS uploads_status ON uploads(status, expires_at);
CREATE TABLE IF NOT EXISTS upload_parts (
  upload_id TEXT NOT NULL, number INTEGER NOT NULL, size_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL, PRIMARY KEY (upload_id, number));
CREATE TABLE IF NOT EXISTS conflicts (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, node_id TEXT NOT NULL,
  conflict_node_id TEXT NOT NULL, base_version_id TEXT NOT NULL,
  server_version_id TEXT NOT NULL, incoming_version_id TEXT NOT NULL,
  created_at INTEGER NOT NULL, resolved_at INTEGER, choice TEXT);
CREATE TABLE IF NOT EXISTS favorites (
  user_id TEXT NOT NULL, node_id TEXT NOT NULL, favorited_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, node_id));
CREATE TABLE IF NOT EXISTS recent (
  user_id TEXT NOT NULL, node_id TEXT NOT NULL, accessed_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, node_id));
CREATE TABLE IF NOT EXISTS purges (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, root_node_id TEXT NOT NULL, status TEXT NOT NULL,
  requested_at INTEGER NOT NULL, execute_after INTEGER NOT NULL, finished_at INTEGER);
CREATE TABLE IF NOT EXISTS shares (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, node_id TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE, password_hash TEXT, expires_at INTEGER NOT NULL,
  max_downloads INTEGER, download_count INTEGER NOT NULL DEFAULT 0, revoked_at INTEGER,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS shares_user ON shares(user_id, created_at);
)sql";

// sqlite3_errmsg describes the connection's latest call, so the check must directly follow the
// call it judges.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw DbError(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

}  // namespace

Stmt::~Stmt() {
  // A moved-from Stmt has a null handle and must leave the new owner's statement alone. Otherwise
  // the reset readies the cached handle for its next use, since SQLite refuses to bind to a
  // statement that is still mid-run.
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Stmt& Stmt::Bind(int index, int64_t value) {
  Check(db_, sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may die before the
  // statement runs.
  Check(db_,
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT),
        "bind");
  return *this;
}

Stmt& Stmt::BindNull(int index) {
  Check(db_, sqlite3_bind_null(stmt_, index), "bind");
  return *this;
}

bool Stmt::Step() {
  if (done_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // Set on errors as well as at the end, so a later Step() or Run() returns without executing the
  // statement again.
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(fmt::format("step: {}", sqlite3_errmsg(db_)));
}

// Also used after reading a row, to finish a SELECT before more statements run; leftover rows are
// dropped.
void Stmt::Run() {
  while (Step()) {
  }
}

// NULL reads as 0, so use IsNull where the two differ.
int64_t Stmt::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return "";
  // Taking the length from SQLite keeps text with embedded zero bytes whole.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Conn::Conn(const std::string& path) {
  // NOMUTEX turns off SQLite's own locking for the connection, so two threads must not use one
  // Conn at the same time.
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("open database: " + message);
  }
  // Waits up to 10 seconds for another connection's lock before failing as busy. It is set first
  // so that it also covers the switch to WAL.
  sqlite3_busy_timeout(db_, 10000);
  Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

Conn::~Conn() {
  // sqlite3_close fails while prepared statements remain, so they are finalized first.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Stmt Conn::Prepare(const char* sql) {
  // The key is the pointer, not the text. Pass string literals: a buffer refilled with other SQL
  // would find the old statement. Two live Stmts from one literal on one connection share a
  // handle, so end the first before preparing it again.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    Check(db_, sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), "prepare");
    it = cache_.emplace(sql, stmt).first;
  }
  return Stmt(db_, it->second);
}

void Conn::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown";
    sqlite3_free(error);
    throw DbError(fmt::format("exec: {}", message));
  }
}

Tx::Tx(Db& db, bool write) : db_(db), write_(write) {
  if (write) {
    // With the mutex taken before BEGIN IMMEDIATE, writers sharing this Db queue here and not on
    // SQLite's busy timeout. If BEGIN throws, the destruction of lock_ frees the mutex.
    lock_ = std::unique_lock<std::mutex>(db.write_mu_);
    conn_ = db.writer_.get();
    conn_->Exec("BEGIN IMMEDIATE");
  } else {
    conn_ = db.AcquireReader();
    // A constructor that throws gets no destructor call, so the reader must be handed back here or
    // the pool would lose it.
    try {
      conn_->Exec("BEGIN");
    } catch (...) {
      db.ReleaseReader(conn_);
      throw;
    }
  }
}

Tx::~Tx() {
  if (!done_) {
    // A destructor may run while another exception is in flight and must not throw, so a failed
    // rollback is swallowed.
    try {
      conn_->Exec("ROLLBACK");
    } catch (...) {
    }
  }
  // Comes after the rollback, since the next borrower's BEGIN would fail inside an open
  // transaction. A writer's mutex is freed later still, when lock_ is destroyed.
  if (!write_) db_.ReleaseReader(conn_);
}

void Tx::Commit() {
  // If this throws, done_ stays false: the destructor tries a rollback and no callback runs.
  conn_->Exec("COMMIT");
  done_ = true;
  // Released before the callbacks, so one of them may open a write transaction itself; a thread
  // cannot lock a std::mutex it already holds.
  if (lock_.owns_lock()) lock_.unlock();
  for (auto& fn : after_commit_) fn();
  after_commit_.clear();
}

Db::Db(std::string path) : path_(std::move(path)) {
  // The writer creates the database file and the schema before the first reader is opened on
  // demand.
  writer_ = std::make_unique<Conn>(path_);
  writer_->Exec(kSchema);
}

Conn* Db::AcquireReader() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (idle_readers_.empty()) {
    // The pool has no limit and grows to the largest number of reads open at once. readers_ owns
    // the connections, while idle_readers_ only points at them.
    readers_.push_back(std::make_unique<Conn>(path_));
    return readers_.back().get();
  }
  Conn* conn = idle_readers_.back();
  idle_readers_.pop_back();
  return conn;
}

// The caller must have ended its transaction and must not use conn afterwards.
void Db::ReleaseReader(Conn* conn) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  idle_readers_.push_back(conn);
}

}  // namespace tarnwell::refserver
