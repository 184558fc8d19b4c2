// Demo mode: an administrator with a small tree, for trying the desktop client.
#include "seeding.h"
#include "server.h"
#include "tree.h"
#include "users.h"
#include "util.h"

namespace tarnwell::refserver {

std::string SeedDemo(RefServer& s) {
  const Options& o = s.options();
  std::string email =
      NormalizeEmail(o.admin_email.empty() ? "admin@tarnwell.local" : o.admin_email);
  std::string password = o.admin_password.empty() ? RandomPassword() : o.admin_password;
  std::string hash = HashSecret(password);
  int64_t now = s.clock().NowMs();
  Tx tx = s.db().Write();
  auto q = tx.Q("SELECT id FROM users WHERE email=?");
  q.With(email);
  if (q.Step()) {
    // A restart keeps the data but the printed password must work: set it again.
    std::string id = q.Text(0);
    q.Run();
    tx.Q("UPDATE users SET password_hash=?, role='admin', status='active', disabled_at=NULL, "
         "updated_at=? WHERE id=?")
        .With(hash, now, id)
        .Run();
  } else {
    q.Run();
    std::string id = CreateUser(tx, s.hub(), now, email, hash, "admin", o.default_quota);
    Tree tree(tx, s.hub(), now);
    std::string root = tree.Root(id).id;
    SeedPath(s, tree, id, root, "文档/欢迎使用.txt", false,
             "欢迎使用 Tarnwell！\n这是演示服务器上的示例文件。\n");
    SeedPath(s, tree, id, root, "文档/会议记录.md", false, "# 会议记录\n\n- 同步演示\n");
    SeedPath(s, tree, id, root, "项目/计划.txt", false, "第一阶段：完成同步客户端。\n");
    SeedPath(s, tree, id, root, "照片", true, "");
    SeedPath(s, tree, id, root, "README.txt", false, "Tarnwell demo data.\n");
  }
  tx.Commit();
  return "admin: " + email + " " + password;
}

}  // namespace tarnwell::refserver
