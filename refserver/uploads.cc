// Resumable uploads: sessions with a server-chosen part layout, verified parts, completion
// into a new file, a new version or a conflict copy.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "server.h"
#include "tree.h"
#include "users.h"
#include "util.h"

namespace tarnwell::refserver {
namespace {

namespace fs = std::filesystem;
// The first factor is 64-bit so the product does not overflow an int. It comes to 21474836480, the
// figure that CreateUpload spells out in its error text, so change the two together.
constexpr int64_t kMaxUploadBytes = int64_t{20} * 1024 * 1024 * 1024;

// One row of the uploads table. Either target_node_id and base_version_id are set, for a new
// version of a file, or parent_id and name, for a new file; CreateUpload leaves the unused pair
// empty and Finish picks its branch by target_node_id.
struct Upload {
  std::string id, user_id, target_node_id, base_version_id, parent_id, name, sha256, status;
  std::string completed_node_id, completed_version_id, conflict_id;
  int64_t size = 0, part_size = 0, part_count = 0, created_at = 0, expires_at = 0;
  bool instant = false;
};

// The user id is part of the lookup, so a session of another account looks just like one that does
// not exist, and MustUpload turns both into the same 404.
std::optional<Upload> LoadUpload(Tx& tx, const std::string& user, const std::string& id) {
  auto q = tx.Q(
      "SELECT id, user_id, target_node_id, base_version_id, parent_id, name, sha256, status, "
      "completed_node_id, completed_version_id, conflict_id, size_bytes, part_size, part_count, "
      "created_at, expires_at, instant FROM uploads WHERE id=? AND user_id=?");
  q.With(id, user);
  if (!q.Step()) return std::nullopt;
  // Fills the first eleven members in declaration order. They are all strings, so reordering
  // either the struct or the SELECT list would still compile and silently swap values.
  Upload u{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4), q.Text(5),
           q.Text(6), q.Text(7), q.Text(8), q.Text(9), q.Text(10)};
  u.size = q.Int(11);
  u.part_size = q.Int(12);
  u.part_count = q.Int(13);
  u.created_at = q.Int(14);
  u.expires_at = q.Int(15);
  u.instant = q.Int(16) != 0;
  return u;
}

Upload MustUpload(Tx& tx, const std::string& user, const std::string& id) {
  auto upload = LoadUpload(tx, user, id);
  if (!upload) throw NotFound("upload session");
  return *upload;
}

// The numbers come out in ascending order, so a client that resumes can see the gaps;
// CompleteUpload needs just how many there are.
std::vector<int64_t> CompletedParts(Tx& tx, const std::string& id) {
  std::vector<int64_t> parts;
  auto q = tx.Q("SELECT number FROM upload_parts WHERE upload_id=? ORDER BY number");
  q.With(id);
  while (q.Step()) parts.push_back(q.Int(0));
  return parts;
}

Json UploadJson(Tx& tx, const Upload& u) {
  return {{"id", u.id},
          {"status", u.status},
          {"size_bytes", u.size},
          {"sha256", u.sha256},
          {"part_size_bytes", u.part_size},
          {"part_count", u.part_count},
          {"instant_upload", u.instant},
          {"completed_parts", CompletedParts(tx, u.id)},
          {"completed_node_id", u.completed_node_id},
          {"completed_version_id", u.completed_version_id},
          {"conflict_id", u.conflict_id},
          {"created_at", Rfc3339(u.created_at)},
          {"expires_at", Rfc3339(u.expires_at)}};
}

// Puts the time before the extension: "a.txt" at 2025-03-01T08:00:00Z becomes "a (conflict
// 2025-03-01 080000).txt". The colons are dropped from the time of day.
std::string ConflictName(const std::string& name, int64_t now) {
  std::string stamp = Rfc3339(now);  // 2025-03-01T08:00:00Z
  std::string tag = " (conflict " + stamp.substr(0, 10) + " " + stamp.substr(11, 2) +
                    stamp.substr(14, 2) + stamp.substr(17, 2) + ")";
  // Only the last dot counts, so "a.tar.gz" is split before ".gz". A leading dot is no extension:
  // ".env" gets the tag at its end.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

// Turns a session whose content is stored into a file, a version or a conflict copy.
// Returns true when the content became a conflict copy.
bool Finish(RefServer& s, Tx& tx, Upload& u, int64_t now) {
  Tree tree(tx, s.hub(), now);
  bool conflict = false;
  if (!u.target_node_id.empty()) {
    auto node = tree.Find(u.user_id, u.target_node_id);
    // Checked again here because the file may have been trashed or purged, or a directory above it
    // trashed, between opening the session and completing it.
    if (!node || !tree.IsLive(*node) || node->is_dir()) throw NotFound("target file");
    // The optimistic concurrency test. If the file still has the version the client started from,
    // the content becomes its next version; if someone else wrote in between, neither side is
    // lost, because the content goes into a sibling file.
    if (node->current_version_id == u.base_version_id) {
      NodeRow updated = tree.AddVersion(*node, u.size, u.sha256);
      u.completed_node_id = updated.id;
      u.completed_version_id = updated.current_version_id;
    } else {
      // The tag has a resolution of one second, so two conflicts on the same file can ask for the
      // same name; FreeName settles that.
      std::string name =
          tree.FreeName(u.user_id, node->parent_id, ConflictName(node->name, now), false);
      NodeRow copy = tree.CreateFile(u.user_id, node->parent_id, name, u.size, u.sha256);
      u.conflict_id = NewUuid();
      tx.Q("INSERT INTO conflicts VALUES (?,?,?,?,?,?,?,?,NULL,NULL)")
          .With(u.conflict_id, u.user_id, node->id, copy.id, u.base_version_id,
                node->current_version_id, copy.current_version_id, now)
          .Run();
      // Appended in the transaction that inserts the conflicts row, so the feed entry and the row
      // commit or roll back together.
      tree.Append(u.user_id, "conflict.created",
                  {{"id", u.conflict_id},
                   {"node_id", node->id},
                   {"conflict_node_id", copy.id},
                   {"base_version_id", u.base_version_id},
                   {"server_version_id", node->current_version_id},
                   {"incoming_version_id", copy.current_version_id},
                   {"created_at", Rfc3339(now)}});
      u.completed_node_id = copy.id;
      u.completed_version_id = copy.current_version_id;
      conflict = true;
    }
  } else {
    // Called for its exception alone: the directory was live when the session was opened but may
    // have been trashed since.
    tree.GetLiveDir(u.user_id, u.parent_id);
    // Opening a session does not reserve the name, so another file may hold it by now.
    std::string name = tree.FreeName(u.user_id, u.parent_id, u.name, false);
    NodeRow file = tree.CreateFile(u.user_id, u.parent_id, name, u.size, u.sha256);
    u.completed_node_id = file.id;
    u.completed_version_id = file.current_version_id;
  }
  tree.Touch(u.user_id, u.completed_node_id);
  // The struct is updated along with the row because ReplyFinished renders this object and does
  // not load the row again.
  u.status = "completed";
  tx.Q("UPDATE uploads SET status='completed', completed_node_id=?, completed_version_id=?, "
       "conflict_id=?, instant=? WHERE id=?")
      .BindOpt(1, u.completed_node_id)
      .BindOpt(2, u.completed_version_id)
      .BindOpt(3, u.conflict_id)
      .Bind(4, u.instant)
      .Bind(5, u.id)
      .Run();
  return conflict;
}

// A conflict normally counts as success and shows up as conflict_id in the session. With
// conflict_as_error it is answered as a 409, yet by a reply and not a throw, so control returns
// normally to the keyed write that has just stored the conflict copy.
void ReplyFinished(RefServer& s, Call& call, Tx& tx, const Upload& u, bool conflict,
                   int created_status) {
  if (conflict && s.conflict_as_error) {
    call.keep_answer = true;
    call.ReplyError(ApiError(409, "VERSION_CONFLICT",
                             "the base version is no longer current; the content was kept as "
                             "conflict " +
                                 u.conflict_id));
    return;
  }
  call.Reply(created_status, UploadJson(tx, u));
}

void CreateUpload(RefServer& s, Call& call) {
  Json body = call.Body();
  auto size = OptInt(body, "size_bytes");
  std::string sha = ReqString(body, "sha256");
  std::string target = OptString(body, "target_node_id").value_or("");
  std::string base = OptString(body, "base_version_id").value_or("");
  std::string parent = OptString(body, "parent_id").value_or("");
  std::string name = OptString(body, "name").value_or("");
  if (!size || *size < 0 || *size > kMaxUploadBytes) {
    throw BadRequest("\"size_bytes\" must be from 0 to 21474836480");
  }
  if (!IsLowerHex(sha, 64)) throw BadRequest("\"sha256\" must be 64 lower-case hex digits");
  // The base version decides the mode. With it, target_node_id is required too; without it,
  // parent_id and name are, and a target sent along is not stored.
  if (base.empty() ? (parent.empty() || name.empty()) : target.empty()) {
    throw BadRequest("give target_node_id and base_version_id, or parent_id and name");
  }
  s.KeyedWrite(call, [&](Tx& tx) {
    Tree tree(tx, s.hub(), call.now_ms);
    const std::string& user = call.who.user_id;
    if (!base.empty()) {
      NodeRow node = tree.GetLive(user, target);
      if (node.is_dir()) throw ApiError(409, "NOT_A_FILE", "the target is a directory");
      // The base only has to be some version of this file, not the current one. A stale base is
      // accepted here and leads to a conflict copy in Finish.
      if (!tree.FindVersion(node.id, base)) throw NotFound("base version");
    } else {
      ValidateName(name);
      tree.GetLiveDir(user, parent);
    }
    Upload u;
    u.id = NewUuid();
    u.user_id = user;
    u.target_node_id = base.empty() ? "" : target;
    u.base_version_id = base;
    u.parent_id = base.empty() ? parent : "";
    u.name = base.empty() ? name : "";
    u.size = *size;
    u.sha256 = sha;
    u.status = "pending";
    u.part_size = s.options().part_size;
    // Rounds up. With 10 bytes and parts of 4 this is (10 + 3) / 4 = 3 parts, of 4, 4 and 2 bytes;
    // an empty file has 0 parts.
    u.part_count = (u.size + u.part_size - 1) / u.part_size;
    u.created_at = call.now_ms;
    // The lifetime option is in seconds, all stored times are in milliseconds.
    u.expires_at = call.now_ms + s.options().upload_ttl_s * 1000;
    // Content this account already stores needs no transfer.
    auto known = tx.Q("SELECT 1 FROM versions WHERE user_id=? AND sha256=? AND size_bytes=?");
    known.With(user, sha, u.size);
    // The version row must belong to this account, so naming the digest of another account's
    // content does not skip the transfer. The blob must be present as well, since no part would
    // bring it later.
    u.instant = u.size == 0 || (known.Step() && s.blobs().Has(sha));
    if (u.size == 0) s.blobs().Put("");
    if (!u.instant) {
      auto q = tx.Q("SELECT quota_bytes FROM users WHERE id=?");
      q.With(user);
      q.Step();
      // This session has no row yet, so ReservedBytes does not include it and its size is added
      // here. With a quota of 100, 60 used and 30 reserved, 10 more bytes pass and 11 are refused.
      if (UsedBytes(tx, user) + ReservedBytes(tx, user) + u.size > q.Int(0)) {
        throw ApiError(507, "QUOTA_EXCEEDED", "the storage quota is exhausted");
      }
    }
    // The row has to exist before Finish runs, because Finish only updates it. The literal
    // 'pending' takes no placeholder, so the bind numbers after it lag one behind the column
    // positions.
    tx.Q("INSERT INTO uploads VALUES (?,?,?,?,?,?,?,?,?,?,'pending',?,NULL,NULL,NULL,?,?)")
        .BindOpt(1, u.id)
        .BindOpt(2, u.user_id)
        .BindOpt(3, u.target_node_id)
        .BindOpt(4, u.base_version_id)
        .BindOpt(5, u.parent_id)
        .BindOpt(6, u.name)
        .Bind(7, u.size)
        .Bind(8, u.sha256)
        .Bind(9, u.part_size)
        .Bind(10, u.part_count)
        .Bind(11, u.instant)
        .Bind(12, u.created_at)
        .Bind(13, u.expires_at)
        .Run();
    // Short-circuits: a session that still needs its parts skips Finish, stays pending and is
    // answered with 201 and its part layout.
    bool conflict = u.instant && Finish(s, tx, u, call.now_ms);
    ReplyFinished(s, call, tx, u, conflict, 201);
  });
}

void GetUpload(RefServer& s, Call& call) {
  Tx tx = s.db().Read();
  Upload u = MustUpload(tx, call.who.user_id, call.Param(1));
  call.Reply(200, UploadJson(tx, u));
}

// PutPart and CompleteUpload call this twice, first to refuse early and then inside the write
// transaction, where the answer is binding. A session whose expires_at equals now is already
// expired.
void CheckWritable(const Upload& u, int64_t now) {
  if (u.status == "completed") throw ApiError(409, "UPLOAD_COMPLETED", "session is completed");
  if (u.status != "pending" || u.expires_at <= now) {
    throw ApiError(410, "UPLOAD_EXPIRED", "the upload session has expired");
  }
}

// Streams one part into a temporary file while hashing it, moves it into place when length and
// digest match, and records it last. No transaction is open while the body arrives, so a slow
// client does not hold up the database.
void PutPart(RefServer& s, Call& call) {
  // An answer given before the body is read must close the connection, or the unread body
  // would be taken for the next request.
  call.res.set_header("Connection", "close");
  int64_t number = 0;
  {
    std::string text = call.Param(2);
    // At most nine digits, so stoll cannot overflow or throw. The range is checked further down,
    // once part_count is known.
    bool ok = !text.empty() && text.size() < 10;
    for (char c : text) ok = ok && c >= '0' && c <= '9';
    if (!ok) throw ApiError(400, "INVALID_PART", "invalid part number");
    number = std::stoll(text);
  }
  Upload u;
  {
    Tx tx = s.db().Read();
    u = MustUpload(tx, call.who.user_id, call.Param(1));
  }
  CheckWritable(u, call.now_ms);
  if (number < 1 || number > u.part_count) throw ApiError(400, "INVALID_PART", "no such part");
  // Every part is full except possibly the last: for 10 bytes in parts of 4, part 3 gets min(4, 10
  // - 8) = 2. The range check above keeps the result positive.
  int64_t expected = std::min(u.part_size, u.size - (number - 1) * u.part_size);
  std::string declared = ToLowerAscii(call.Header("X-Content-SHA256"));
  if (!IsLowerHex(declared, 64)) throw BadRequest("X-Content-SHA256 must be 64 hex digits");
  if (!call.req.has_header("Content-Length")) {
    throw ApiError(411, "LENGTH_REQUIRED", "parts need a Content-Length");
  }
  // Compared as text, so only the plain decimal form matches. A wrong length is refused before a
  // byte is written.
  if (call.Header("Content-Length") != std::to_string(expected)) {
    throw ApiError(400, "PART_SIZE_MISMATCH",
                   fmt::format("part {} must be {} bytes long", number, expected));
  }
  fs::create_directories(s.blobs().UploadDir(u.id));
  std::string final_path = s.blobs().PartPath(u.id, number);
  // The random suffix gives each request its own file, so two clients sending the same part at
  // once do not mix their bytes. It sits beside the final path, which keeps the later rename
  // within one directory.
  std::string temp = final_path + "." + NewUuid() + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("create part file");
  Sha256 hash;
  int64_t received = 0;
  bool write_failed = false;
  bool cut = false;
  bool read_ok = (*call.reader)([&](const char* data, size_t length) {
    // A negative limit turns this off. The chunk that reaches the limit is not written: with a
    // limit of 100, 64 bytes received and a chunk of 64, the transfer stops at 64.
    if (call.cut_request_after >= 0 &&
        received + static_cast<int64_t>(length) >= call.cut_request_after) {
      cut = true;
      return false;
    }
    if (received + static_cast<int64_t>(length) > expected) return false;
    hash.Update(data, length);
    received += static_cast<int64_t>(length);
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
    for (size_t done = 0; done < length;) {
      ssize_t n = write(fd, data + done, length - done);
      if (n <= 0) {
        write_failed = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  });
  close(fd);
  std::string actual = hash.HexDigest();
  // Must come before the next test, since a cut also leaves read_ok false and would be answered as
  // an incomplete body.
  if (cut) {
    fs::remove(temp);
    CutConnection(call.req);
    return;
  }
  // A failed write makes the reader stop as well; the separate flag tells a disk error on this
  // side from a body the client cut short.
  if (!read_ok || write_failed || received != expected) {
    fs::remove(temp);
    if (write_failed) throw std::runtime_error("write part file");
    throw ApiError(400, "INCOMPLETE_BODY", "the part body was incomplete");
  }
  if (actual != declared) {
    fs::remove(temp);
    throw ApiError(422, "CHECKSUM_MISMATCH", "the part does not match X-Content-SHA256");
  }
  // Replaces an earlier copy of the same part in one step; until here that copy was untouched, so
  // a bad resend does not damage it. The rename precedes the insert so that a recorded part has
  // its file in place.
  fs::rename(temp, final_path);
  Tx tx = s.db().Write();
  // The session may have been completed while the body was arriving, so it is loaded and checked
  // again. Both checks use the same call.now_ms, so a slow body alone does not make it expire.
  u = MustUpload(tx, call.who.user_id, u.id);
  CheckWritable(u, call.now_ms);
  tx.Q("INSERT OR REPLACE INTO upload_parts VALUES (?,?,?,?)")
      .With(u.id, number, received, actual)
      .Run();
  tx.Commit();
  // The body has been read to its end, so the connection can serve another request after all.
  call.res.headers.erase("Connection");
  call.Reply(200, {{"part_number", number}, {"size_bytes", received}, {"sha256", actual}});
}

// Joins the parts into one content file and checks the whole digest, outside any lock.
void Assemble(RefServer& s, const Upload& u) {
  std::string temp = s.blobs().TempPath();
  int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("create content file");
  Sha256 hash;
  int64_t total = 0;
  std::vector<char> buffer(1024 * 1024);
  bool ok = true;
  for (int64_t n = 1; n <= u.part_count && ok; ++n) {
    int in = open(s.blobs().PartPath(u.id, n).c_str(), O_RDONLY | O_CLOEXEC);
    // A part file that cannot be opened ends the whole assembly as a server error.
    ok = in >= 0;
    while (ok) {
      ssize_t got = read(in, buffer.data(), buffer.size());
      // End of file and a read error both end this part; bytes missing after an error show up in
      // the size check below.
      if (got <= 0) break;
      hash.Update(buffer.data(), static_cast<size_t>(got));
      total += got;
      ok = write(out, buffer.data(), static_cast<size_t>(got)) == got;
    }
    if (in >= 0) close(in);
  }
  // Flushed before the file is adopted, so the content is on disk before any row can refer to it.
  ok = ok && fsync(out) == 0;
  close(out);
  if (!ok) {
    fs::remove(temp);
    throw std::runtime_error("assemble upload");
  }
  // The parts were checked one by one against digests sent with them; only this ties them together
  // to the size and digest declared at the start. Content is stored under its digest, so a
  // mismatch must not get through.
  if (total != u.size || hash.HexDigest() != u.sha256) {
    fs::remove(temp);
    throw ApiError(422, "CHECKSUM_MISMATCH", "the content does not match the session's sha256");
  }
  s.blobs().Adopt(temp, u.sha256);
}

// Works in three steps: check under a read transaction, join the parts with no transaction open,
// then finish in a keyed write. A completed session skips the first two and gets its stored result
// again, so repeating the call creates nothing new.
void CompleteUpload(RefServer& s, Call& call) {
  Upload u;
  {
    Tx tx = s.db().Read();
    u = MustUpload(tx, call.who.user_id, call.Param(1));
    if (u.status == "pending") {
      CheckWritable(u, call.now_ms);
      std::vector<int64_t> parts = CompletedParts(tx, u.id);
      if (static_cast<int64_t>(parts.size()) != u.part_count) {
        throw ApiError(409, "UPLOAD_INCOMPLETE", "parts are missing");
      }
    }
  }
  // Always joined and checked, even when the digest is already stored: the parts must prove
  // the content.
  if (u.status == "pending") Assemble(s, u);
  s.KeyedWrite(call, [&](Tx& tx) {
    // Another completion of the same session may have won while this one was joining parts. Its
    // result is returned then, so the content does not become two files.
    u = MustUpload(tx, call.who.user_id, u.id);
    if (u.status == "completed") {
      call.Reply(200, UploadJson(tx, u));
      return;
    }
    CheckWritable(u, call.now_ms);
    bool conflict = Finish(s, tx, u, call.now_ms);
    std::string dir = s.blobs().UploadDir(u.id);
    // The parts go only after the commit, so a rollback leaves them there for another try. The
    // path is captured by value, and the error_code overload keeps a failed deletion from throwing
    // once the data is committed.
    tx.AfterCommit([dir] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    ReplyFinished(s, call, tx, u, conflict, 200);
  });
}

}  // namespace

void RegisterUploadRoutes(RefServer& s) {
  s.Route("POST", "/api/v1/uploads", Access::kUser, [&s](Call& c) { CreateUpload(s, c); });
  s.Route("GET", "/api/v1/uploads/([^/]+)", Access::kUser, [&s](Call& c) { GetUpload(s, c); });
  // The two captured path segments are what PutPart reads as Param(1) and Param(2). It takes the
  // body itself through call.reader, piece by piece, so a part need not fit in memory.
  s.StreamingRoute("PUT", "/api/v1/uploads/([^/]+)/parts/([^/]+)", Access::kUser,
                   [&s](Call& c) { PutPart(s, c); });
  s.Route("POST", "/api/v1/uploads/([^/]+)/complete", Access::kUser,
          [&s](Call& c) { CompleteUpload(s, c); });
}

}  // namespace tarnwell::refserver
