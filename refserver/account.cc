// The user's devices and storage usage.
#include "server.h"
#include "tree.h"
#include "users.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// Serves the signed-in user's device list, device renaming and revoking, and storage figures.
// Every query is limited to call.who.user_id, directly or by an ownership check earlier in the
// same transaction, so another user's device is answered as not found. The two changes follow one
// order: check the row, update it, queue the notification with PublishDevice, commit, then reply.
// An exception on the way skips both the commit and the success reply.
void ListDevices(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Json items = Json::array();
  // The subquery counts sessions that are neither revoked nor past their refresh expiry at
  // call.now_ms. Ordering by id after created_at keeps pages stable when two devices share a
  // creation time.
  auto q = tx.Q(
      "SELECT d.id, d.client_instance_id, d.name, d.platform, d.app_version, d.last_seen_at, "
      "d.revoked_at, d.created_at, d.lock_version, (SELECT COUNT(*) FROM sessions s WHERE "
      "s.device_id=d.id AND s.revoked_at IS NULL AND s.refresh_expires_at>?) FROM devices d "
      "WHERE d.user_id=? ORDER BY d.created_at, d.id LIMIT ? OFFSET ?");
  // Fetches one row more than the page holds; ReplyPage receives the surplus row along with the
  // page.
  q.With(call.now_ms, call.who.user_id, page.limit + 1, page.offset);
  while (q.Step()) {
    items.push_back({{"id", q.Text(0)},
                     {"client_instance_id", q.Text(1)},
                     {"name", q.Text(2)},
                     {"platform", q.Text(3)},
                     {"app_version", q.Text(4)},
                     {"last_seen_at", Rfc3339(q.Int(5))},
                     {"revoked_at", q.IsNull(6) ? Json(nullptr) : Json(Rfc3339(q.Int(6)))},
                     {"created_at", Rfc3339(q.Int(7))},
                     {"lock_version", q.Int(8)},
                     {"active_session_count", q.Int(9)},
                     {"current", q.Text(0) == call.who.device_id}});
  }
  ReplyPage(call, std::move(items), page);
}

// Must be called before tx.Commit(), since it only queues the message on the transaction.
void PublishDevice(RefServer& s, Tx& tx, const std::string& user, const std::string& device,
                   const char* action) {
  Hub* hub = &s.hub();
  // The strings are copied because the callback outlives this call. action is copied as a bare
  // pointer, so callers must pass text that lives until the commit, such as a literal.
  tx.AfterCommit([hub, user, device, action] {
    hub->Publish(user, "device", Json{{"device_id", device}, {"action", action}}.dump());
  });
}

void RenameDevice(RefServer& s, Call& call) {
  int64_t lock = RequireIfMatch(call);
  Json body = call.Body();
  std::string name = ReqString(body, "name");
  // Trim only serves to reject blank names; the name is stored with its outer spaces. The limit
  // counts bytes, so 100 two-byte characters fill it.
  if (Trim(name).empty() || name.size() > 200 || !ValidUtf8(name)) {
    throw BadRequest("device names are 1 to 200 bytes of text");
  }
  Tx tx = s.db().Write();
  auto q = tx.Q("SELECT lock_version, revoked_at FROM devices WHERE id=? AND user_id=?");
  q.With(call.Param(1), call.who.user_id);
  if (!q.Step()) throw NotFound("device");
  // Tested before the lock version, so a revoked device answers 409 even if the caller's version
  // is stale as well.
  if (!q.IsNull(1)) throw ApiError(409, "DEVICE_REVOKED", "the device is revoked");
  if (q.Int(0) != lock) throw ApiError(412, "PRECONDITION_FAILED", "the device changed");
  q.Run();
  tx.Q("UPDATE devices SET name=?, lock_version=lock_version+1 WHERE id=?")
      .With(name, call.Param(1))
      .Run();
  PublishDevice(s, tx, call.who.user_id, call.Param(1), "renamed");
  tx.Commit();
  // The lock was found equal to the stored version, so lock + 1 is the value the update wrote: 4
  // becomes 5.
  call.Reply(200, {{"id", call.Param(1)},
                   {"name", name},
                   {"updated_at", Rfc3339(call.now_ms)},
                   {"lock_version", lock + 1}});
}

