// Periodic work: due permanent deletions, trash retention, feed retention, expiry of
// snapshots and upload sessions, and removal of content no version refers to.
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "server.h"
#include "tree.h"

namespace tarnwell::refserver {
namespace {

namespace fs = std::filesystem;

bool PurgeDue(RefServer& s, int64_t now) {
  Tx tx = s.db().Write();
  Tree tree(tx, s.hub(), now);
  std::vector<std::pair<std::string, std::string>> due;  // purge id, node id
  {
    auto q =
        tx.Q("SELECT id, root_node_id FROM purges WHERE status='pending' AND execute_after<=?");
    q.With(now);
    while (q.Step()) due.emplace_back(q.Text(0), q.Text(1));
  }
  std::vector<std::pair<std::string, std::string>> expired;  // user, node
  {
    auto q = tx.Q("SELECT user_id, id FROM nodes WHERE trash_state='trashed' AND trashed_at<=?");
    q.With(now - s.options().trash_retention_s * 1000);
    while (q.Step()) expired.emplace_back(q.Text(0), q.Text(1));
  }
  for (const auto& [purge, node_id] : due) {
    auto node = [&]() -> std::optional<NodeRow> {
      auto q = tx.Q("SELECT user_id FROM purges WHERE id=?");
      q.With(purge);
      q.Step();
      return tree.Find(q.Text(0), node_id);
    }();
    if (node && node->trash_state == "trashed") tree.Purge(*node);
    tx.Q("UPDATE purges SET status='completed', finished_at=? WHERE id=?").With(now, purge).Run();
  }
  for (const auto& [user, node_id] : expired) {
    if (auto node = tree.Find(user, node_id); node && node->trash_state == "trashed") {
      tree.Purge(*node);
    }
  }
  tx.Commit();
  return !due.empty() || !expired.empty();
}

void ExpireFeedAndSessions(RefServer& s, int64_t now) {
  std::vector<std::string> dead_uploads;
  Tx tx = s.db().Write();
  int64_t cutoff = now - s.options().change_retention_s * 1000;
  tx.Q("UPDATE users SET pruned_through=MAX(pruned_through, (SELECT MAX(seq) FROM events e "
       "WHERE e.user_id=users.id AND e.created_at<?)) WHERE EXISTS (SELECT 1 FROM events e "
       "WHERE e.user_id=users.id AND e.created_at<?)")
      .With(cutoff, cutoff)
      .Run();
  // Driven from the accounts (CROSS JOIN keeps that order), so that each finds its pruned
  // range through the key instead of reading every event each second.
  tx.Q("DELETE FROM events WHERE rowid IN (SELECT e.rowid FROM users u CROSS JOIN events e "
       "ON e.user_id=u.id AND e.seq<=u.pruned_through)")
      .Run();
  tx.Q("DELETE FROM snapshot_nodes WHERE snapshot_id IN (SELECT id FROM snapshots WHERE "
       "expires_at<=? OR generation<(SELECT value FROM meta WHERE key='snapshot_generation'))")
      .With(now)
      .Run();
  {
    auto q = tx.Q("SELECT id FROM uploads WHERE status='pending' AND expires_at<=?");
    q.With(now);
    while (q.Step()) dead_uploads.push_back(q.Text(0));
  }
  tx.Q("UPDATE uploads SET status='expired' WHERE status='pending' AND expires_at<=?")
      .With(now)
      .Run();
  tx.Q("DELETE FROM upload_parts WHERE upload_id IN (SELECT id FROM uploads WHERE "
       "status='expired')")
      .Run();
  tx.Q("DELETE FROM idempotency WHERE created_at<?").With(now - int64_t{7} * 86400 * 1000).Run();
  tx.Commit();
  for (const auto& id : dead_uploads) {
    std::error_code ec;
    fs::remove_all(s.blobs().UploadDir(id), ec);
  }
}

// Removes content files that no version refers to and that are older than ten minutes
// (younger ones may belong to an upload that is being completed right now).
void CollectGarbage(RefServer& s) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  auto limit = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  fs::path root = fs::path(s.blobs().PathOf("0000")).parent_path().parent_path();
  for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
    if (entry.is_regular_file(ec) && entry.last_write_time(ec) < limit) {
      candidates.push_back(entry.path());
    }
  }
  if (candidates.empty()) return;
  Tx tx = s.db().Write();
  for (const auto& path : candidates) {
    auto q = tx.Q("SELECT 1 FROM versions WHERE sha256=? LIMIT 1");
    q.With(path.filename().string());
    if (!q.Step()) fs::remove(path, ec);
  }
  tx.Commit();
}

}  // namespace

void RefServer::RunMaintenance() {
  int64_t now = clock_.NowMs();
  bool purged = PurgeDue(*this, now);
  ExpireFeedAndSessions(*this, now);
  if (purged || ++maintenance_runs_ % 600 == 0) CollectGarbage(*this);
}

}  // namespace tarnwell::refserver
