// Registration, sign-in, token refresh with rotation, sign-out and passwords.
#include "server.h"
#include "tree.h"
#include "users.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// The limit counts bytes, not letters: a maximum of 200 holds 100 two-byte characters. Blank text
// fails only when the field is required, and outer spaces are kept in the result.
std::string ShortText(const Json& body, const char* key, size_t max, bool required) {
  std::string value = OptString(body, key).value_or("");
  if ((required && Trim(value).empty()) || value.size() > max || !ValidUtf8(value)) {
    throw BadRequest(std::string("field \"") + key + "\" is missing or invalid");
  }
  return value;
}

// Issues fresh tokens for a session row (new or rotated) and returns the answer record.
Json IssueTokens(RefServer& server, Tx& tx, const std::string& session_id,
                 const std::string& user_id, const std::string& device_id, int64_t now,
                 bool create) {
  // The plain tokens leave only in the answer record. The table stores their SHA-256 hashes, so
  // later lookups hash what the client sends.
  std::string access = RandomToken();
  std::string refresh = RandomToken();
  // TTLs are in seconds and the clock in milliseconds: a TTL of 900 at now = 1,000,000 gives
  // 1,900,000.
  int64_t access_expires = now + server.options().access_ttl_s * 1000;
  int64_t refresh_expires = now + server.options().refresh_ttl_s * 1000;
  if (create) {
    tx.Q("INSERT INTO sessions VALUES (?,?,?,?,?,?,?,NULL,?)")
        .With(session_id, user_id, device_id, Sha256Hex(access), access_expires, Sha256Hex(refresh),
              refresh_expires, now)
        .Run();
  } else {
    // Overwriting both hashes ends the old access token at once, not only the old refresh token.
    // The session keeps its id and creation time.
    tx.Q("UPDATE sessions SET access_hash=?, access_expires_at=?, refresh_hash=?, "
         "refresh_expires_at=? WHERE id=?")
        .With(Sha256Hex(access), access_expires, Sha256Hex(refresh), refresh_expires, session_id)
        .Run();
  }
  auto q = tx.Q("SELECT email, role FROM users WHERE id=?");
  q.With(user_id);
  q.Step();
  Json user = {{"id", user_id}, {"email", q.Text(0)}, {"role", q.Text(1)}};
  q.Run();
  return {{"user", user},
          {"device", {{"id", device_id}}},
          {"access_token", access},
          {"access_token_expires_at", Rfc3339(access_expires)},
          {"refresh_token", refresh},
          {"refresh_token_expires_at", Rfc3339(refresh_expires)}};
}

void Register(RefServer& server, Call& call) {
  Json body = call.Body();
  std::string email = NormalizeEmail(ReqString(body, "email"));
  std::string password = ReqString(body, "password");
  if (!ValidAccountPassword(password)) {
    throw ApiError(400, "INVALID_PASSWORD",
                   "password must be 12 to 128 characters without control characters");
  }
  // Hashed before Write() so that the writer mutex is not held during the work.
  std::string hash = HashSecret(password);
  Tx tx = server.db().Write();
  std::string id = CreateUser(tx, server.hub(), call.now_ms, email, hash, "user",
                              server.options().default_quota);
  tx.Commit();
  call.Reply(201, {{"id", id}, {"email", email}, {"role", "user"}});
}

void Login(RefServer& server, Call& call) {
  Json body = call.Body();
  std::string email = ToLowerAscii(Trim(ReqString(body, "email")));
  std::string password = ReqString(body, "password");
  auto device_it = body.find("device");
  if (device_it == body.end() || !device_it->is_object()) {
    throw BadRequest("field \"device\" must be an object");
  }
  const Json& device = *device_it;
  std::string instance = ShortText(device, "client_instance_id", 200, true);
  std::string name = ShortText(device, "name", 200, true);
  std::string platform = ShortText(device, "platform", 50, false);
  std::string app_version = ShortText(device, "app_version", 50, false);

  std::string user_id, status, hash;
  {
    Tx tx = server.db().Read();
    auto q = tx.Q("SELECT id, status, password_hash FROM users WHERE email=?");
    q.With(email);
    if (q.Step()) {
      user_id = q.Text(0);
      status = q.Text(1);
      hash = q.Text(2);
    }
  }
  // Hash even for unknown accounts so timing does not reveal which e-mails exist.
  bool ok = !hash.empty() ? VerifySecret(password, hash)
                          : (VerifySecret(password, HashSecret("x")), false);
  if (!ok) throw ApiError(401, "INVALID_CREDENTIALS", "wrong e-mail or password");
  // Checked after the password, so only a caller who knows it learns that the account is not
  // active.
  if (status != "active") throw ApiError(403, "ACCOUNT_DISABLED", "the account is not active");

  Tx tx = server.db().Write();
  std::string device_id;
  bool new_device = false;
  {
    // The lookup sits in the write transaction because no unique index prevents two rows for one
    // instance: simultaneous sign-ins run one after the other, and the second reuses the first
    // one's row. A revoked device is skipped, so its next sign-in gets a new id.
    auto q = tx.Q(
        "SELECT id FROM devices WHERE user_id=? AND client_instance_id=? AND revoked_at IS NULL");
    q.With(user_id, instance);
    if (q.Step()) device_id = q.Text(0);
  }
  if (device_id.empty()) {
    device_id = NewUuid();
    new_device = true;
    // Values go by column position: the NULL is revoked_at and the closing 1 is lock_version.
    tx.Q("INSERT INTO devices VALUES (?,?,?,?,?,?,?,NULL,?,1)")
        .With(device_id, user_id, instance, name, platform, app_version, call.now_ms, call.now_ms)
        .Run();
  } else {
    tx.Q("UPDATE devices SET platform=?, app_version=?, last_seen_at=? WHERE id=?")
        .With(platform, app_version, call.now_ms, device_id)
        .Run();
  }
  Json session = IssueTokens(server, tx, NewUuid(), user_id, device_id, call.now_ms, true);
  if (new_device) {
    Hub* hub = &server.hub();
    // Queued rather than sent now, so subscribers do not hear of a device whose insert was rolled
    // back. The lambda copies the ids because it runs later, from Commit().
    tx.AfterCommit([hub, user_id, device_id] {
      hub->Publish(user_id, "device", Json{{"device_id", device_id}, {"action", "created"}}.dump());
    });
  }
  tx.Commit();
  call.Reply(200, session);
}

