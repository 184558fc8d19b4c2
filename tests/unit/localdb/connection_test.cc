// The connection layer: interruption of a running statement and transaction guards.
#include "localdb/connection.h"

#include <thread>

#include "localdb/connection_string.h"
#include "store_test_support.h"

namespace tarnwell::localdb {
namespace {

using testing_support::RawDB;
using testing_support::TempDir;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "c.sqlite";
    auto opened = Connection::Open(ConnectionString(testing_support::PathText(file_)));
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_->ApplySettings().has_value());
    ASSERT_TRUE(conn_->Run("CREATE TABLE t(v BLOB NOT NULL)").has_value());
  }
  int64_t Count() {
    auto query = conn_->Query("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(query.has_value() && *query->Step());
    return query->Int(0);
  }

  TempDir dir_;
  std::filesystem::path file_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, CancellationInterruptsARunningStatementAndRollsBack) {
  base::CancelScope scope{base::Context()};
  conn_->SetContext(&scope.Get());
  base::Status outcome;
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_->Run("INSERT INTO t VALUES (x'01')").has_value());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      scope.Cancel();
    });
    // Never ends on its own: only the interruption can stop it.
    outcome = conn_->Run(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
        "INSERT INTO t SELECT x'02' FROM c");
    canceller.join();
  }
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().Is(base::ErrCancelled)) << outcome.error().Text();
  conn_->SetContext(nullptr);
  EXPECT_FALSE(conn_->InTransaction());
  EXPECT_EQ(Count(), 0);
}

TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_->Run("INSERT INTO t VALUES (x'01')").has_value());
  }
  EXPECT_EQ(Count(), 0);
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(conn_->Run("INSERT INTO t VALUES (x'01')").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(Count(), 1);

  // A context cancelled just before the commit abandons the transaction.
  std::stop_source stop;
  base::Context ctx(stop.get_token());
  conn_->SetContext(&ctx);
  {
    auto tx = Transaction::Begin(*conn_);
    ASSERT_TRUE(conn_->Run("INSERT INTO t VALUES (x'02')").has_value());
    stop.request_stop();
    auto committed = tx->Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().Is(base::ErrCancelled));
  }
  conn_->SetContext(nullptr);
  EXPECT_EQ(Count(), 1);
}

TEST_F(ConnectionTest, ErrorsCarrySqliteCodesAndEmptyBlobsStayBlobs) {
  auto failed = conn_->Run("INSERT INTO t VALUES (NULL)");
  ASSERT_FALSE(failed.has_value());
  const auto* failure = failed.error().As<SqliteFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(failed.error().Text(), "NOT NULL constraint failed: t.v");

  auto insert = conn_->Prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->BindBlob(1, "").Run().has_value());
  EXPECT_EQ(RawDB(file_).One("SELECT typeof(v) || length(v) FROM t"), "blob0");
}

// Statements are kept prepared for reuse: one given back halfway through its rows must not keep
// reading an old snapshot, keep its bindings, or keep the connection from closing.
TEST_F(ConnectionTest, AReusedStatementStartsFreshAndTheConnectionStillCloses) {
  ASSERT_TRUE(conn_->Run("INSERT INTO t VALUES (x'01'), (x'02')").has_value());
  const std::string by_length = "SELECT COUNT(*) FROM t WHERE length(v) = ?";
  {
    auto half_read = conn_->Query("SELECT v FROM t WHERE length(v) = ?", int64_t{1});
    ASSERT_TRUE(half_read.has_value());
    ASSERT_TRUE(*half_read->Step());  // one row of two, then given back
  }
  RawDB(file_).Rows("INSERT INTO t VALUES (x'03')");
  EXPECT_EQ(Count(), 3);  // a snapshot still open would show 2
  {
    auto unbound = conn_->Prepare("SELECT v FROM t WHERE length(v) = ?");
    ASSERT_TRUE(unbound.has_value());
    EXPECT_FALSE(*unbound->Step());  // NULL matches nothing; the old binding 1 would match
  }
  {
    // Two of the same text at once: each works, and both go back.
    auto first = conn_->Query(by_length, int64_t{1});
    auto second = conn_->Query(by_length, int64_t{2});
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(*first->Step() && *second->Step());
    EXPECT_EQ(first->Int(0), 3);
    EXPECT_EQ(second->Int(0), 0);
  }
  auto closed = conn_->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().Text();
}

}  // namespace
}  // namespace tarnwell::localdb
