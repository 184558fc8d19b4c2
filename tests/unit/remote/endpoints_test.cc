// Every endpoint's request on the wire: method, path, query, headers and body.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "test_util.h"

namespace tarnwell::remote::testing {
namespace {

// Keeps the endpoint calls as a table of rows, each pairing a call on Client with the request it
// must produce. wireCases builds the rows; the first test replays them through one client and one
// ScriptServer, setting the reply before each call and comparing the recorded request afterwards.
// That table says little about decoded results, so the remaining tests cover those: batches of
// operations, listings with cursor and more flag, and the share address. To cover a further
// endpoint, add a row.
constexpr char kAbsent[] = "<absent>";

// The rows are filled by position, so inserting or reordering fields here shifts the values in the
// whole table. New fields belong at the end with a default, as with reply_data.
struct WireCase {
  std::string name;
  // Calls with different return types fit one signature because those that yield a value are
  // passed through statusOf.
  std::function<base::Status(Client&)> call;
  std::string method;
  std::string target;
  // Three states are told apart. nullopt asks for an empty body, Json("") asks for an empty body
  // announced with Content-Length 0, and any other value is the expected JSON, sent as
  // application/json.
  std::optional<Json> body;                                  // nullopt: no body at all
  // Only the names listed are compared, so an unexpected extra header goes unnoticed. A row with
  // an empty list still gets the header checks that its body implies.
  std::vector<std::pair<std::string, std::string>> headers;  // value kAbsent: must be missing
  // Rows whose call reads something from the reply must supply it. CreateShare needs a token,
  // because the client builds the share address from it and an empty token is refused.
  std::string reply_data = "{}";                             // the "data" of the reply
};

// Keeps success or the error and drops the value, so a row proves that the reply was accepted but
// not that its fields were decoded correctly.
template <typename R>
base::Status statusOf(const R& result) {
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

// A complete reply rather than just its data, since page stands beside data and not inside it. The
// wire test recognises it by its opening characters and sends it unwrapped, so that opening must
// stay as it is.
const std::string kPage = R"({"data":[],"page":{"next_cursor":"","has_more":false}})";

// Numbers passed as a version come out quoted in If-Match: 7 is sent as "7". The key arguments go
// into the Idempotency-Key header and not into the body. RequestPurge is the DELETE that carries a
// body, while SetFavorite sends a PUT without content.
std::vector<WireCase> wireCases() {
  // The lambdas capture this and odd by value, because they run after the function has returned
  // and references would dangle.
  base::Context ctx;
  const std::string odd = "a/b?c d";  // an identifier that must stay one path segment
  // Paths and queries are escaped differently. In a path, a/b?c d becomes a%2Fb%3Fc%20d; in a
  // query, my file&x becomes my+file%26x, with a plus for the space. Query parameters are expected
  // in alphabetical order: cursor, limit, name. An empty cursor is left out, whereas an empty
  // search name is still sent as name=. Ordinary listings ask for 100 entries, snapshot nodes and
  // changes for 200.
  return {
      {"Login",
       [=](Client& c) { return statusOf(c.Login(ctx, "e@x", "pw", "inst", "My PC")); },
       "POST",
       "/api/v1/auth/login",
       Json{{"email", "e@x"},
            {"password", "pw"},
            {"device",
             {{"platform", kClientPlatform},
              {"app_version", "0.1.0"},
              {"client_instance_id", "inst"},
              {"name", "My PC"}}}},
       {{"Authorization", kAbsent}, {"Content-Type", "application/json"}}},
      {"Register",
       [=](Client& c) { return c.Register(ctx, "e@x", "pw"); },
       "POST",
       "/api/v1/auth/register",
       Json{{"email", "e@x"}, {"password", "pw"}},
       {{"Authorization", kAbsent}}},
      {"Refresh",
       [=](Client& c) { return statusOf(c.Refresh(ctx, "rt")); },
       "POST",
       "/api/v1/auth/refresh",
       Json{{"refresh_token", "rt"}},
       {{"Authorization", kAbsent}}},
      {"Logout",
       [=](Client& c) { return c.Logout(ctx); },
       "POST",
       "/api/v1/auth/logout",
       std::nullopt,
       {{"Authorization", "Bearer tok"}, {"Content-Type", kAbsent}}},
      {"ChangePassword",
       [=](Client& c) { return c.ChangePassword(ctx, "old", "new"); },
       "PUT",
       "/api/v1/auth/password",
       Json{{"current_password", "old"}, {"new_password", "new"}},
       {{"Authorization", "Bearer tok"}}},
      {"CompletePasswordSetup",
       [=](Client& c) { return c.CompletePasswordSetup(ctx, "st", "pw"); },
       "POST",
       "/api/v1/auth/password-setup",
       Json{{"token", "st"}, {"password", "pw"}},
       {{"Authorization", kAbsent}}},
      {"Root",
       [=](Client& c) { return statusOf(c.Root(ctx)); },
       "GET",
       "/api/v1/nodes/root",
       std::nullopt,
       {{"Authorization", "Bearer tok"}}},
      {"GetNode escaped",
       [=](Client& c) { return statusOf(c.GetNode(ctx, odd)); },
       "GET",
       "/api/v1/nodes/a%2Fb%3Fc%20d",
       std::nullopt,
       {}},
      {"ListNodes first page",
       [=](Client& c) { return statusOf(c.ListNodes(ctx, "p1", "")); },
       "GET",
       "/api/v1/nodes/p1/children?limit=100",
       std::nullopt,
       {},
       kPage},
      {"ListNodes cursor",
       [=](Client& c) { return statusOf(c.ListNodes(ctx, "p1", "c+1/=")); },
       "GET",
       "/api/v1/nodes/p1/children?cursor=c%2B1%2F%3D&limit=100",
       std::nullopt,
       {},
       kPage},
      {"Search empty name",
       [=](Client& c) { return statusOf(c.Search(ctx, "", "")); },
       "GET",
       "/api/v1/search?limit=100&name=",
       std::nullopt,
       {},
       kPage},
      {"Search",
       [=](Client& c) { return statusOf(c.Search(ctx, "my file&x", "cur")); },
       "GET",
       "/api/v1/search?cursor=cur&limit=100&name=my+file%26x",
       std::nullopt,
       {},
       kPage},
      {"Recent",
       [=](Client& c) { return statusOf(c.Recent(ctx, "")); },
       "GET",
       "/api/v1/recent?limit=100",
       std::nullopt,
       {},
       kPage},
      {"Favorites",
       [=](Client& c) { return statusOf(c.Favorites(ctx, "x")); },
       "GET",
       "/api/v1/favorites?cursor=x&limit=100",
       std::nullopt,
       {},
       kPage},
      {"SetFavorite on",
       [=](Client& c) { return c.SetFavorite(ctx, "n1", true); },
       "PUT",
       "/api/v1/nodes/n1/favorite",
       Json(""),
       {{"Content-Type", kAbsent}}},
      {"SetFavorite off",
       [=](Client& c) { return c.SetFavorite(ctx, "n1", false); },
       "DELETE",
       "/api/v1/nodes/n1/favorite",
       std::nullopt,
       {}},
      {"Trash",
       [=](Client& c) { return statusOf(c.Trash(ctx, "")); },
       "GET",
       "/api/v1/trash?limit=100",
       std::nullopt,
       {},
       kPage},
      {"Versions",
       [=](Client& c) { return statusOf(c.Versions(ctx, "n1", "")); },
       "GET",
       "/api/v1/nodes/n1/versions?limit=100",
       std::nullopt,
       {},
       kPage},
      {"Conflicts",
       [=](Client& c) { return statusOf(c.Conflicts(ctx, "")); },
       "GET",
       "/api/v1/sync/conflicts?limit=100",
       std::nullopt,
       {},
       kPage},
      {"CreateDirectory",
       [=](Client& c) { return statusOf(c.CreateDirectory(ctx, "p1", "New", "key-1")); },
       "POST",
       "/api/v1/directories",
       Json{{"parent_id", "p1"}, {"name", "New"}},
       {{"Idempotency-Key", "key-1"}},
       R"({"id":"d1"})"},
      {"UpdateNode rename",
       [=](Client& c) { return statusOf(c.UpdateNode(ctx, "n1", 7, "B", "")); },
       "PATCH",
       "/api/v1/nodes/n1",
       Json{{"name", "B"}},
       {{"If-Match", "\"7\""}}},
      {"UpdateNode move",
       [=](Client& c) { return statusOf(c.UpdateNode(ctx, "n1", 12, "", "p2")); },
       "PATCH",
       "/api/v1/nodes/n1",
       Json{{"parent_id", "p2"}},
       {{"If-Match", "\"12\""}}},
      {"CopyNode",
       [=](Client& c) { return statusOf(c.CopyNode(ctx, "n1", "p2", "k")); },
       "POST",
       "/api/v1/nodes/n1/copy",
       Json{{"parent_id", "p2"}},
       {{"Idempotency-Key", "k"}}},
      {"TrashNode",
       [=](Client& c) { return c.TrashNode(ctx, "n1"); },
       "DELETE",
       "/api/v1/nodes/n1",
       std::nullopt,
       {}},
      {"RestoreNode",
       [=](Client& c) { return c.RestoreNode(ctx, "n1", "k"); },
       "POST",
       "/api/v1/trash/n1/restore",
       Json::object(),
       {{"Idempotency-Key", "k"}},
       R"({"id":"n1"})"},
      {"RequestPurge",
       [=](Client& c) { return statusOf(c.RequestPurge(ctx, "n1", "k")); },
       "DELETE",
       "/api/v1/trash/n1",
       Json{{"confirm", true}},
       {{"Idempotency-Key", "k"}}},
      {"RestoreVersion",
       [=](Client& c) { return statusOf(c.RestoreVersion(ctx, "n1", "v/2", "v1", "k")); },
       "POST",
       "/api/v1/nodes/n1/versions/v%2F2/restore",
       Json{{"base_version_id", "v1"}},
       {{"Idempotency-Key", "k"}}},
      {"ResolveConflict without resolution",
       [=](Client& c) { return c.ResolveConflict(ctx, "c1", "keep_both", "v1", "", "k", "op"); },
       "POST",
       "/api/v1/sync/conflicts/c1/resolve",
       Json{{"operation_id", "op"}, {"choice", "keep_both"}, {"base_version_id", "v1"}},
       {{"Idempotency-Key", "k"}},
       R"({"anything":[1,2]})"},
      {"ResolveConflict with resolution",
       [=](Client& c) {
         // Six strings in a row are easy to swap. Here v1 is the base version and v9 the
         // resolution, k goes into the header and op into the body as operation_id. The row before
         // passes an empty resolution, and the field is then missing from the body instead of
         // being sent empty.
         return c.ResolveConflict(ctx, "c1", "use_incoming", "v1", "v9", "k", "op");
       },
       "POST",
       "/api/v1/sync/conflicts/c1/resolve",
       Json{{"operation_id", "op"},
            {"choice", "use_incoming"},
            {"base_version_id", "v1"},
            {"resolution_version_id", "v9"}},
       {}},
      {"CreateSnapshot",
       [=](Client& c) { return statusOf(c.CreateSnapshot(ctx, "snap-key")); },
       "POST",
       "/api/v1/sync/snapshots",
       Json(""),
       {{"Idempotency-Key", "snap-key"}}},
      {"SnapshotNodes",
       [=](Client& c) { return statusOf(c.SnapshotNodes(ctx, "s1", "")); },
       "GET",
       "/api/v1/sync/snapshots/s1/nodes?limit=200",
       std::nullopt,
       {},
       kPage},
      {"Changes",
       [=](Client& c) { return statusOf(c.Changes(ctx, "cur")); },
       "GET",
       "/api/v1/sync/changes?cursor=cur&limit=200",
       std::nullopt,
       {},
       kPage},
      {"Acknowledge without snapshot",
       [=](Client& c) { return c.Acknowledge(ctx, 42, ""); },
       "PUT",
       "/api/v1/sync/cursor",
       Json{{"acknowledged_sequence", 42}},
       {}},
      {"Acknowledge with snapshot",
       [=](Client& c) { return c.Acknowledge(ctx, 42, "s1"); },
       "PUT",
       "/api/v1/sync/cursor",
       Json{{"acknowledged_sequence", 42}, {"snapshot_id", "s1"}},
       {}},
      {"CreateUpload new file",
       [=](Client& c) {
         // The second identifier selects the kind of upload. Empty, as here, it means a new file:
         // p1 is sent as parent_id together with the name. In the next row it is v1, so n1 is sent
         // as target_node_id with v1 as base_version_id, and a.txt does not appear in the body at
         // all.
         return statusOf(c.CreateUpload(ctx, "p1", "", "a.txt", 10, "ab", "t-create"));
       },
       "POST",
       "/api/v1/uploads",
       Json{{"size_bytes", 10}, {"sha256", "ab"}, {"parent_id", "p1"}, {"name", "a.txt"}},
       {{"Idempotency-Key", "t-create"}}},
      {"CreateUpload new version",
       [=](Client& c) { return statusOf(c.CreateUpload(ctx, "n1", "v1", "a.txt", 10, "ab", "k")); },
       "POST",
       "/api/v1/uploads",
       Json{{"size_bytes", 10},
            {"sha256", "ab"},
            {"target_node_id", "n1"},
            {"base_version_id", "v1"}},
       {}},
      {"GetUpload",
       [=](Client& c) { return statusOf(c.GetUpload(ctx, "u1")); },
       "GET",
       "/api/v1/uploads/u1",
       std::nullopt,
       {}},
      {"CompleteUpload",
       [=](Client& c) { return statusOf(c.CompleteUpload(ctx, "u1", "t-complete")); },
       "POST",
       "/api/v1/uploads/u1/complete",
       Json(""),
       {{"Idempotency-Key", "t-complete"}}},
      {"Shares",
       [=](Client& c) { return statusOf(c.Shares(ctx, "")); },
       "GET",
       "/api/v1/shares?limit=100",
       std::nullopt,
       {},
       kPage},
      {"CreateShare minimal",
       [=](Client& c) { return statusOf(c.CreateShare(ctx, "n1", 3600, "", std::nullopt)); },
       "POST",
       "/api/v1/shares",
       Json{{"node_id", "n1"}, {"expires_in_seconds", 3600}},
       {{"Idempotency-Key", kAbsent}},
       R"({"token":"tk"})"},
      {"CreateShare full",
       [=](Client& c) { return statusOf(c.CreateShare(ctx, "n1", 60, "pw", 0)); },
       "POST",
       "/api/v1/shares",
       Json{
           {"node_id", "n1"}, {"expires_in_seconds", 60}, {"password", "pw"}, {"max_downloads", 0}},
       {},
       R"({"token":"tk"})"},
      {"RevokeShare",
       [=](Client& c) { return c.RevokeShare(ctx, "s1"); },
       "DELETE",
       "/api/v1/shares/s1",
       std::nullopt,
       {}},
      {"StorageUsage",
       [=](Client& c) { return statusOf(c.StorageUsage(ctx)); },
       "GET",
       "/api/v1/storage/usage",
       std::nullopt,
       {}},
      {"Devices",
       [=](Client& c) { return statusOf(c.Devices(ctx, "")); },
       "GET",
       "/api/v1/devices?limit=100",
       std::nullopt,
       {},
       kPage},
      {"RenameDevice",
       [=](Client& c) { return statusOf(c.RenameDevice(ctx, "d1", 3, "Laptop")); },
       "PATCH",
       "/api/v1/devices/d1",
       Json{{"name", "Laptop"}},
       {{"If-Match", "\"3\""}}},
      {"RevokeDevice",
       [=](Client& c) { return c.RevokeDevice(ctx, "d1"); },
       "DELETE",
       "/api/v1/devices/d1",
       std::nullopt,
       {}},
      {"ManagedUsers",
       [=](Client& c) { return statusOf(c.ManagedUsers(ctx, "")); },
       "GET",
       "/api/v1/admin/users?limit=100",
       std::nullopt,
       {},
       kPage},
      {"CreateManagedUser without quota",
       [=](Client& c) {
         // A missing optional leaves its field out, and the next row shows 1024 being sent as
         // quota_bytes. Absence is what counts, not zero: the full CreateShare row passes 0 and
         // expects max_downloads to be sent as 0.
         return statusOf(c.CreateManagedUser(ctx, "u@x", "user", std::nullopt, "k"));
       },
       "POST",
       "/api/v1/admin/users",
       Json{{"email", "u@x"}, {"role", "user"}},
       {{"Idempotency-Key", "k"}}},
      {"CreateManagedUser with quota",
       [=](Client& c) { return statusOf(c.CreateManagedUser(ctx, "u@x", "admin", 1024, "k")); },
       "POST",
       "/api/v1/admin/users",
       Json{{"email", "u@x"}, {"role", "admin"}, {"quota_bytes", 1024}},
       {}},
      {"UpdateManagedUser status only",
       [=](Client& c) {
         // Both optionals are empty, so the body holds the status alone; a field that is not being
         // changed must not be sent, not even as null. The 5 travels in If-Match and not in the
         // body.
         return statusOf(c.UpdateManagedUser(ctx, "u1", 5, std::nullopt, "disabled", std::nullopt));
       },
       "PATCH",
       "/api/v1/admin/users/u1",
       Json{{"status", "disabled"}},
       {{"If-Match", "\"5\""}}},
      {"ResetManagedUserPassword",
       [=](Client& c) { return statusOf(c.ResetManagedUserPassword(ctx, "u1", "k")); },
       "POST",
       "/api/v1/admin/users/u1/password-reset",
       Json(""),
       {{"Idempotency-Key", "k"}}},
  };
}

TEST(EndpointWireTest, EachEndpointSendsExactlyItsRequest) {
  std::string reply;
  // The handler captures reply by reference and reads it when a request comes in, so one server
  // can serve the whole table as long as reply is set before the call.
  ScriptServer server([&](const RecordedRequest&, Connection& conn) { conn.Write(reply); });
  auto client = NewClient(server);
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    // A paged reply goes out unchanged. For the other rows the value is wrapped first: {"id":"d1"}
    // becomes {"data":{"id":"d1"}}.
    reply = c.reply_data.starts_with(R"({"data":[])")
                ? JSONReply(200, c.reply_data)
                : JSONReply(200, R"({"data":)" + c.reply_data + "}");
    size_t before = server.Requests().size();
    auto status = c.call(*client);
    // A failed call ends the test at this row, because there may be no request to compare. The
    // EXPECT checks further down let the remaining rows run.
    ASSERT_TRUE(status) << status.error().Text();
    // Exactly one request per call: a hidden retry or an extra lookup would fail here, and Last()
    // would no longer be sure to show the request meant.
    ASSERT_EQ(server.Requests().size(), before + 1);
    RecordedRequest r = server.Last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    if (!c.body) {
      // Only the body is looked at here; whether a Content-Length was sent is left open.
      EXPECT_TRUE(r.body.empty()) << r.body;
    } else if (*c.body == Json("")) {
      // A body-carrying method sent without a body: an explicit empty body.
      EXPECT_TRUE(r.body.empty()) << r.body;
      EXPECT_EQ(r.Header("Content-Length"), "0");
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      // Compared as parsed values, so spacing does not matter, while a missing or additional field
      // fails the row.
      EXPECT_EQ(Json::parse(r.body), *c.body) << r.body;
    }
    for (const auto& [name, value] : c.headers) {
      if (value == kAbsent) {
        // The header must be missing altogether; one sent with an empty value fails too.
        EXPECT_FALSE(r.Has(name)) << name;
      } else {
        EXPECT_EQ(r.Header(name), value) << name;
      }
    }
  }
}

TEST(EndpointWireTest, SubmitOperationsSendsDocumentsVerbatimAndDecodesResults) {
  ScriptServer server([](const RecordedRequest&, Connection& conn) {
    conn.Write(JSONReply(200, R"({"data":[{"operation_id":"o1","status":"succeeded","node_id":"n9",
      "event_sequence":12},{"operation_id":"o2","status":"rejected","code":"NAME_TAKEN"}]})"));
  });
  auto client = NewClient(server);
  // The key z stands before a on purpose of the check: a client that parsed and rewrote the
  // documents with sorted keys would change the text and fail the body comparison.
  std::vector<std::string> ops = {R"({"operation_id":"o1","type":"create_directory","z":1,"a":2})",
                                  R"({"operation_id":"o2"})"};
  auto results = client->SubmitOperations(base::Context(), ops);
  ASSERT_TRUE(results) << results.error().Text();
  EXPECT_EQ(server.Last().target, "/api/v1/sync/operations");
  // The documents are joined by a bare comma inside the operations array, byte for byte as they
  // were passed in.
  EXPECT_EQ(server.Last().body, "{\"operations\":[" + ops[0] + "," + ops[1] + "]}");
  // One call can succeed as a whole while single operations are rejected, so the caller has to
  // look at the status of each result. The second one also lacks node_id and event_sequence, which
  // does not make decoding fail.
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].OperationID, "o1");
  EXPECT_EQ((*results)[0].NodeID, "n9");
  EXPECT_EQ((*results)[0].EventSequence, 12);
  EXPECT_EQ((*results)[1].Status, "rejected");
  EXPECT_EQ((*results)[1].Code, "NAME_TAKEN");

  // Text that is not JSON is refused while the request is being built. The count stays at 1, the
  // request of the first call.
  auto bad = client->SubmitOperations(base::Context(), {"{not json"});
  EXPECT_TRUE(ErrorText(bad).starts_with("encode API request: ")) << ErrorText(bad);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(EndpointWireTest, ListingsReturnElementsCursorAndMoreFlag) {
  ScriptServer server([](const RecordedRequest& r, Connection& conn) {
    // One handler serves both listings of this test and picks the reply by path; whatever is not
    // the changes feed gets the two nodes.
    if (r.path == "/api/v1/sync/changes") {
      conn.Write(
          JSONReply(200, R"({"data":[{"event_id":"e1","sequence":5,"event_type":"node.created",
        "payload_version":1,"payload": {"node":{"id":"n1"}, "b" : [1,2.50],"z":"\u00e9"} }],
        "page":{"next_cursor":"c2","has_more":true},"high_watermark":9})"));
      return;
    }
    conn.Write(JSONReply(200, R"({"data":[{"id":"n1","name":"a","lock_version":3},{"id":"n2"}],
      "page":{"next_cursor":"next/1","has_more":true}})"));
  });
  auto client = NewClient(server);
  auto page = client->ListNodes(base::Context(), "p", "");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Data.size(), 2u);
  EXPECT_EQ(page->Data[0].Name, "a");
  EXPECT_EQ(page->Data[0].LockVersion, 3);
  // The second node carries only an id. A missing name decodes to an empty string and does not
  // fail the page.
  EXPECT_EQ(page->Data[1].Name, "");
  // The cursor is handed over as the server wrote it, slash included. Escaping happens when it is
  // sent back, as the row with c+1/= shows, so callers must not escape it themselves.
  EXPECT_EQ(page->NextCursor, "next/1");
  EXPECT_TRUE(page->HasMore);

  auto changes = client->Changes(base::Context(), "");
  ASSERT_TRUE(changes) << changes.error().Text();
  // high_watermark stands at the top level of the reply, beside data and page, and has to be read
  // from there.
  EXPECT_EQ(changes->HighWatermark, 9);
  EXPECT_EQ(changes->NextCursor, "c2");
  ASSERT_EQ(changes->Data.size(), 1u);
  EXPECT_EQ(changes->Data[0].Sequence, 5);
  EXPECT_EQ(changes->Data[0].PayloadVersion, 1);
  // Kept exactly as sent: spacing, number form and escapes included.
  EXPECT_EQ(changes->Data[0].Payload, R"({"node":{"id":"n1"}, "b" : [1,2.50],"z":"\u00e9"})");
}

