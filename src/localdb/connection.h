// One SQLite connection with prepared statements, RAII transactions and cancellation through the
// caller's context. Not thread-safe: the store lends it to one operation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell::localdb {

// Payload of an error that SQLite reported, so callers can tell busy from constraint failures.
struct SqliteFailure {
  int code = 0;           // primary result code, e.g. SQLITE_BUSY
  int extended_code = 0;  // extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE
};

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is bound as TEXT, bytes as BLOB.
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, int64_t value);
  Statement& BindBlob(int index, std::string_view bytes);
  // Binds the arguments to parameters 1, 2, ... in order.
  template <typename... Args>
  Statement& BindAll(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Steps to the end, ignoring any rows.
  base::Status Run();
  // Ready for another round of bindings.
  void Reset();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  // The text of the current row without a copy: valid until the next Step, Reset or column read.
  std::string_view TextView(int column) const;
  std::string Blob(int column) const;

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* statement, std::string sql);

  Connection* connection_;
  sqlite3_stmt* statement_;
  std::string sql_;     // the key under which the connection keeps it for reuse
  int bind_error_ = 0;  // first failed bind, reported by the next Step
};

class Connection {
 public:
  // Opens (and creates) the database named by a file: URI. No setting is applied yet.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& uri);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The four connection settings, applied and then read back to confirm they are in force.
  base::Status ApplySettings();

  // The context whose cancellation interrupts running statements; null for none.
  void SetContext(const base::Context* context) { context_ = context; }
  // Succeeds unless the current context is cancelled or past its deadline.
  base::Status CheckContext() const;

  base::Result<Statement> Prepare(std::string_view sql);
  // Prepares and binds in one step.
  template <typename... Args>
  base::Result<Statement> Query(std::string_view sql, const Args&... args) {
    auto statement = Prepare(sql);
    if (statement) statement->BindAll(args...);
    return statement;
  }
  // Prepares, binds and runs a statement that returns no rows.
  template <typename... Args>
  base::Status Run(std::string_view sql, const Args&... args) {
    auto statement = Query(sql, args...);
    if (!statement) return base::Fail(statement.error());
    return statement->Run();
  }
  // Runs a script of several statements.
  base::Status ExecScript(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  bool InTransaction() const;
  // Rolls back an open transaction, never interrupted by the context; errors are dropped
  // because the caller is already failing.
  void RollbackQuietly();
  // Runs a statement that the context must not interrupt halfway (COMMIT, ROLLBACK).
  base::Status RunUninterrupted(const char* sql);
  // Closes the handle; later calls fail.
  base::Status Close();

  // The error for a failed SQLite call: the context's error when the call was interrupted by
  // cancellation, otherwise SQLite's message with its codes as payload.
  base::Error ErrorFor(int result_code) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  static int onProgress(void* self);
  // Takes back a statement its holder is done with, reset and unbound, for the next Prepare of
  // the same text; finalizes it when one is already kept or the cache is full.
  void recycle(std::string sql, sqlite3_stmt* statement);
  void finalizeCached();

  sqlite3* db_;
  const base::Context* context_ = nullptr;
  // Idle prepared statements by their SQL text: compiling a statement costs more than running
  // the short ones the sync engine issues per event and per file.
  std::unordered_map<std::string, sqlite3_stmt*> cached_;
};

// A write transaction that rolls back when it goes out of scope without a commit.
class Transaction {
 public:
  // BEGIN IMMEDIATE: the write lock is taken up front, so the transaction never has to upgrade
  // a read lock and fail with busy halfway through.
  static base::Result<Transaction> Begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Status Commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;  // null once committed or moved from
};

}  // namespace tarnwell::localdb
