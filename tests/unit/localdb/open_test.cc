// Opening, the schema and its migration, settings and closing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "localdb/connection.h"
#include "localdb/store_internal.h"
#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::RawDB;
using testing_support::StoreTest;
using testing_support::TempDir;

// A semicolon follows every row, the last one too, so one row "a" gives "a;" and no rows give an
// empty string. The expected texts below therefore end in a semicolon.
std::string join(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& row : rows) out += row + ";";
  return out;
}

// The store stays open for the whole test while a second, raw connection inspects the file. This
// matters for the side files: SQLite normally removes them when the last connection closes.
TEST(OpenTest, CreatesDirectoryChainAndVersionOneSchema) {
  TempDir dir;
  auto file = dir.path() / "a" / "b" / "profile.sqlite";
  auto store = Store::Open(base::Context(), file.string());
  ASSERT_TRUE(store.has_value()) << store.error().Text();

  for (auto sub : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat info {};
    ASSERT_EQ(::stat(sub.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions. Each directory that
    // was created must be open to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-shm"));

  RawDB raw(file);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "1");
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(join(raw.Rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")),
            "expected_writes;inbox;nodes;operations;settings;snapshot_nodes;sync_state;"
            "transfers;work_items;");
  // SQLite makes its own sqlite_autoindex entries for UNIQUE and PRIMARY KEY constraints. They are
  // filtered out so that only the indexes the schema names are compared.
  EXPECT_EQ(join(raw.Rows("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE "
                          "'sqlite_autoindex%' ORDER BY name")),
            "nodes_parent_idx;operations_pending_idx;transfers_pending_idx;"
            "work_items_pending_idx;");
  // One row is seeded with id 1. The four bars in a row stand for three empty text columns between
  // the numbers.
  EXPECT_EQ(join(raw.Rows("SELECT * FROM sync_state")), "1|0|0|0||||0|uninitialized;");
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
}

// The constraints of the file format, shown by writes that must be refused.
TEST(OpenTest, SchemaRefusesRowsOutsideItsConstraints) {
  TempDir dir;
  auto file = dir.path() / "p.sqlite";
  // The store is a temporary that is gone when this statement ends, so the raw connection below
  // finds a finished schema and no open store.
  ASSERT_TRUE(Store::Open(base::Context(), file.string()).has_value());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // SQLite keeps this setting per connection, not in the file, and it is normally off. Without it
  // the work item for the missing sequence 99 would be accepted, and deleting the inbox event
  // would leave its work item behind.
  sqlite3_exec(db, "PRAGMA foreign_keys=1", nullptr, nullptr, nullptr);
  // Each statement is meant to break one rule, such as a second state row, a negative sequence or
  // an unknown kind. The pair of nodes has different ids and paths, "a" and "A", but shares the
  // path_key "a", which must be unique.
  const char* refused[] = {
      "INSERT INTO sync_state(id) VALUES (2)",
      "UPDATE sync_state SET received_sequence=-1",
      "INSERT INTO nodes(id,path,path_key,kind) VALUES ('n','a','a','link')",
      "INSERT INTO nodes(id,path,path_key,kind,trashed) VALUES ('n','a','a','file',2)",
      "INSERT INTO nodes(id,path,path_key,kind) VALUES ('n','a','a','file'),('m','A','a','file')",
      "INSERT INTO inbox(sequence,event_id,event_type,payload_version,payload_json,applied) "
      "VALUES (1,'e','t',1,'{}',2)",
      "INSERT INTO work_items(id,sequence,node_id,kind,payload_json) VALUES ('w',99,'n','k','{}')",
      "INSERT INTO operations(operation_id,idempotency_key,kind,node_id,path,request_json,"
      "status,created_at) VALUES ('o','k','x','n','p','{}','done','t')",
      "INSERT INTO transfers(id,operation_id,direction,local_path,updated_at) "
      "VALUES ('t','o','sideways','/p','t')",
  };
  for (const char* sql : refused) {
    // Only the failure is checked, not its reason. A misspelt column would also satisfy this, so a
    // new entry has to be valid in all but the one point it tests.
    EXPECT_NE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Work items go with their inbox event.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO inbox VALUES (1,'e','t',1,'{}',0);"
                         "INSERT INTO work_items(id,sequence,node_id,kind,payload_json) "
                         "VALUES ('w',1,'n','k','{}');"
                         "DELETE FROM inbox;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(RawDB(file).One("SELECT COUNT(*) FROM work_items"), "0");
}

TEST(OpenTest, ReopeningAppliesNothingAndKeepsData) {
  TempDir dir;
  auto file = dir.path() / "p.sqlite";
  base::Context ctx;
  {
    // The inner block destroys the first store before the file is opened again, so the second Open
    // meets a file left by an earlier run.
    auto store = Store::Open(ctx, file.string());
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->SetSetting(ctx, "sync_root", "/data").has_value());
  }
  // The SQL text of the whole schema is kept between the two runs, so that a table or index
  // altered by reopening shows up as a difference.
  std::string schema = join(RawDB(file).Rows("SELECT sql FROM sqlite_master ORDER BY name"));
  auto store = Store::Open(ctx, file.string());
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ(*(*store)->Setting(ctx, "sync_root"), "/data");
  RawDB raw(file);
  EXPECT_EQ(join(raw.Rows("SELECT sql FROM sqlite_master ORDER BY name")), schema);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sync_state"), "1");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "1");
}

TEST(OpenTest, RefusesNewerSchemaAndLeavesItsContent) {
  TempDir dir;
  auto file = dir.path() / "p.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Version 2 is one above the version Open writes, and the table gives the file content that the
  // refusal has to leave alone.
  sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version=2;", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  EXPECT_FAILS_WITH(Store::Open(base::Context(), file.string()),
                    "local database schema 2 requires a newer client");
  RawDB raw(file);
  EXPECT_EQ(raw.One("PRAGMA user_version"), "2");
  // Finding only the planted table shows that the version is checked before any table is created.
  EXPECT_EQ(join(raw.Rows("SELECT name FROM sqlite_master")), "future;");
  // The refused store let go of the file: a writer gets it at once.
  raw.Exec("BEGIN EXCLUSIVE; COMMIT;");
}

TEST(OpenTest, FailedMigrationLeavesFileWithoutNewTables) {
  TempDir dir;
  auto file = dir.path() / "p.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The file keeps user_version 0, so Open treats it as not yet migrated and runs migration 1,
  // which then collides with this table.
  sqlite3_exec(db, "CREATE TABLE nodes(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  EXPECT_FAILS_WITH(Store::Open(base::Context(), file.string()),
                    "apply local migration 1: table nodes already exists");
  RawDB raw(file);
  // Only the planted table may remain. Anything the migration created before the collision has to
  // be rolled back, and the version must still be 0.
  EXPECT_EQ(join(raw.Rows("SELECT name FROM sqlite_master")), "nodes;");
  EXPECT_EQ(raw.One("PRAGMA user_version"), "0");
}

TEST(OpenTest, ReportsEachFailureOfOpening) {
  TempDir dir;
  auto blocker = dir.path() / "plain-file";
  // The temporary stream closes at the end of the statement, so the byte is on disk before Open
  // runs.
  std::ofstream(blocker) << "x";
  auto not_a_database = dir.path() / "notes.txt";
  // The file is longer than the 100-byte SQLite header, so there is a full header to read and
  // reject.
  std::ofstream(not_a_database) << std::string(4096, 'z');
  base::Context ctx;

  EXPECT_FAILS_WITH(Store::Open(ctx, ""), "local database path is empty");
  // A regular file stands where a directory is needed. The message names that file, not the "sub"
  // directory below it.
  EXPECT_FAILS_WITH(
      Store::Open(ctx, (blocker / "sub" / "p.sqlite").string()),
      "create local state directory: mkdir " + blocker.string() + ": Not a directory");
  EXPECT_FAILS_WITH(Store::Open(ctx, not_a_database.string()),
                    "connect local database: file is not a database");
  // Here the path is an existing directory. Only the start of the message is pinned, and the rest
  // is left open.
  auto directory = Store::Open(ctx, dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_TRUE(directory.error().Text().starts_with("connect local database: "))
      << directory.error().Text();
  // The temporary ifstream lives until this declaration is complete, so its buffer is still valid
  // while the iterators read it. The refused file must keep every byte.
  std::string content((std::istreambuf_iterator<char>(std::ifstream(not_a_database).rdbuf())),
                      std::istreambuf_iterator<char>());
  EXPECT_EQ(content, std::string(4096, 'z'));
}

TEST(OpenTest, ResolvesRelativePathsAndAddressesOddNamesExactly) {
  TempDir dir;
  auto saved = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // so a failure cannot leave later tests running in a deleted directory.
  std::filesystem::current_path(dir.path());
  auto relative = Store::Open(base::Context(), "rel/./x/../p.sqlite");
  std::filesystem::current_path(saved);
  ASSERT_TRUE(relative.has_value()) << relative.error().Text();
  // The dots fold away: "rel/./x/../p.sqlite" becomes "rel/p.sqlite" below the directory that was
  // current at the time of the call.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "rel" / "p.sqlite"));

  // Characters that mean something in a URI must still name this very file.
  auto odd = dir.path() / "a b#c?d%e&f=g+h \xc3\xa9" / "p%20q.sqlite";
  // In a URI, "?" would begin the query, "#" the fragment, and "%20" would be read as a space.
  // Unless they are escaped, SQLite would open a file with another name.
  auto store = Store::Open(base::Context(), odd.string());
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_EQ(RawDB(odd).One("PRAGMA user_version"), "1");
}

// Apart from the journal mode, these settings belong to a connection and not to the file. They
// have to be read on the store's own connection, because a raw one would report its own values.
TEST_F(StoreTest, ConnectionCarriesTheFourSettings) {
  auto lease = StoreTestPeer::Hold(*store_, ctx_);
  ASSERT_TRUE(lease.has_value());
  Connection& conn = StoreTestPeer::ConnectionOf(*lease);
  for (auto [pragma, expected] :
       std::vector<std::pair<std::string, std::string>>{{"foreign_keys", "1"},
                                                        {"busy_timeout", "5000"},
                                                        {"journal_mode", "wal"},
                                                        {"synchronous", "2"}}) {
    auto query = conn.Query("PRAGMA " + pragma);
    ASSERT_TRUE(query.has_value());
    ASSERT_TRUE(*query->Step());
    EXPECT_EQ(query->Text(0), expected) << pragma;
  }
}

TEST_F(StoreTest, SettingsReadAndWrite) {
  // A key that was never written reads as an empty string and not as an error, so callers cannot
  // tell it from a stored empty value.
  EXPECT_EQ(*store_->Setting(ctx_, "never_written"), "");
  ASSERT_TRUE(store_->SetSetting(ctx_, "sync_warning", "").has_value());
  EXPECT_EQ(*store_->Setting(ctx_, "sync_warning"), "");

  // The last entry is the UTF-8 form of the ideographic space U+3000, so blank means more than
  // ASCII white space.
  for (const char* blank : {"", "   ", "\t\n", "\xe3\x80\x80"}) {
    EXPECT_FAILS_WITH(store_->SetSetting(ctx_, blank, "v"), "empty setting key");
  }
  // Blanks count only in the test for an empty key. They are not trimmed from a stored key, so "
  // a" and "a" are two settings.
  ASSERT_TRUE(store_->SetSetting(ctx_, " a", "spaced").has_value());
  ASSERT_TRUE(store_->SetSetting(ctx_, "a", "first").has_value());
  ASSERT_TRUE(store_->SetSetting(ctx_, "a", "second").has_value());
  EXPECT_EQ(*store_->Setting(ctx_, " a"), "spaced");
  EXPECT_EQ(*store_->Setting(ctx_, "a"), "second");
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM settings WHERE key='a'"), "1");
  // Keys are data, never SQL.
  ASSERT_TRUE(store_->SetSetting(ctx_, "k'); DROP TABLE settings; --", "v").has_value());
  // Reading the value back needs both the table to be still there and the key to be stored
  // character for character.
  EXPECT_EQ(*store_->Setting(ctx_, "k'); DROP TABLE settings; --"), "v");
}

TEST_F(StoreTest, CancelledContextStopsTheOperationWithItsError) {
  std::stop_source stop;
  stop.request_stop();
  base::Context cancelled(stop.get_token());
  auto read = store_->Setting(cancelled, "k");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(base::ErrCancelled));
  // The message gains the operation and the key in front, yet Is still finds the cancellation
  // underneath.
  EXPECT_EQ(read.error().Text(), "read local setting k: context canceled");

  // The deadline is already one second past, so the write must fail before it changes anything.
  // The read with the good context below confirms that.
  base::Context expired = ctx_.WithDeadline(base::Clock::now() - std::chrono::seconds(1));
  auto write = store_->SetSetting(expired, "k", "v");
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().Is(base::ErrDeadlineExceeded));
  EXPECT_EQ(*store_->Setting(ctx_, "k"), "");
}

TEST_F(StoreTest, WaitingForTheConnectionEndsWhenCancelled) {
  // The lease occupies the store's connection, so each Setting call below has to wait for it.
  auto lease = StoreTestPeer::Hold(*store_, ctx_);
  ASSERT_TRUE(lease.has_value());
  base::CancelScope scope(ctx_);
  base::Result<std::string> waited;
  std::thread waiter([&] { waited = store_->Setting(scope.Get(), "k"); });
  // The pause lets the waiter reach its wait. If it is slower, it meets a context that is already
  // cancelled and fails with the same error, so the result does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  scope.Cancel();
  // The join also orders the threads: "waited" is written by the waiter and may be read only after
  // this.
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::ErrCancelled));

  // The lease is still held, so only the 20 ms timeout can end this call.
  auto timed = store_->Setting(ctx_.WithTimeout(std::chrono::milliseconds(20)), "k");
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(timed.error().Is(base::ErrDeadlineExceeded));
}

