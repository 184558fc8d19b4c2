/*
 * Splits a path into names and walks down from a starting directory, reusing active directories
 * and creating those that are absent. All writes go through the caller's Tree, so they belong to
 * its transaction and committing is left to the caller.
 */
#include "seeding.h"

#include <vector>

namespace tarnwell::refserver {

std::string SeedPath(RefServer& server, Tree& tree, const std::string& user,
                     const std::string& parent_id, const std::string& path, bool directory,
                     const std::string& content) {
  std::vector<std::string> parts;
  // Empty pieces are dropped: "/a//b/" gives "a" and "b", while "" or "/" gives nothing and is
  // refused below.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) throw BadRequest("empty path");
  std::string parent = parent_id;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (last && !directory) {
      std::string sha = server.blobs().Put(content);
      return tree.CreateFile(user, parent, parts[i], static_cast<int64_t>(content.size()), sha).id;
    }
    auto q = tree.tx().Q(
        "SELECT id FROM nodes WHERE user_id=? AND parent_id=? AND name=? AND kind='directory' "
        "AND trash_state='active'");
    q.With(user, parent, parts[i]);
    std::string existing = q.Step() ? q.Text(0) : "";
    q.Run();
    parent = existing.empty() ? tree.CreateDirectory(user, parent, parts[i]).id : existing;
  }
  return parent;
}

}  // namespace tarnwell::refserver
