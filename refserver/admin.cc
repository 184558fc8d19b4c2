// Administration of managed accounts.
#include "server.h"
#include "users.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// Lets administrators list, create and change accounts and reset their passwords. Request fields
// are checked before a transaction is opened, so bad input never reaches the database. Creating
// and resetting run inside KeyedWrite and hand out a setup token; changing an account manages its
// own transaction and is guarded by the caller's lock version. Changes of role or status and
// password resets also revoke the account's sessions in the same transaction.
constexpr int64_t kMaxQuota = 9007199254740991;  // 2^53 - 1

// Both limits are allowed values. Up to the upper one, a JSON reader that stores numbers as
// doubles still keeps every integer exact.
int64_t CheckQuota(int64_t quota) {
  if (quota < 0 || quota > kMaxQuota) throw BadRequest("\"quota_bytes\" is out of range");
  return quota;
}

void CheckRole(const std::string& role) {
  if (role != "user" && role != "admin") throw BadRequest("\"role\" must be user or admin");
}

void ListUsers(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  // The identifiers are gathered first and the query's scope is closed before ManagedUserJson uses
  // the same transaction for each account.
  std::vector<std::string> ids;
  {
    auto q = tx.Q("SELECT id FROM users ORDER BY created_at, id LIMIT ? OFFSET ?");
    q.With(page.limit + 1, page.offset);
    while (q.Step()) ids.push_back(q.Text(0));
  }
  Json items = Json::array();
  for (const auto& id : ids) items.push_back(ManagedUserJson(tx, id, call.now_ms));
  ReplyPage(call, std::move(items), page);
}

void CreateManaged(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string email = NormalizeEmail(ReqString(body, "email"));
  std::string role = ReqString(body, "role");
  CheckRole(role);
  // The configured default passes through the same range check as a quota from the request.
  int64_t quota = CheckQuota(OptInt(body, "quota_bytes").value_or(s.options().default_quota));
  s.KeyedWrite(call, [&](Tx& tx) {
    std::string id = CreateUser(tx, s.hub(), call.now_ms, email, "", role, quota);
    // Uses the transaction that created the account, so the account and its token are stored
    // together.
    auto [token, expires] = IssueSetupToken(tx, id, call.now_ms);
    call.Reply(201, {{"id", id},
                     {"password_setup_token", token},
                     {"password_setup_expires_at", Rfc3339(expires)}});
  });
}

// A partial update: a field missing from the body keeps its stored value. The lock version is
// compared inside the write transaction, before anything is changed.
void UpdateManaged(RefServer& s, Call& call) {
  int64_t lock = RequireIfMatch(call);
  Json body = call.Body();
  auto role = OptString(body, "role");
  auto status = OptString(body, "status");
  auto quota = OptInt(body, "quota_bytes");
  if (role) CheckRole(*role);
  if (status && *status != "active" && *status != "disabled" && *status != "pending_deletion") {
    throw BadRequest("\"status\" must be active, disabled or pending_deletion");
  }
  if (quota) CheckQuota(*quota);
  Tx tx = s.db().Write();
  auto q = tx.Q(
      "SELECT role, status, quota_bytes, lock_version, disabled_at FROM users "
      "WHERE id=?");
  q.With(call.Param(1));
  if (!q.Step()) throw NotFound("user");
  std::string old_role = q.Text(0), old_status = q.Text(1);
  int64_t old_quota = q.Int(2);
  // In this function 0 stands for "not disabled" and is turned back into NULL when the update is
  // bound.
  int64_t disabled_at = q.IsNull(4) ? 0 : q.Int(4);
  if (q.Int(3) != lock) throw ApiError(412, "PRECONDITION_FAILED", "the account changed");
  q.Run();
  std::string new_role = role.value_or(old_role), new_status = status.value_or(old_status);
  // The time moves only when the status does. Going from disabled to pending_deletion records a
  // new time, returning to active clears it, and a quota change alone keeps the old one.
  if (new_status != old_status) disabled_at = new_status == "active" ? 0 : call.now_ms;
  // The version rises even if the body changes no field, so the caller's previous lock value is
  // used up either way.
  auto update = tx.Q(
      "UPDATE users SET role=?, status=?, quota_bytes=?, disabled_at=?, updated_at=?, "
      "lock_version=lock_version+1 WHERE id=?");
  update.Bind(1, new_role).Bind(2, new_status).Bind(3, quota.value_or(old_quota));
  if (disabled_at == 0)
    update.BindNull(4);
  else
    update.Bind(4, disabled_at);
  update.Bind(5, call.now_ms).Bind(6, call.Param(1)).Run();
  // A new role or status takes effect at once: the account signs in again.
  if (new_role != old_role || new_status != old_status) {
    RevokeSessions(tx, call.Param(1), call.now_ms);
  }
  // Built before the commit but after the update, so it shows the new values; the reply waits
  // until the commit has succeeded.
  Json answer = ManagedUserJson(tx, call.Param(1), call.now_ms);
  tx.Commit();
  call.Reply(200, answer);
}

void ResetPassword(RefServer& s, Call& call) {
  s.KeyedWrite(call, [&](Tx& tx) {
    auto q = tx.Q("SELECT 1 FROM users WHERE id=?");
    q.With(call.Param(1));
    if (!q.Step()) throw NotFound("user");
    q.Run();
    // Clearing the hash, ending the sessions and issuing the token share one transaction, so the
    // old password is not lost without a new token. This statement leaves lock_version alone,
    // unlike UpdateManaged.
    tx.Q("UPDATE users SET password_hash=NULL, updated_at=? WHERE id=?")
        .With(call.now_ms, call.Param(1))
        .Run();
    RevokeSessions(tx, call.Param(1), call.now_ms);
    auto [token, expires] = IssueSetupToken(tx, call.Param(1), call.now_ms);
    call.Reply(200, {{"user_id", call.Param(1)},
                     {"password_setup_token", token},
                     {"password_setup_expires_at", Rfc3339(expires)}});
  });
}

}  // namespace

// All four routes require Access::kAdmin; the handlers themselves do not check the caller's role.
void RegisterAdminRoutes(RefServer& s) {
  s.Route("GET", "/api/v1/admin/users", Access::kAdmin, [&s](Call& c) { ListUsers(s, c); });
  s.Route("POST", "/api/v1/admin/users", Access::kAdmin, [&s](Call& c) { CreateManaged(s, c); });
  s.Route("PATCH", "/api/v1/admin/users/([^/]+)", Access::kAdmin,
          [&s](Call& c) { UpdateManaged(s, c); });
  s.Route("POST", "/api/v1/admin/users/([^/]+)/password-reset", Access::kAdmin,
          [&s](Call& c) { ResetPassword(s, c); });
}

}  // namespace tarnwell::refserver