TEST_F(StoreTest, CloseWaitsForTheRunningOperationAndRefusesNewOnes) {
  auto lease = StoreTestPeer::Hold(*store_, ctx_);
  ASSERT_TRUE(lease.has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(store_->Close().has_value());
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Close has had 30 ms and still must not have returned, because the lease counts as a running
  // operation.
  EXPECT_FALSE(closed.load());
  // Closing has begun but is not finished. A new call is refused at once instead of queuing behind
  // the lease.
  auto refused = store_->Setting(ctx_, "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrClosed));
  // This has to come before the join, since the closer stays blocked until the connection is back.
  lease = base::Fail("released");  // gives the connection back
  closer.join();
  EXPECT_TRUE(closed.load());
  // Closing a second time is a success, not an error.
  EXPECT_TRUE(store_->Close().has_value());
  EXPECT_TRUE(store_->State(ctx_).error().Is(ErrClosed));
}

TEST_F(StoreTest, ConcurrentCallersAreSerialisedWithoutErrors) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (!store_->SetSetting(ctx_, key, key)) ++failures;
        if (!store_->State(ctx_)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 40 distinct keys each give 160 rows, so no write was lost or overwrote
  // another.
  EXPECT_EQ(Raw().One("SELECT COUNT(*) FROM settings"), "160");
}

}  // namespace
}  // namespace tarnwell::localdb
