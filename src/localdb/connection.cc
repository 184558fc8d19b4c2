/*
 * Wraps SQLite in owning types. Prepare takes a compiled statement out of the connection's cache
 * or compiles one, and the Statement destructor hands it back through recycle, so a Statement must
 * not outlive its Connection. The context is looked at before each step and, through the progress
 * handler, during it; ErrorFor turns the resulting interrupt back into the context's own error. A
 * Transaction that is not committed rolls back when destroyed.
 */
#include "localdb/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>

#include "localdb/connection_string.h"

namespace tarnwell::localdb {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

// Virtual-machine steps between two looks at the context: often enough to stop a long statement
// promptly, rarely enough to cost nothing measurable.
constexpr int kProgressInterval = 1000;

// Distinct statement texts kept prepared. The store issues a few dozen; texts built with a
// variable number of parameters beyond that are compiled each time.
constexpr size_t kMaxCachedStatements = 128;

// Keeps both codes as a payload, so callers can test for a kind of failure without reading the
// message.
Error sqliteError(int code, int extended_code, std::string message) {
  return Error::WithPayload(SqliteFailure{code, extended_code}, std::move(message));
}

}  // namespace

// ---- Statement ----

Statement::Statement(Connection* connection, sqlite3_stmt* statement, std::string sql)
    : connection_(connection), statement_(statement), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(other.statement_),
      sql_(std::move(other.sql_)),
      bind_error_(other.bind_error_) {
  // Without this both objects would hand the same statement to recycle.
  other.statement_ = nullptr;
}

Statement::~Statement() {
  if (statement_ != nullptr) connection_->recycle(std::move(sql_), statement_);
}

