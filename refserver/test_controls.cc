// Test controls (only with --test-controls), under /_test/ outside the API.
#include <fmt/format.h>

#include "seeding.h"
#include "server.h"
#include "tree.h"
#include "users.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// Builds a fault rule from the body and arms it only after every check has passed. With nothing
// but a kind given, the rule applies once, with status 503 and code UNAVAILABLE.
void ArmFault(RefServer& s, Call& call) {
  Json body = call.Body();
  FaultRule rule;
  rule.kind = ReqString(body, "kind");
  if (rule.kind != "fail" && rule.kind != "cut_request" && rule.kind != "cut_response" &&
      rule.kind != "delay") {
    throw BadRequest("kind must be fail, cut_request, cut_response or delay");
  }
  rule.method = OptString(body, "method").value_or("");
  rule.path = OptString(body, "path").value_or("");
  rule.remaining = OptInt(body, "count").value_or(1);
  rule.status = static_cast<int>(OptInt(body, "status").value_or(503));
  rule.code = OptString(body, "code").value_or("UNAVAILABLE");
  // Unless stated, retryable follows the status, so 503 gives true and 409 gives false.
  rule.retryable = OptBool(body, "retryable").value_or(rule.status >= 500);
  rule.bytes = OptInt(body, "bytes").value_or(0);
  rule.delay_ms = OptInt(body, "delay_ms").value_or(0);
  // The checks run after the defaults are filled in. The longest delay is two minutes.
  if (rule.remaining < 1 || rule.status < 400 || rule.status > 599 || rule.bytes < 0 ||
      rule.delay_ms < 0 || rule.delay_ms > 120000) {
    throw BadRequest("count, status, bytes or delay_ms out of range");
  }
  s.faults().Add(rule);
  call.Reply(200, {{"armed", rule.kind}});
}

// Invalidates cursors, snapshots or both, and does both by default. No rows are deleted: Changes
// and SnapshotNodes compare the stored generation with the bumped one and answer 410.
void Expire(RefServer& s, Call& call) {
  Json body = call.Body(true);
  Tx tx = s.db().Write();
  if (OptBool(body, "cursors").value_or(true)) BumpMeta(tx, "cursor_generation");
  if (OptBool(body, "snapshots").value_or(true)) BumpMeta(tx, "snapshot_generation");
  tx.Commit();
  call.Reply(200, {{"expired", true}});
}

// Serves both methods. A GET skips the changes and only reports the time, while a POST reports it
// after applying them.
void ClockControl(RefServer& s, Call& call) {
  if (call.req.method == "POST") {
    Json body = call.Body();
    // The advance is applied before "now", and seconds become milliseconds, so 90 moves the clock
    // by 90000.
    if (auto advance = OptInt(body, "advance_seconds")) s.clock().Advance(*advance * 1000);
    if (auto now = OptString(body, "now")) {
      auto ms = ParseRfc3339(*now);
      if (!ms) throw BadRequest("\"now\" must be RFC 3339 in UTC");
      s.clock().SetNow(*ms);
    }
  }
  call.Reply(200, {{"now", Rfc3339(s.clock().NowMs())}});
}

// Changes only the settings present in the body and replies with the values of both, so an empty
// object just reads them.
void Settings(RefServer& s, Call& call) {
  Json body = call.Body();
  if (auto mode = OptString(body, "version_conflict")) {
    if (*mode != "error" && *mode != "copy") throw BadRequest("version_conflict: error or copy");
    s.conflict_as_error = *mode == "error";
  }
  if (auto n = OptInt(body, "retryable_operations")) {
    // RunOperation counts this down. A value of 2 makes the next two operations without a stored
    // verdict return retryable_error.
    s.retryable_operations = static_cast<int>(*n);
  }
  call.Reply(200, {{"version_conflict", s.conflict_as_error ? "error" : "copy"},
                   {"retryable_operations", s.retryable_operations.load()}});
}

// Creates a user and returns the id of its root directory, which SeedTree accepts as parent_id.
void CreateUserControl(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string email = NormalizeEmail(ReqString(body, "email"));
  std::string password = ReqString(body, "password");
  std::string role = OptString(body, "role").value_or("user");
  if (password.empty() || (role != "user" && role != "admin")) {
    throw BadRequest("a password and a role of user or admin are required");
  }
  int64_t quota = OptInt(body, "quota_bytes").value_or(s.options().default_quota);
  // Hashing is done before the write transaction opens, so the transaction is not held meanwhile.
  std::string hash = HashSecret(password);
  Tx tx = s.db().Write();
  std::string id = CreateUser(tx, s.hub(), call.now_ms, email, hash, role, quota);
  Tree tree(tx, s.hub(), call.now_ms);
  std::string root = tree.Root(id).id;
  tx.Commit();
  call.Reply(201, {{"id", id}, {"email", email}, {"root_id", root}});
}