// Swaps a live refresh token for a new pair on the same session. A hash found in sessions is the
// current token; one found only in used_refresh_tokens was swapped before.
void Refresh(RefServer& server, Call& call) {
  Json body = call.Body();
  std::string hash = Sha256Hex(ReqString(body, "refresh_token"));
  // Taking the write lock before the lookup serialises two calls with the same token: the first
  // rotates it, the second then finds it among the used ones and revokes the session.
  Tx tx = server.db().Write();
  auto q = tx.Q(
      "SELECT s.id, s.user_id, s.device_id, s.refresh_expires_at, s.revoked_at, u.status, "
      "d.revoked_at FROM sessions s JOIN users u ON u.id=s.user_id JOIN devices d ON "
      "d.id=s.device_id WHERE s.refresh_hash=?");
  q.With(hash);
  if (!q.Step()) {
    q.Run();
    // A rotated token used again means it leaked: end the session it belonged to.
    auto used = tx.Q("SELECT session_id FROM used_refresh_tokens WHERE hash=?");
    used.With(hash);
    if (used.Step()) {
      std::string session = used.Text(0);
      used.Run();
      tx.Q("UPDATE sessions SET revoked_at=? WHERE id=? AND revoked_at IS NULL")
          .With(call.now_ms, session)
          .Run();
      // The commit must come before the throw, because leaving with an open transaction would roll
      // the revocation back.
      tx.Commit();
    }
    throw ApiError(401, "INVALID_REFRESH_TOKEN", "refresh token is not valid");
  }
  // Copied out before Run(), which steps past the row and leaves no columns to read.
  std::string session = q.Text(0), user = q.Text(1), device = q.Text(2);
  // A token that expires exactly now is already refused.
  bool usable = q.Int(3) > call.now_ms && q.IsNull(4) && q.Text(5) == "active" && q.IsNull(6);
  q.Run();
  if (!usable) throw ApiError(401, "INVALID_REFRESH_TOKEN", "refresh token is not valid");
  // Keeps the old hash before IssueTokens overwrites it in the session row. Both writes share one
  // transaction, so a failure cannot leave the hash in neither table.
  tx.Q("INSERT OR IGNORE INTO used_refresh_tokens VALUES (?,?)").With(hash, session).Run();
  tx.Q("UPDATE devices SET last_seen_at=? WHERE id=?").With(call.now_ms, device).Run();
  Json answer = IssueTokens(server, tx, session, user, device, call.now_ms, false);
  tx.Commit();
  call.Reply(200, answer);
}

// Revoking the row stops both tokens, since Authenticate and Refresh require revoked_at to be
// NULL. The device stays registered.
void Logout(RefServer& server, Call& call) {
  Tx tx = server.db().Write();
  tx.Q("UPDATE sessions SET revoked_at=? WHERE id=?").With(call.now_ms, call.who.session_id).Run();
  tx.Commit();
  call.Reply(200, {{"signed_out", true}});
}

void ChangePassword(RefServer& server, Call& call) {
  Json body = call.Body();
  std::string current = ReqString(body, "current_password");
  std::string next = ReqString(body, "new_password");
  if (!ValidAccountPassword(next)) {
    throw ApiError(400, "INVALID_PASSWORD",
                   "password must be 12 to 128 characters without control characters");
  }
  std::string stored;
  {
    Tx tx = server.db().Read();
    auto q = tx.Q("SELECT password_hash FROM users WHERE id=?");
    q.With(call.who.user_id);
    if (q.Step()) stored = q.Text(0);
  }
  // A valid access token is not enough to change the password. An account with no stored hash is
  // refused too.
  if (stored.empty() || !VerifySecret(current, stored)) {
    throw ApiError(403, "INVALID_CREDENTIALS", "the current password is wrong");
  }
  std::string hash = HashSecret(next);
  Tx tx = server.db().Write();
  tx.Q("UPDATE users SET password_hash=?, updated_at=? WHERE id=?")
      .With(hash, call.now_ms, call.who.user_id)
      .Run();
  // Runs in the same transaction as the new hash, so the password cannot change without the
  // revocation.
  RevokeSessions(tx, call.who.user_id, call.now_ms, call.who.session_id);
  tx.Commit();
  call.Reply(200, {{"password_changed", true}});
}

