// SQLite access: one writer connection behind a mutex, a pool of reader connections.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwell::refserver {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Conn;

// A cached prepared statement; reset and unbound when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), done_(other.done_) {
    other.stmt_ = nullptr;
  }

  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, bool value) { return Bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Stmt& Bind(int index, std::string_view value);
  Stmt& Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Stmt& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Stmt& BindNull(int index);
  // Binds an empty text as NULL.
  Stmt& BindOpt(int index, const std::string& value) {
    return value.empty() ? BindNull(index) : Bind(index, value);
  }

  template <typename... Args>
  Stmt& With(const Args&... args) {
    int index = 1;
    (Bind(index++, args), ...);
    return *this;
  }

  bool Step();  // true when a row is available
  void Run();   // steps to completion
  int64_t Int(int column) const;
  std::string Text(int column) const;  // NULL reads as ""
  bool IsNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool done_ = false;  // stepping past the end would silently run the statement again
};

class Conn {
 public:
  explicit Conn(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Stmt Prepare(const char* sql);
  void Exec(const char* sql);
  int64_t Changes() const { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

class Db;

// A transaction. Write transactions hold the writer mutex from start to end, so every
// read-modify-write (sequence numbers, idempotency keys, lock versions) is serialised.
class Tx {
 public:
  Tx(Db& db, bool write);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Stmt Q(const char* sql) { return conn_->Prepare(sql); }
  void Exec(const char* sql) { conn_->Exec(sql); }
  int64_t Changes() const { return conn_->Changes(); }
  void Commit();
  bool write() const { return write_; }
  // Runs after a successful commit (notifications to stream subscribers).
  void AfterCommit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

 private:
  Db& db_;
  bool write_;
  bool done_ = false;
  Conn* conn_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::function<void()>> after_commit_;
};

class Db {
 public:
  explicit Db(std::string path);
  Tx Write() { return Tx(*this, true); }
  Tx Read() { return Tx(*this, false); }

 private:
  friend class Tx;
  Conn* AcquireReader();
  void ReleaseReader(Conn* conn);

  std::string path_;
  std::mutex write_mu_;
  std::unique_ptr<Conn> writer_;  // guarded by write_mu_
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Conn>> readers_;  // all reader connections; guarded by pool_mu_
  std::vector<Conn*> idle_readers_;             // guarded by pool_mu_
};

// Server-wide counters in the meta table (cursor and snapshot generations).
inline int64_t MetaValue(Tx& tx, const char* key) {
  auto q = tx.Q("SELECT value FROM meta WHERE key=?");
  q.Bind(1, key);
  return q.Step() ? q.Int(0) : 0;
}
inline void BumpMeta(Tx& tx, const char* key) {
  tx.Q("UPDATE meta SET value=value+1 WHERE key=?").Bind(1, key).Run();
}

}  // namespace tarnwell::refserver
