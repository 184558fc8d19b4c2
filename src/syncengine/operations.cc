// Queued local operations: their documents, and their submission one per request with the
// server's verdict recorded.
#include "syncengine/operations.h"

#include <fmt/format.h>

#include "base/uuid.h"
#include "localdb/store.h"

namespace tarnwell::syncengine {
namespace {

// Bound passed to PendingOperations for one call of submitOperations. As every fetched operation
// travels in its own request, a full batch of 50 means up to 50 requests.
constexpr int kOperationsPerCycle = 50;

// Builds the JSON text that submitOne stores beside the status. dump() throws on a string that is
// not valid UTF-8, so a malformed server text becomes an ordinary error here and the operation is
// not completed.
base::Result<std::string> encodeResult(const remote::SyncOperationResult& result) {
  try {
    nlohmann::json record = {{"operation_id", result.OperationID},
                             {"status", result.Status},
                             {"code", result.Code},
                             {"node_id", result.NodeID},
                             {"name", result.Name},
                             {"event_sequence", result.EventSequence}};
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::Wrap(base::Error::New(e.what()), "encode operation result"));
  }
}

// Sends one operation alone and records a final verdict.
base::Status submitOne(const Engine& engine, const base::Context& ctx,
                       const localdb::Operation& operation) {
  // The stored request text is sent as it was queued, so sending it again after a failure carries
  // the same idempotency key.
  auto results = engine.Server->SubmitOperations(ctx, {operation.Request});
  if (!results) {
    return base::Fail(
        base::Error::Wrap(results.error(), fmt::format("submit local operation {}", operation.ID)));
  }
  // The size is tested first because front() on an empty vector is undefined. The ID test keeps a
  // verdict from being recorded against a different operation.
  if (results->size() != 1 || results->front().OperationID != operation.ID) {
    return base::Fail(fmt::format("operation {} returned mismatched result", operation.ID));
  }
  const remote::SyncOperationResult& result = results->front();
  // Returning before CompleteOperation leaves the operation without a verdict, and the failure
  // also ends the loop in submitOperations.
  if (result.Status == "retryable_error") {
    return base::Fail(fmt::format("operation {} remains pending after retryable result {}",
                                  operation.ID, result.Code));
  }
  // A conflict or a rejection is as final as a success: it is recorded and the loop goes on to the
  // next operation. A status outside these three is refused without being recorded.
  if (result.Status != "succeeded" && result.Status != "conflict" && result.Status != "rejected") {
    return base::Fail(
        fmt::format("operation {} returned unknown status {}", operation.ID, result.Status));
  }
  auto encoded = encodeResult(result);
  if (!encoded) return base::Fail(encoded.error());
  return engine.Store->CompleteOperation(ctx, operation.ID, result.Status, *encoded);
}

}  // namespace

base::Status enqueueOperationWithNode(const Engine& engine, const base::Context& ctx,
                                      const std::string& kind, const std::string& node_id,
                                      const std::string& path, int64_t base_lock_version,
                                      nlohmann::json& document) {
  // One fresh UUID serves as both operation ID and idempotency key, so two calls with the same
  // document queue two distinct operations. The caller's document is changed in place.
  const std::string operation_id = base::NewUUID();
  document["operation_id"] = operation_id;
  document["idempotency_key"] = operation_id;
  document["kind"] = kind;
  document["node_id"] = node_id;
  if (base_lock_version > 0) document["base_lock_version"] = base_lock_version;
  localdb::Operation operation;
  try {
    operation.Request = document.dump();  // keys in ascending byte order
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::Wrap(base::Error::New(e.what()), "encode local sync operation"));
  }
  // The ID here must equal the one inside the document, since submitOne compares the server's
  // answer with it.
  operation.ID = operation_id;
  operation.IdempotencyKey = operation_id;
  operation.Kind = kind;
  operation.NodeID = node_id;
  operation.Path = path;
  operation.BaseLockVersion = base_lock_version;
  return engine.Store->Enqueue(ctx, operation);
}

base::Status Engine::submitOperations(const base::Context& ctx) {
  auto pending = Store->PendingOperations(ctx, kOperationsPerCycle);
  if (!pending) return base::Fail(pending.error());
  for (const localdb::Operation& operation : *pending) {
    // Operations go out in the order the store returned them, and the first failure ends the pass.
    // Those before it keep their recorded verdicts; those after it are not sent.
    TW_TRY(submitOne(*this, ctx, operation));
  }
  return base::Ok();
}

base::Status Engine::SubmitQueuedOperations(const base::Context& ctx) {
  // submitOperations and submitOne use both pointers without a test, so this entry point refuses
  // to start when either is missing.
  if (Store == nullptr || Server == nullptr) {
    return base::Fail("sync operation submitter is not configured");
  }
  return submitOperations(ctx);
}

}  // namespace tarnwell::syncengine
