// Fixtures for store tests: a fresh temporary folder, a store in it, and a second plain SQLite
// connection to look at (or tamper with) the file from outside the store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "localdb/store.h"
#include "localdb/store_internal.h"

namespace tarnwell::localdb {

// Reaches the store's private connection; declared a friend by Store.
class StoreTestPeer {
 public:
  static base::Result<Store::Lease> Hold(Store& store, const base::Context& ctx) {
    return store.acquire(ctx);
  }
  static Connection& ConnectionOf(const Store::Lease& lease) { return lease.conn(); }
};

namespace testing_support {

// A path as the store takes it: UTF-8 (a narrow path would be the ANSI code page on Windows).
inline std::string PathText(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("localdb-" + base::NewUUID());
    std::filesystem::create_directory(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain connection to the same file, outside the store.
class RawDB {
 public:
  explicit RawDB(const std::filesystem::path& file) {
    sqlite3_open_v2(PathText(file).c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // Runs SQL (our own test text) and returns every row, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    char* error = nullptr;
    int rc = sqlite3_exec(
        db_, sql.c_str(),
        [](void* out, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) {
            if (i > 0) row += "|";
            row += values[i] == nullptr ? "NULL" : values[i];
          }
          static_cast<std::vector<std::string>*>(out)->push_back(row);
          return 0;
        },
        &rows, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    return rows;
  }
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "<none>" : rows.front();
  }
  void Exec(const std::string& sql) { Rows(sql); }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "profile.sqlite";
    auto opened = Store::Open(ctx_, PathText(file_));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) {
      ASSERT_TRUE(store_->Close().has_value());
    }
  }
  RawDB Raw() { return RawDB(file_); }

  base::Context ctx_;
  TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<Store> store_;
};

}  // namespace testing_support
}  // namespace tarnwell::localdb

// Asserts that a Status/Result failed with exactly this text.
#define EXPECT_FAILS_WITH(expr, text)                            \
  do {                                                           \
    auto result_ = (expr);                                       \
    ASSERT_FALSE(result_.has_value()) << "expected: " << (text); \
    EXPECT_EQ(result_.error().Text(), (text));                   \
  } while (0)
