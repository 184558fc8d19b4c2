// Submission of queued operations: one per request, the verdict rules, and what stays pending.
#include "syncengine/operations.h"

#include <gmock/gmock.h>

#include "local_fixture.h"

namespace tarnwell::syncengine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The members are public because the RefusalCase lambdas call Result from outside the class.
class OperationsTest : public LocalFixture {
 public:
  // Queues a trash operation and returns its identifier.
  std::string QueueTrash(const std::string& node_id) {
    // Starts empty and is filled in by the queueing call, so the generated operation_id can be
    // read from it afterwards.
    nlohmann::json document = nlohmann::json::object();
    auto queued =
        enqueueOperationWithNode(engine_, ctx_, "trash_node", node_id, node_id, 3, document);
    EXPECT_TRUE(queued) << queued.error().Text();
    return document["operation_id"];
  }

  // Builds the answer to one submitted document. The operation ID is taken from that document, so
  // the result matches unless a case alters it; the node, name and sequence are fixed values that
  // the stored result_json is compared with.
  static remote::SyncOperationResult Result(const std::string& document, std::string status,
                                            std::string code = "") {
    remote::SyncOperationResult result;
    result.OperationID = nlohmann::json::parse(document)["operation_id"];
    result.Status = std::move(status);
    result.Code = std::move(code);
    result.NodeID = "n1";
    result.Name = "a.txt";
    result.EventSequence = 42;
    return result;
  }

  // Reads the table directly, because finished operations drop out of PendingOps. Operations
  // created at the same instant are ordered by ID, so the list shows queue order only when the
  // times differ.
  std::vector<std::string> Statuses() {
    std::vector<std::string> statuses;
    for (const auto& row :
         Query("SELECT status FROM operations ORDER BY created_at, operation_id")) {
      statuses.push_back(row[0]);
    }
    return statuses;
  }
};

// A conflict and a rejection are as final as a success: all three operations leave the queue, each
// with its own status and the server's result.
TEST_F(OperationsTest, FinalVerdictsAreRecordedOnePerRequest) {
  const std::vector<std::string> verdicts = {"succeeded", "conflict", "rejected"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < verdicts.size(); ++i)
    ids.push_back(QueueTrash("node-" + std::to_string(i)));
  // Taken before submitting, since the pending list is empty afterwards and the queued text is
  // needed for the comparison.
  auto queued = PendingOps();
  ASSERT_THAT(queued, SizeIs(3));
  size_t call = 0;
  server_.on_submit = [&](const std::vector<std::string>& docs) {
    // Each request takes the next verdict, so the first queued operation succeeds, the second
    // conflicts and the third is rejected.
    return std::vector<remote::SyncOperationResult>{Result(docs[0], verdicts[call++], "CODE")};
  };
  ASSERT_TRUE(engine_.submitOperations(ctx_));

  ASSERT_THAT(server_.submitted, SizeIs(3));
  for (size_t i = 0; i < 3; ++i) {
    // Matching a list of exactly one element also proves that no request carried a second
    // document.
    EXPECT_THAT(server_.submitted[i], ElementsAre(queued[i].Request));  // byte for byte
  }
  EXPECT_THAT(PendingOps(), IsEmpty());
  auto rows = Query("SELECT operation_id, status, result_json FROM operations");
  ASSERT_THAT(rows, SizeIs(3));
  for (const auto& row : rows) {
    // The query has no ORDER BY, so each row is matched by its ID. An unknown ID gives index 3,
    // which the next check stops before it is used as a subscript.
    size_t index = std::find(ids.begin(), ids.end(), row[0]) - ids.begin();
    ASSERT_LT(index, verdicts.size());
    EXPECT_EQ(row[1], verdicts[index]);
    // Compared as parsed JSON, so the order of the keys in the stored text does not matter.
    EXPECT_EQ(nlohmann::json::parse(row[2]), nlohmann::json({{"operation_id", row[0]},
                                                             {"status", verdicts[index]},
                                                             {"code", "CODE"},
                                                             {"node_id", "n1"},
                                                             {"name", "a.txt"},
                                                             {"event_sequence", 42}}));
  }
}

// One way in which the answer to a request can be no verdict, with the error text the cycle must
// end with.
struct RefusalCase {
  std::string label;
  // The server's answer for the first operation's document.
  std::function<base::Result<std::vector<remote::SyncOperationResult>>(const std::string&)> answer;
  std::string message;  // with %s for the first operation's identifier
};

class RefusalTest : public OperationsTest, public ::testing::WithParamInterface<RefusalCase> {};