// Fills a user's tree from listed entries, a generated pattern or both. Everything shares one
// transaction, so an error on the last entry leaves the earlier nodes uncommitted too.
void SeedTree(RefServer& s, Call& call) {
  Json body = call.Body();
  Tx tx = s.db().Write();
  std::string user = OptString(body, "user_id").value_or("");
  // A user_id takes precedence, and the email is required only without one. It is normalised as in
  // CreateUserControl so that the two match.
  if (user.empty()) {
    auto q = tx.Q("SELECT id FROM users WHERE email=?");
    q.With(NormalizeEmail(ReqString(body, "email")));
    if (!q.Step()) throw NotFound("user");
    user = q.Text(0);
  }
  Tree tree(tx, s.hub(), call.now_ms);
  // The root is looked up even when parent_id is given, so an unknown user fails here either way.
  std::string parent = OptString(body, "parent_id").value_or(tree.Root(user).id);
  // Called only for its checks: it throws if the parent is missing, in the trash or a file.
  tree.GetLiveDir(user, parent);
  Json ids = Json::object();
  int64_t created = 0;
  if (auto it = body.find("entries"); it != body.end()) {
    if (!it->is_array()) throw BadRequest("\"entries\" must be a list");
    for (const Json& entry : *it) {
      if (!entry.is_object()) throw BadRequest("entries are objects");
      std::string path = ReqString(entry, "path");
      bool dir = OptString(entry, "kind").value_or("file") == "directory";
      // A path listed twice has a single key in ids, holding the later id, but counts twice in
      // created.
      ids[path] =
          SeedPath(s, tree, user, parent, path, dir, OptString(entry, "content").value_or(""));
      ++created;
    }
  }
  if (auto it = body.find("generate"); it != body.end()) {
    int64_t dirs = OptInt(*it, "directories").value_or(0);
    int64_t files = OptInt(*it, "files_per_directory").value_or(0);
    int64_t size = OptInt(*it, "file_size").value_or(16);
    // Using at least 1 for files keeps the limit working for empty directories: 300000 directories
    // with no files are refused, while 100000 with 2 files each just pass.
    if (dirs < 0 || files < 0 || dirs * std::max<int64_t>(files, 1) > 200000 || size < 0 ||
        size > 1024 * 1024) {
      throw BadRequest("generate: too many nodes or too large files");
    }
    for (int64_t d = 0; d < dirs; ++d) {
      // The names are fixed, so generating twice under the same parent fails with NAME_CONFLICT.
      std::string dir_id = tree.CreateDirectory(user, parent, fmt::format("dir-{:05}", d)).id;
      ++created;
      for (int64_t f = 0; f < files; ++f) {
        std::string content = fmt::format("file {} {}\n", d, f);
        while (static_cast<int64_t>(content.size()) < size) content += content;
        content.resize(static_cast<size_t>(size));
        // The content is stored first because the file row refers to it by this hash.
        std::string sha = s.blobs().Put(content);
        tree.CreateFile(user, dir_id, fmt::format("file-{:05}.txt", f), size, sha);
        ++created;
      }
    }
  }
  tx.Commit();
  call.Reply(201, {{"created", created}, {"ids", ids}});
}

}  // namespace

// These routes are public, so the handlers that need a user take it from the body and not from
// call.who.
void RegisterTestControlRoutes(RefServer& s) {
  s.Route("POST", "/_test/faults", Access::kPublic, [&s](Call& c) { ArmFault(s, c); });
  s.Route("DELETE", "/_test/faults", Access::kPublic, [&s](Call& c) {
    s.faults().Clear();
    c.Reply(200, {{"cleared", true}});
  });
  s.Route("POST", "/_test/expire", Access::kPublic, [&s](Call& c) { Expire(s, c); });
  s.Route("GET", "/_test/clock", Access::kPublic, [&s](Call& c) { ClockControl(s, c); });
  s.Route("POST", "/_test/clock", Access::kPublic, [&s](Call& c) { ClockControl(s, c); });
  s.Route("POST", "/_test/settings", Access::kPublic, [&s](Call& c) { Settings(s, c); });
  s.Route("POST", "/_test/users", Access::kPublic, [&s](Call& c) { CreateUserControl(s, c); });
  s.Route("POST", "/_test/tree", Access::kPublic, [&s](Call& c) { SeedTree(s, c); });
  s.Route("POST", "/_test/maintenance", Access::kPublic, [&s](Call& c) {
    s.RunMaintenance();
    c.Reply(200, {{"done", true}});
  });
}

}  // namespace tarnwell::refserver