void PasswordSetup(RefServer& server, Call& call) {
  Json body = call.Body();
  std::string token_hash = Sha256Hex(ReqString(body, "token"));
  std::string password = ReqString(body, "password");
  if (!ValidAccountPassword(password)) {
    throw ApiError(400, "INVALID_PASSWORD",
                   "password must be 12 to 128 characters without control characters");
  }
  std::string hash = HashSecret(password);
  Tx tx = server.db().Write();
  auto q = tx.Q("SELECT user_id, expires_at, used_at FROM setup_tokens WHERE hash=?");
  q.With(token_hash);
  // The order of the tests matters: columns are read only if a row exists. A token whose
  // expires_at equals now counts as expired.
  if (!q.Step() || !q.IsNull(2) || q.Int(1) <= call.now_ms) {
    throw ApiError(400, "INVALID_SETUP_TOKEN", "the set-up token is unknown, used or expired");
  }
  std::string user = q.Text(0);
  q.Run();
  // Marking the token and setting the password commit together under the writer lock, so of two
  // simultaneous calls with one token the second sees used_at set and fails.
  tx.Q("UPDATE setup_tokens SET used_at=? WHERE hash=?").With(call.now_ms, token_hash).Run();
  tx.Q("UPDATE users SET password_hash=?, updated_at=? WHERE id=?")
      .With(hash, call.now_ms, user)
      .Run();
  RevokeSessions(tx, user, call.now_ms);
  tx.Commit();
  call.Reply(200, {{"user_id", user}});
}

}  // namespace

Principal RefServer::Authenticate(Call& call) {
  std::string header = call.Header("Authorization");
  // "Bearer " has 7 characters, so a header of that length or less carries no token. The match is
  // case-sensitive and only at the start.
  if (header.rfind("Bearer ", 0) != 0 || header.size() <= 7) {
    call.res.set_header("WWW-Authenticate", "Bearer");
    throw ApiError(401, "UNAUTHENTICATED", "a bearer access token is required");
  }
  std::string hash = Sha256Hex(header.substr(7));
  Principal who;
  int64_t last_seen = 0;
  {
    Tx tx = db().Read();
    // One query tests session, expiry, account and device together, so revoking one of them takes
    // effect on the next request and the caller is not told which test failed.
    auto q = tx.Q(
        "SELECT s.id, s.user_id, s.device_id, u.role, d.last_seen_at FROM sessions s "
        "JOIN users u ON u.id=s.user_id JOIN devices d ON d.id=s.device_id "
        "WHERE s.access_hash=? AND s.revoked_at IS NULL AND s.access_expires_at>? "
        "AND u.status='active' AND d.revoked_at IS NULL");
    q.With(hash, call.now_ms);
    if (!q.Step()) {
      call.res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      throw ApiError(401, "UNAUTHENTICATED", "the access token is invalid or expired");
    }
    who = Principal{q.Text(1), q.Text(3), q.Text(2), q.Text(0)};
    last_seen = q.Int(4);
  }
  // Limits these writes to about one a minute per device: seen 30 s ago, nothing is written; seen
  // 61 s ago, the row is updated.
  if (call.now_ms - last_seen > 60 * 1000) {
    Tx tx = db().Write();
    tx.Q("UPDATE devices SET last_seen_at=? WHERE id=?").With(call.now_ms, who.device_id).Run();
    tx.Commit();
  }
  return who;
}

// The handlers capture the server by reference, so it must outlive the routes. Logout and
// ChangePassword read call.who, hence kUser.
void RegisterAuthRoutes(RefServer& s) {
  s.Route("POST", "/api/v1/auth/register", Access::kPublic, [&s](Call& c) { Register(s, c); });
  s.Route("POST", "/api/v1/auth/login", Access::kPublic, [&s](Call& c) { Login(s, c); });
  s.Route("POST", "/api/v1/auth/refresh", Access::kPublic, [&s](Call& c) { Refresh(s, c); });
  s.Route("POST", "/api/v1/auth/logout", Access::kUser, [&s](Call& c) { Logout(s, c); });
  s.Route("PUT", "/api/v1/auth/password", Access::kUser, [&s](Call& c) { ChangePassword(s, c); });
  s.Route("POST", "/api/v1/auth/password-setup", Access::kPublic,
          [&s](Call& c) { PasswordSetup(s, c); });
}

}  // namespace tarnwell::refserver