// Three operations are queued and the first is refused. The cycle must stop there, keep all three
// pending, and begin with the same document next time.
TEST_P(RefusalTest, CycleFailsAndEveryOperationStaysPending) {
  const RefusalCase& c = GetParam();
  std::string first = QueueTrash("a");
  QueueTrash("b");
  QueueTrash("c");
  server_.on_submit = [&](const std::vector<std::string>& docs) { return c.answer(docs[0]); };
  auto submitted = engine_.submitOperations(ctx_);
  ASSERT_FALSE(submitted);
  std::string expected = c.message;
  // Puts the ID in place of the two characters "%s". Every message needs that marker: without it
  // find returns npos and replace throws.
  expected.replace(expected.find("%s"), 2, first);
  EXPECT_EQ(submitted.error().Text(), expected);
  EXPECT_THAT(server_.submitted, SizeIs(1));  // the later ones wait
  EXPECT_THAT(Statuses(), ElementsAre("pending", "pending", "pending"));

  // The next cycle resends the same document.
  std::string resent_document = server_.submitted[0][0];
  server_.on_submit = [&](const std::vector<std::string>& docs) {
    return std::vector<remote::SyncOperationResult>{Result(docs[0], "succeeded")};
  };
  ASSERT_TRUE(engine_.submitOperations(ctx_));
  // The record still holds the refused request at index 0, so index 1 is the first request of the
  // second cycle.
  EXPECT_EQ(server_.submitted[1][0], resent_document);
  EXPECT_THAT(Statuses(), ElementsAre("succeeded", "succeeded", "succeeded"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusalTest,
    ::testing::Values(
        RefusalCase{"retryable",
                    [](const std::string& doc) {
                      return std::vector<remote::SyncOperationResult>{
                          OperationsTest::Result(doc, "retryable_error", "BUSY")};
                    },
                    "operation %s remains pending after retryable result BUSY"},
        RefusalCase{"two results",
                    [](const std::string& doc) {
                      // Both results name the right operation and report success; their number
                      // alone makes the answer unusable.
                      auto r = OperationsTest::Result(doc, "succeeded");
                      return std::vector<remote::SyncOperationResult>{r, r};
                    },
                    "operation %s returned mismatched result"},
        RefusalCase{"no result",
                    [](const std::string&) { return std::vector<remote::SyncOperationResult>{}; },
                    "operation %s returned mismatched result"},
        RefusalCase{"another operation",
                    [](const std::string& doc) {
                      auto r = OperationsTest::Result(doc, "succeeded");
                      // The count is right here, so only the comparison of IDs can refuse this
                      // answer.
                      r.OperationID = "someone-else";
                      return std::vector<remote::SyncOperationResult>{r};
                    },
                    "operation %s returned mismatched result"},
        RefusalCase{"unknown status",
                    [](const std::string& doc) {
                      // Differs from a valid status only in its capital letter, which shows that
                      // statuses are compared exactly.
                      return std::vector<remote::SyncOperationResult>{
                          OperationsTest::Result(doc, "Succeeded")};
                    },
                    "operation %s returned unknown status Succeeded"},
        RefusalCase{
            "transport failure",
            [](const std::string&) -> base::Result<std::vector<remote::SyncOperationResult>> {
              // The server call itself fails, so there is no result to judge. Its error text is
              // kept after a prefix naming the operation.
              return base::Fail("connection reset");
            },
            "submit local operation %s: connection reset"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      // Test names may hold only letters, digits and underscores: "two results" becomes
      // "two_results". Labels must still differ after this replacement.
      std::string name;
      for (char ch : info.param.label)
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST_F(OperationsTest, SubmitQueuedOperationsNeedsOnlyStoreAndServer) {
  Engine unconfigured;
  auto refused = unconfigured.SubmitQueuedOperations(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "sync operation submitter is not configured");
  unconfigured.Store = store_.get();
  // A store without a server is refused as well; both are needed.
  EXPECT_FALSE(unconfigured.SubmitQueuedOperations(ctx_));

  QueueTrash("a");
  // Has neither Root nor RemoteRootID, unlike the fixture's engine, and submits all the same.
  Engine reduced;
  reduced.Store = store_.get();
  reduced.Server = &server_;
  server_.on_submit = [&](const std::vector<std::string>& docs) {
    return std::vector<remote::SyncOperationResult>{Result(docs[0], "succeeded")};
  };
  ASSERT_TRUE(reduced.SubmitQueuedOperations(ctx_));
  EXPECT_THAT(Statuses(), ElementsAre("succeeded"));
}

TEST_F(OperationsTest, AtMostFiftyOperationsPerCycle) {
  // One more than a cycle takes: 50 go out in 50 requests and the last stays for the next cycle.
  for (int i = 0; i < 51; ++i) QueueTrash("n" + std::to_string(i));
  server_.on_submit = [&](const std::vector<std::string>& docs) {
    return std::vector<remote::SyncOperationResult>{Result(docs[0], "succeeded")};
  };
  ASSERT_TRUE(engine_.submitOperations(ctx_));
  EXPECT_THAT(server_.submitted, SizeIs(50));
  EXPECT_THAT(PendingOps(), SizeIs(1));
}

}  // namespace
}  // namespace tarnwell::syncengine::testing
