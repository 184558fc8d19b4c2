/*
 * Creates accounts, issues password set-up tokens, revokes sessions and reports on an account and
 * its storage. The functions keep no state of their own: they work inside the caller's
 * transaction, so several can be combined and commit together. Times are passed in as
 * milliseconds. The usage and reservation sums feed both the account record and the quota check
 * for new uploads.
 */
#include "users.h"

#include "tree.h"
#include "util.h"

namespace tarnwell::refserver {

std::string NormalizeEmail(const std::string& email) {
  std::string out = ToLowerAscii(Trim(email));
  size_t at = out.find('@');
  // Requires exactly one '@' with text on both sides, so "a@b" is the shortest address accepted.
  // Lengths are in bytes.
  bool ok = out.size() >= 3 && out.size() <= 254 && at != std::string::npos && at > 0 &&
            at + 1 < out.size() && out.find('@', at + 1) == std::string::npos && ValidUtf8(out);
  // Refuses spaces and control characters. The unsigned cast lets the bytes of non-ASCII
  // characters through, which would be negative where char is signed.
  for (char c : out) ok = ok && static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  if (!ok) throw ApiError(400, "INVALID_EMAIL", "invalid e-mail address");
  return out;
}

// Compares the address as given, so callers must pass the output of NormalizeEmail or differing
// case would yield two accounts.
std::string CreateUser(Tx& tx, Hub& hub, int64_t now, const std::string& email,
                       const std::string& password_hash, const std::string& role,
                       int64_t quota_bytes) {
  {
    auto q = tx.Q("SELECT 1 FROM users WHERE email=?");
    q.With(email);
    if (q.Step()) throw ApiError(409, "EMAIL_TAKEN", "an account with this e-mail exists");
  }
  std::string id = NewUuid();
  Tree tree(tx, hub, now);
  // The root directory comes first because the users row stores its id.
  NodeRow root = tree.CreateRoot(id);
  auto insert = tx.Q(
      "INSERT INTO users (id, email, password_hash, role, status, quota_bytes, lock_version, "
      "created_at, updated_at, root_id) VALUES (?,?,?,?,'active',?,1,?,?,?)");
  insert.Bind(1, id).Bind(2, email).BindOpt(3, password_hash).Bind(4, role).Bind(5, quota_bytes);
  insert.Bind(6, now).Bind(7, now).Bind(8, root.id).Run();
  return id;
}

std::pair<std::string, int64_t> IssueSetupToken(Tx& tx, const std::string& user_id, int64_t now) {
  std::string token = RandomToken();
  int64_t expires = now + int64_t{24} * 3600 * 1000;
  // Marks earlier unused tokens as used, so only the newest one remains open.
  tx.Q("UPDATE setup_tokens SET used_at=? WHERE user_id=? AND used_at IS NULL")
      .With(now, user_id)
      .Run();
  // Only the digest is stored; the token itself exists just in the return value and cannot be
  // shown again.
  tx.Q("INSERT INTO setup_tokens VALUES (?,?,?,NULL)")
      .With(Sha256Hex(token), user_id, expires)
      .Run();
  return {token, expires};
}

void RevokeSessions(Tx& tx, const std::string& user_id, int64_t now,
                    const std::string& keep_session) {
  // Sessions already revoked are left out and keep their original time.
  tx.Q("UPDATE sessions SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL AND id<>?")
      .With(now, user_id, keep_session)
      .Run();
}

int64_t UsedBytes(Tx& tx, const std::string& user_id) {
  // The outer COALESCE yields a row with 0 even for a user without a usage row.
  auto q = tx.Q("SELECT COALESCE((SELECT used_bytes FROM user_usage WHERE user_id=?), 0)");
  q.With(user_id);
  q.Step();
  return q.Int(0);
}

// Goes by status alone: a session past its expires_at still counts while its row says pending.
int64_t ReservedBytes(Tx& tx, const std::string& user_id) {
  auto q =
      tx.Q("SELECT COALESCE(SUM(size_bytes), 0) FROM uploads WHERE user_id=? AND status='pending'");
  q.With(user_id);
  q.Step();
  return q.Int(0);
}

Json ManagedUserJson(Tx& tx, const std::string& user_id, int64_t now) {
  auto q = tx.Q(
      "SELECT id, email, role, status, disabled_at, quota_bytes, created_at, updated_at, "
      "lock_version FROM users WHERE id=?");
  q.With(user_id);
  if (!q.Step()) throw NotFound("user");
  Json out = {{"id", q.Text(0)},
              {"email", q.Text(1)},
              {"role", q.Text(2)},
              {"status", q.Text(3)},
              {"disabled_at", q.IsNull(4) ? Json(nullptr) : Json(Rfc3339(q.Int(4)))},
              {"quota_bytes", q.Int(5)},
              {"created_at", Rfc3339(q.Int(6))},
              {"updated_at", Rfc3339(q.Int(7))},
              {"lock_version", q.Int(8)}};
  q.Run();
  out["used_bytes"] = UsedBytes(tx, user_id);
  out["reserved_bytes"] = ReservedBytes(tx, user_id);
  // Active means not revoked and with a refresh expiry still ahead of now.
  auto s = tx.Q(
      "SELECT COUNT(*) FROM sessions WHERE user_id=? AND revoked_at IS NULL AND "
      "refresh_expires_at > ?");
  s.With(user_id, now);
  s.Step();
  out["active_session_count"] = s.Int(0);
  return out;
}

}  // namespace tarnwell::refserver
