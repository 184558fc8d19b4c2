// Public share links: the owner's API and a minimal read-only public page.
#include <fmt/format.h>

#include "content.h"
#include "server.h"
#include "tree.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

// ShareJson and OpenShare read these columns by position, so a change of order must be made in all
// three. The LEFT JOIN keeps shares whose node row is gone, with empty name and kind.
#define SHARE_SELECT                                                                         \
  "SELECT s.id, s.node_id, n.name, n.kind, s.password_hash, s.expires_at, s.max_downloads, " \
  "s.download_count, s.revoked_at, s.created_at, s.user_id FROM shares s LEFT JOIN nodes n " \
  "ON n.id=s.node_id "

// The statement must already stand on a row. The password hash is reported only as a flag, and the
// download limit and revocation time are left out when they are NULL.
Json ShareJson(const Stmt& q) {
  Json out = {{"id", q.Text(0)},
              {"node_id", q.Text(1)},
              {"name", q.Text(2)},
              {"kind", q.Text(3)},
              {"has_password", !q.IsNull(4)},
              {"expires_at", Rfc3339(q.Int(5))},
              {"download_count", q.Int(7)},
              {"created_at", Rfc3339(q.Int(9))}};
  if (!q.IsNull(6)) out["max_downloads"] = q.Int(6);
  if (!q.IsNull(8)) out["revoked_at"] = Rfc3339(q.Int(8));
  return out;
}