// Can be repeated: a second call changes nothing, keeps the first revocation time, sends no event
// and gives the same 200 reply. Unlike renaming, it asks for no lock version.
void RevokeDevice(RefServer& s, Call& call) {
  Tx tx = s.db().Write();
  auto q = tx.Q("SELECT revoked_at FROM devices WHERE id=? AND user_id=?");
  q.With(call.Param(1), call.who.user_id);
  if (!q.Step()) throw NotFound("device");
  bool already = !q.IsNull(0);
  q.Run();
  if (!already) {
    tx.Q("UPDATE devices SET revoked_at=?, lock_version=lock_version+1 WHERE id=?")
        .With(call.now_ms, call.Param(1))
        .Run();
    // Sessions revoked earlier keep their original time.
    tx.Q("UPDATE sessions SET revoked_at=? WHERE device_id=? AND revoked_at IS NULL")
        .With(call.now_ms, call.Param(1))
        .Run();
    Tree tree(tx, s.hub(), call.now_ms);
    // Appended within this transaction, so the event and the revocation are committed together.
    tree.Append(call.who.user_id, "device.revoked", {{"device_id", call.Param(1)}});
    PublishDevice(s, tx, call.who.user_id, call.Param(1), "revoked");
  }
  tx.Commit();
  call.Reply(200, {{"id", call.Param(1)}, {"revoked", true}});
}

void StorageUsage(RefServer& s, Call& call) {
  Tx tx = s.db().Read();
  const std::string& user = call.who.user_id;
  auto q = tx.Q("SELECT quota_bytes FROM users WHERE id=?");
  q.With(user);
  q.Step();
  int64_t quota = q.Int(0);
  q.Run();
  int64_t used = UsedBytes(tx, user);
  int64_t reserved = ReservedBytes(tx, user);
  // Sums the versions that are not their node's current one. The NULL test is needed because
  // comparing with NULL is not true in SQL, which would leave out versions of nodes without a
  // current version. COALESCE turns the sum over no rows into 0.
  auto v = tx.Q(
      "SELECT COALESCE(SUM(v.size_bytes), 0) FROM versions v JOIN nodes n ON n.id=v.node_id "
      "WHERE v.user_id=? AND (n.current_version_id IS NULL OR n.current_version_id<>v.id)");
  v.With(user);
  v.Step();
  // An administrator can lower a quota below what is in use, so the remainder is held at zero:
  // quota 100, used 90 and reserved 30 give 0, not -20.
  call.Reply(200, {{"quota_bytes", quota},
                   {"used_bytes", used},
                   {"reserved_bytes", reserved},
                   {"available_bytes", std::max<int64_t>(0, quota - used - reserved)},
                   {"version_bytes", v.Int(0)},
                   {"updated_at", Rfc3339(call.now_ms)}});
}

}  // namespace

// The handlers keep a reference to s, so it must outlive its routes. The bracketed part of a
// pattern is what they read as call.Param(1).
void RegisterAccountRoutes(RefServer& s) {
  s.Route("GET", "/api/v1/devices", Access::kUser, [&s](Call& c) { ListDevices(s, c); });
  s.Route("PATCH", "/api/v1/devices/([^/]+)", Access::kUser, [&s](Call& c) { RenameDevice(s, c); });
  s.Route("DELETE", "/api/v1/devices/([^/]+)", Access::kUser,
          [&s](Call& c) { RevokeDevice(s, c); });
  s.Route("GET", "/api/v1/storage/usage", Access::kUser, [&s](Call& c) { StorageUsage(s, c); });
}

}  // namespace tarnwell::refserver