TEST(EndpointWireTest, CreateShareBuildsItsOwnURL) {
  std::string token = "tok_1-A";
  // token is captured by reference, so assigning it later changes what the second call receives.
  ScriptServer server([&](const RecordedRequest&, Connection& conn) {
    conn.Write(JSONReply(200, R"({"data":{"id":"s1","token":")" + token +
                                  R"(","url":"https://evil.example/x","has_password":true}})"));
  });
  auto client = NewClient(server);
  auto share = client->CreateShare(base::Context(), "n1", 60, "", std::nullopt);
  ASSERT_TRUE(share) << share.error().Text();
  // The reply names another host in url, and that value must be ignored: the address is put
  // together from the client's own base address and the token.
  EXPECT_EQ(share->URL, server.URL() + "/share/tok_1-A");
  EXPECT_EQ(share->ID, "s1");
  EXPECT_TRUE(share->HasPassword);

  token = "../bad";
  auto refused = client->CreateShare(base::Context(), "n1", 60, "", std::nullopt);
  // A token from the server goes through the same check as one given to ShareURL, whose message
  // appears here behind a prefix. The dots and the slash in ../bad are outside the permitted
  // characters, so the call fails even though the server answered 200.
  EXPECT_EQ(ErrorText(refused), "build public share URL: invalid public share token");
}

}  // namespace
}  // namespace tarnwell::remote::testing