bool ValidSharePassword(const std::string& password) {
  if (password.size() < 4 || password.size() > 6) return false;
  for (char c : password) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void CreateShare(RefServer& s, Call& call) {
  Json body = call.Body();
  std::string node_id = ReqString(body, "node_id");
  auto expires_in = OptInt(body, "expires_in_seconds");
  std::string password = OptString(body, "password").value_or("");
  auto max_downloads = OptInt(body, "max_downloads");
  // The lifetime is required, so a missing value is refused too; the upper bound is 365 days.
  if (!expires_in || *expires_in < 1 || *expires_in > 31536000) {
    throw BadRequest("\"expires_in_seconds\" must be from 1 to 31536000");
  }
  if (!password.empty() && !ValidSharePassword(password)) {
    throw BadRequest("share passwords are 4 to 6 letters or digits");
  }
  if (max_downloads && (*max_downloads < 1 || *max_downloads > 1000000)) {
    throw BadRequest("\"max_downloads\" must be from 1 to 1000000");
  }
  // Lowercased here and again in OpenShare, so "AbC1" and "abc1" open the same share.
  std::string hash = password.empty() ? "" : HashSecret(ToLowerAscii(password));
  Tx tx = s.db().Write();
  Tree tree(tx, s.hub(), call.now_ms);
  NodeRow node = tree.GetLive(call.who.user_id, node_id);
  std::string id = NewUuid();
  std::string token = RandomToken(24);
  // The literals 0 and NULL start the download count and the revocation time, so the creation time
  // is the tenth column but the eighth parameter.
  auto insert = tx.Q("INSERT INTO shares VALUES (?,?,?,?,?,?,?,0,NULL,?)");
  insert.Bind(1, id).Bind(2, call.who.user_id).Bind(3, node.id).Bind(4, Sha256Hex(token));
  // Times are in milliseconds: a lifetime of 3600 adds 3600000.
  insert.BindOpt(5, hash).Bind(6, call.now_ms + *expires_in * 1000);
  if (max_downloads)
    insert.Bind(7, *max_downloads);
  else
    insert.BindNull(7);
  insert.Bind(8, call.now_ms).Run();
  // Reading the row back through the shared SELECT gives the reply the same shape as a list entry.
  auto q = tx.Q(SHARE_SELECT "WHERE s.id=?");
  q.With(id);
  q.Step();
  Json out = ShareJson(q);
  q.Run();
  tx.Commit();
  // The table holds only the token's hash, so this reply is the one place where the token itself
  // can be handed out.
  out["token"] = token;
  std::string host = call.Header("Host");
  out["url"] = fmt::format("{}://{}/share/{}", call.req.ssl ? "https" : "http", host, token);
  call.Reply(201, out);
}

void ListShares(RefServer& s, Call& call) {
  PageRequest page = ParsePage(call);
  Tx tx = s.db().Read();
  Json items = Json::array();
  // The id breaks ties between equal creation times, which keeps the order stable from page to
  // page.
  auto q = tx.Q(SHARE_SELECT "WHERE s.user_id=? ORDER BY s.created_at DESC, s.id LIMIT ? OFFSET ?");
  // One row beyond the page is fetched, so a limit of 50 reads up to 51 and the surplus row shows
  // that more follow.
  q.With(call.who.user_id, page.limit + 1, page.offset);
  while (q.Step()) items.push_back(ShareJson(q));
  ReplyPage(call, std::move(items), page);
}

void RevokeShare(RefServer& s, Call& call) {
  Tx tx = s.db().Write();
  auto q = tx.Q("SELECT 1 FROM shares WHERE id=? AND user_id=?");
  q.With(call.Param(1), call.who.user_id);
  // A share of another user is answered just like one that does not exist.
  if (!q.Step()) throw NotFound("share");
  q.Run();
  // The NULL condition keeps the first revocation time; revoking again changes nothing and still
  // answers 200.
  tx.Q("UPDATE shares SET revoked_at=? WHERE id=? AND revoked_at IS NULL")
      .With(call.now_ms, call.Param(1))
      .Run();
  tx.Commit();
  call.Reply(200, {{"id", call.Param(1)}, {"revoked", true}});
}

// ---- the public page ----

void Html(Call& call, int status, const std::string& title, const std::string& inner) {
  call.res.status = status;
  call.res.set_header("Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  call.res.set_header("X-Content-Type-Options", "nosniff");
  call.res.set_header("Referrer-Policy", "no-referrer");
  // The title is escaped here but `inner` is inserted as it stands, so callers must escape
  // whatever they put into it. Doubled braces are literal braces for fmt.
  call.res.set_content(
      fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title>"
                  "<style>body{{font-family:sans-serif;margin:2em}}</style></head>"
                  "<body><h1>{}</h1>{}</body></html>",
                  HtmlEscape(title), HtmlEscape(title), inner),
      "text/html; charset=utf-8");
}

// A max_downloads of -1 means no limit.
struct PublicShare {
  std::string id, user_id, node_id, password_hash;
  int64_t max_downloads = -1, download_count = 0;
};

// Finds a usable share for the token or answers with an error page.
std::optional<PublicShare> OpenShare(RefServer& s, Call& call, Tx& tx) {
  // The checks run in a fixed order: link, expiry, shared node, password. The password form thus
  // appears only for a link that could otherwise be opened. On nullopt the reply is already
  // written and the caller must just return.
  auto q = tx.Q(SHARE_SELECT "WHERE s.token_hash=?");
  q.With(Sha256Hex(call.Param(1)));
  // Unknown token, revoked share and vanished node give the same page; an empty kind shows that
  // the join found no node.
  if (!q.Step() || !q.IsNull(8) || q.Text(3).empty()) {
    Html(call, 404, "分享不存在", "<p>This link does not exist or was revoked.</p>");
    return std::nullopt;
  }
  PublicShare share{q.Text(0), q.Text(10), q.Text(1), q.Text(4)};
  share.max_downloads = q.IsNull(6) ? -1 : q.Int(6);
  share.download_count = q.Int(7);
  // The expiry instant itself already counts as expired.
  if (q.Int(5) <= call.now_ms) {
    Html(call, 410, "分享已过期", "<p>This link has expired.</p>");
    return std::nullopt;
  }
  q.Run();
  Tree tree(tx, s.hub(), call.now_ms);
  auto node = tree.Find(share.user_id, share.node_id);
  if (!node || !tree.IsLive(*node)) {
    Html(call, 404, "分享不存在", "<p>The shared item is no longer available.</p>");
    return std::nullopt;
  }
  std::string password = call.req.has_param("password") ? call.req.get_param_value("password") : "";
  // No password gives 401 and a wrong one 403, both with the form, which posts back to SharePage.
  // A share without a password ignores any that is sent.
  if (!share.password_hash.empty() &&
      (password.empty() || !VerifySecret(ToLowerAscii(password), share.password_hash))) {
    Html(call, password.empty() ? 401 : 403, "需要密码",
         fmt::format("<form method=\"post\" action=\"/share/{}\"><input type=\"password\" "
                     "name=\"password\" autofocus> <button>打开</button></form>",
                     HtmlEscape(call.Param(1))));
    return std::nullopt;
  }
  return share;
}

// The download request goes through OpenShare again, so the form has to carry the password along.
std::string DownloadForm(const std::string& token, const std::string& password,
                         const std::string& node_id, const std::string& label) {
  return fmt::format(
      "<form method=\"post\" action=\"/share/{}/download\"><input type=\"hidden\" "
      "name=\"password\" value=\"{}\"><input type=\"hidden\" name=\"node_id\" value=\"{}\">"
      "<button>下载 {}</button></form>",
      HtmlEscape(token), HtmlEscape(password), HtmlEscape(node_id), HtmlEscape(label));
}

void SharePage(RefServer& s, Call& call) {
  Tx tx = s.db().Read();
  auto share = OpenShare(s, call, tx);
  if (!share) return;
  Tree tree(tx, s.hub(), call.now_ms);
  NodeRow node = tree.Get(share->user_id, share->node_id);
  std::string password = call.req.has_param("password") ? call.req.get_param_value("password") : "";
  std::string inner;
  if (!node.is_dir()) {
    inner = fmt::format("<p>{} bytes</p>", node.size_bytes) +
            DownloadForm(call.Param(1), password, node.id, node.name);
  } else {
    inner = "<ul>";
    std::vector<NodeRow> all = tree.Subtree(node);
    int shown = 0;
    for (const NodeRow& n : all) {
      // The order of the tests matters: `shown` grows only for live files, so directories and
      // trashed items do not use up the 1000 entries.
      if (n.is_dir() || !tree.IsLive(n) || ++shown > 1000) continue;
      inner += "<li>" + DownloadForm(call.Param(1), password, n.id, n.name) + "</li>";
    }
    inner += "</ul>";
  }
  Html(call, 200, node.name, inner);
}

void ShareDownload(RefServer& s, Call& call) {
  // Copied out of the block so that the transaction ends before the content is served.
  NodeRow file;
  {
    // A write transaction from the start, because the limit check and the increment below must see
    // the same count.
    Tx tx = s.db().Write();
    auto share = OpenShare(s, call, tx);
    if (!share) return;
    Tree tree(tx, s.hub(), call.now_ms);
    std::string wanted =
        call.req.has_param("node_id") ? call.req.get_param_value("node_id") : share->node_id;
    auto node = tree.Find(share->user_id, wanted);
    bool inside = false;
    // Climbs from the wanted node through its parents until it meets the shared one. With folder A
    // shared, A/B/f goes f, B, A and is inside; a node elsewhere runs out of parents and is
    // refused. A shared file matches at the first step.
    for (std::string at = node ? node->id : ""; !at.empty() && !inside;) {
      inside = at == share->node_id;
      auto parent = tree.Find(share->user_id, at);
      at = parent ? parent->parent_id : "";
    }
    if (!node || !inside || node->is_dir() || !tree.IsLive(*node)) {
      Html(call, 404, "文件不存在", "<p>No such file in this share.</p>");
      return;
    }
    // With a limit of 3, the counts 0, 1 and 2 pass and 3 is refused.
    if (share->max_downloads >= 0 && share->download_count >= share->max_downloads) {
      Html(call, 410, "下载次数已用完", "<p>The download limit of this link is reached.</p>");
      return;
    }
    // Counted and committed before any content is sent, so a transfer that breaks off still uses
    // up one download.
    tx.Q("UPDATE shares SET download_count=download_count+1 WHERE id=?").With(share->id).Run();
    tx.Commit();
    file = *node;
  }
  ServeBlob(call, s.blobs().PathOf(file.sha256), file.size_bytes, file.sha256, file.name);
}

}  // namespace

// The token pattern excludes "/", so the page routes cannot match a "/download" path. Group 1 of
// each pattern is what the handlers read as Param(1).
void RegisterShareRoutes(RefServer& s) {
  s.Route("POST", "/api/v1/shares", Access::kUser, [&s](Call& c) { CreateShare(s, c); });
  s.Route("GET", "/api/v1/shares", Access::kUser, [&s](Call& c) { ListShares(s, c); });
  s.Route("DELETE", "/api/v1/shares/([^/]+)", Access::kUser, [&s](Call& c) { RevokeShare(s, c); });
  s.Route("GET", "/share/([A-Za-z0-9_-]+)", Access::kPublic, [&s](Call& c) { SharePage(s, c); });
  s.Route("POST", "/share/([A-Za-z0-9_-]+)", Access::kPublic, [&s](Call& c) { SharePage(s, c); });
  s.Route("GET", "/share/([A-Za-z0-9_-]+)/download", Access::kPublic,
          [&s](Call& c) { ShareDownload(s, c); });
  s.Route("POST", "/share/([A-Za-z0-9_-]+)/download", Access::kPublic,
          [&s](Call& c) { ShareDownload(s, c); });
}

}  // namespace tarnwell::refserver
