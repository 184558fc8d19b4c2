// Snapshots, the change feed, acknowledgements and sync operations.
#include <stdexcept>

#include "remote/endpoint_helpers.h"
#include "remote/raw_json.h"

namespace tarnwell::remote {

// The request has no body; the caller's key goes into a header. Retries of one attempt should
// reuse the same key so that the server can recognise them.
base::Result<Snapshot> Client::CreateSnapshot(const base::Context& ctx, const std::string& key) {
  return Data<Snapshot>(ctx, *this, "POST", "/api/v1/sync/snapshots",
                        Header("Idempotency-Key", key), nullptr, true);
}

base::Result<Page<SyncNode>> Client::SnapshotNodes(const base::Context& ctx,
                                                   std::string_view snapshot,
                                                   std::string_view cursor) {
  // Escaping keeps the id inside one path segment: "a/b" becomes "a%2Fb" and cannot add a level to
  // the path.
  return listPage<Page<SyncNode>>(ctx, "/api/v1/sync/snapshots/" + escapeSegment(snapshot) +
                                           "/nodes" + listQuery(kSyncListLimit, cursor));
}

base::Result<ChangePage> Client::Changes(const base::Context& ctx, std::string_view cursor) {
  // Payloads are stored byte for byte as received, so they are cut out of the answer's text
  // rather than re-encoded from the decoded document.
  ChangePage page;
  // Filled by exchangeJSON while the body is being parsed, so it already holds the whole document
  // when the target below runs.
  std::string raw;
  ResponseTarget target = [&page, &raw](const Json& j) {
    ChangePage decoded;
    from_json(j, decoded);
    auto payloads = RawPayloadsOfData(raw);
    // Payloads are matched to events by index, so both lists must have the same length. The
    // exception surfaces as a decode error of the exchange.
    if (payloads.size() != decoded.Data.size()) {
      throw std::runtime_error("change page events and payloads do not match");
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
      // An event without a payload member gets an empty string, whereas an explicit null keeps its
      // four bytes "null".
      decoded.Data[i].Payload = payloads[i] ? std::string(*payloads[i]) : std::string();
    }
    // Assigned last, so a failure above leaves `page` untouched.
    page = std::move(decoded);
  };
  auto status = exchangeJSON(ctx, "GET", "/api/v1/sync/changes" + listQuery(kSyncListLimit, cursor),
                             std::nullopt, target, {}, true, &raw);
  if (!status) return base::Fail(status.error());
  return page;
}

base::Status Client::Acknowledge(const base::Context& ctx, int64_t sequence,
                                 const std::string& snapshot) {
  Json body = {{"acknowledged_sequence", sequence}};
  // The member is left out, not sent empty, when no snapshot is being acknowledged.
  if (!snapshot.empty()) body["snapshot_id"] = snapshot;
  return dropData(Data<Json>(ctx, *this, "PUT", "/api/v1/sync/cursor", {}, &body, true));
}

base::Result<std::vector<SyncOperationResult>> Client::SubmitOperations(
    const base::Context& ctx, const std::vector<std::string>& operations) {
  // The documents travel byte for byte as the caller made them.
  std::string body = "{\"operations\":[";
  for (size_t i = 0; i < operations.size(); ++i) {
    // Documents are joined as plain text, so a malformed one would break the whole envelope.
    // Checking first also names the index of the bad operation, and nothing has been sent by then.
    if (!Json::accept(operations[i])) {
      return base::Fail(base::Error::Wrap(
          base::Error::New("operation " + std::to_string(i) + " is not valid JSON"),
          "encode API request"));
    }
    if (i > 0) body += ',';
    // Two documents {"a":1} and {"b":2} give {"operations":[{"a":1},{"b":2}]}; an empty list gives
    // {"operations":[]}.
    body += operations[i];
  }
  body += "]}";
  std::vector<SyncOperationResult> results;
  ResponseTarget target = [&results](const Json& envelope) {
    json_fields::RequireObject(envelope, "envelope");
    std::vector<SyncOperationResult> decoded;
    json_fields::Read(envelope, "data", decoded);
    results = std::move(decoded);
  };
  auto status =
      exchangeJSON(ctx, "POST", "/api/v1/sync/operations", std::move(body), target, {}, true);
  if (!status) return base::Fail(status.error());
  return results;
}

}  // namespace tarnwell::remote