Statement& Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
  // outlive it.
  int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  // The first failure is kept until Step reports it, which lets calls be chained without a check
  // after each.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  // A null pointer would bind NULL; an empty blob needs a real address.
  const void* data = bytes.empty() ? static_cast<const void*>("") : bytes.data();
  int rc = sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Result<bool> Statement::Step() {
  // Reported before anything runs, so a statement with a failed binding never executes.
  if (bind_error_ != 0) return Fail(connection_->ErrorFor(bind_error_));
  // A short statement may finish before the progress handler ever runs, so look first.
  if (auto status = connection_->CheckContext(); !status) {
    sqlite3_reset(statement_);
    return Fail(status.error());
  }
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset because its message is read from the connection handle,
  // which later calls may change.
  Error error = connection_->ErrorFor(rc);
  sqlite3_reset(statement_);
  return Fail(std::move(error));
}

Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return base::Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(statement_);
  // sqlite3_reset keeps the old bindings, so they are cleared separately; parameters are NULL
  // until bound again.
  sqlite3_clear_bindings(statement_);
  bind_error_ = 0;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::Text(int column) const {
  // The text is fetched before its size, because the fetch may convert the value and the byte
  // count must describe the converted form. NULL reads as an empty string.
  const auto* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

// Points into SQLite's own buffer, so the view is good only until the next step, reset or type
// conversion of this column, or the end of the statement.
std::string_view Statement::TextView(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

std::string Statement::Blob(int column) const {
  const void* blob = sqlite3_column_blob(statement_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as
  // empty.
  if (blob == nullptr) return {};
  return std::string(static_cast<const char*>(blob),
                     static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db) {
  // With extended codes on, results carry detail above the low byte, which is why comparisons
  // elsewhere mask with 0xff: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps this raw pointer, so the object must stay at one address; Open returns it on the
  // heap.
  sqlite3_progress_handler(db_, kProgressInterval, &Connection::onProgress, this);
}

Connection::~Connection() {
  // Statements go first, since sqlite3_close_v2 keeps the database open until the last one is
  // finalized.
  finalizeCached();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::recycle(std::string sql, sqlite3_stmt* statement) {
  // Reset ends a half-read query, so that it holds no read snapshot while it waits.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (db_ == nullptr || cached_.size() >= kMaxCachedStatements) {
    sqlite3_finalize(statement);
    return;
  }
  // Two statements with the same text can be in use at once; the first one returned takes the slot
  // and the other is finalized.
  auto [slot, inserted] = cached_.try_emplace(std::move(sql), statement);
  if (!inserted) sqlite3_finalize(statement);
}

void Connection::finalizeCached() {
  for (auto& [sql, statement] : cached_) sqlite3_finalize(statement);
  cached_.clear();
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& uri) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails, and its message is more precise.
    // Only without one does the generic text for the code have to serve.
    Error error = db == nullptr
                      ? sqliteError(rc, rc, sqlite3_errstr(rc))
                      : sqliteError(rc & 0xff, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    // Comes after the message has been copied out of the handle, and does nothing for a null one.
    sqlite3_close_v2(db);
    return Fail(std::move(error));
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

Status Connection::ApplySettings() {
  for (const ConnectionSetting& setting : kConnectionSettings) {
    // Names and values come from our own constant table, never from outside.
    auto set = Run(fmt::format("PRAGMA {}={}", setting.name, setting.value));
    if (!set) return set;
    auto read = Prepare(fmt::format("PRAGMA {}", setting.name));
    if (!read) return Fail(read.error());
    auto row = read->Step();
    if (!row) return Fail(row.error());
    std::string value = *row ? read->Text(0) : std::string();
    if (value != setting.in_force) {
      return Fail(fmt::format("{} is {}, not {}", setting.name, value, setting.in_force));
    }
  }
  return base::Ok();
}

Status Connection::CheckContext() const {
  // Without a context nothing can be cancelled.
  if (context_ == nullptr) return base::Ok();
  return context_->Err();
}

int Connection::onProgress(void* self) {
  const auto* connection = static_cast<const Connection*>(self);
  // A non-zero result makes SQLite stop the running statement with SQLITE_INTERRUPT.
  return connection->context_ != nullptr && connection->context_->Done() ? 1 : 0;
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail(ErrorFor(SQLITE_MISUSE));
  std::string key(sql);
  if (auto cached = cached_.find(key); cached != cached_.end()) {
    sqlite3_stmt* statement = cached->second;
    // A statement leaves the cache while in use, so preparing the same text again meanwhile
    // compiles a second one instead of sharing its cursor and bindings.
    cached_.erase(cached);
    return Statement(this, statement, std::move(key));
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return Fail(ErrorFor(rc));
  }
  return Statement(this, statement, std::move(key));
}

Status Connection::ExecScript(const char* sql) {
  if (auto status = CheckContext(); !status) return status;
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return base::Ok();
  Error error = ErrorFor(rc);
  // An error without the SQLite payload is the context's own and is kept, so a cancelled script
  // still reports cancellation.
  if (message != nullptr && error.As<SqliteFailure>() != nullptr) {
    error = sqliteError(rc & 0xff, rc, message);
  }
  // sqlite3_exec allocated the message, so it is released here once copied.
  sqlite3_free(message);
  return Fail(std::move(error));
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK.
bool Connection::InTransaction() const { return db_ != nullptr && !sqlite3_get_autocommit(db_); }

void Connection::RollbackQuietly() {
  if (!InTransaction()) return;  // SQLite may already have rolled back an interrupted write
  (void)RunUninterrupted("ROLLBACK");
}

Status Connection::RunUninterrupted(const char* sql) {
  const base::Context* saved = context_;
  // Detaching the context silences both the check in Step and the progress handler. Otherwise a
  // cancelled context would refuse the very ROLLBACK that has to clean up after it.
  context_ = nullptr;
  Status status = Run(sql);
  context_ = saved;
  return status;
}

Status Connection::Close() {
  if (db_ == nullptr) return base::Ok();
  // Cached statements would make the close below fail with SQLITE_BUSY, as one still held by a
  // caller does. In that case db_ stays set and Close can be tried again.
  finalizeCached();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return Fail(ErrorFor(rc));
  db_ = nullptr;
  return base::Ok();
}

Error Connection::ErrorFor(int result_code) const {
  // The interrupt comes from onProgress, so the caller is given the reason the context stopped.
  if ((result_code & 0xff) == SQLITE_INTERRUPT) {
    if (auto status = CheckContext(); !status) return status.error();
  }
  if (db_ == nullptr) {
    return sqliteError(result_code & 0xff, result_code, "local database connection is closed");
  }
  int extended = sqlite3_extended_errcode(db_);
  // The handle's message belongs to the last failing call, which is not always this one (a bind
  // error, for one).
  std::string message =
      (extended & 0xff) == (result_code & 0xff) ? sqlite3_errmsg(db_) : sqlite3_errstr(result_code);
  return sqliteError(result_code & 0xff, extended, std::move(message));
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Connection& connection) {
  // IMMEDIATE takes the write lock at once, so a clash with another writer shows up here and not
  // halfway through the work.
  if (auto status = connection.Run("BEGIN IMMEDIATE"); !status) return Fail(status.error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

Transaction::~Transaction() {
  // A destructor cannot report a failure, so the rollback's result is dropped.
  if (connection_ != nullptr) connection_->RollbackQuietly();
}

Status Transaction::Commit() {
  if (connection_ == nullptr) return Fail("transaction is already finished");
  // Cancellation before the commit abandons the transaction; once COMMIT starts it runs to the
  // end, so a caller never sees a failure for a transaction that was in fact committed.
  if (auto status = connection_->CheckContext(); !status) return status;
  // After a failure connection_ is still set, so the commit can be retried or the destructor rolls
  // back.
  if (auto status = connection_->RunUninterrupted("COMMIT"); !status) return status;
  connection_ = nullptr;
  return base::Ok();
}

}  // namespace tarnwell::localdb
