// The profile database of a server and user, and the pausing of legacy whole-cloud sync.
#include "app/app.h"
#include "base/sha256.h"
#include "localdb/store.h"

namespace tarnwell::app {

// The same server, user and scope generation give the same name, so a restart finds its database
// again. Changing any input to the hash would make existing profiles unreachable.
std::string ProfileFileName(const std::string& server, const std::string& user_id,
                            int64_t scope_version) {
  base::Sha256 hash;
  hash.Update(server);
  // Keeps the boundary between the parts: without it "ab" + "c" and "a" + "bc" would hash alike.
  const char separator = '\0';
  hash.Update(&separator, 1);
  hash.Update(user_id);
  std::string name = hash.FinishHex();
  if (scope_version >= 2) name += "-scope-v2";
  return name + ".sqlite";
}

base::Result<std::unique_ptr<localdb::Store>> App::openStore(const base::Context& ctx,
                                                             const std::string& server,
                                                             const std::string& user_id) {
  std::string path =
      configDir_ + "/profiles/" + ProfileFileName(server, user_id, config_.ScopeVersion);
  return localdb::Store::Open(ctx, path);
}

base::Status App::pauseLegacySync(const base::Context& ctx) {
  // Only scope versions up to 1 count as legacy here.
  if (!store_ || config_.ScopeVersion > 1) return base::Ok();
  auto root = store_->Setting(ctx, "sync_root");
  if (!root) return base::Fail(root.error());
  // No sync root is set, so there is nothing to pause.
  if (root->empty()) return base::Ok();
  auto state = store_->State(ctx);
  if (!state) return base::Fail(state.error());
  // The state is read, changed in this one field and written back whole, which keeps its sequences
  // and cursors.
  state->Status = "paused";
  return store_->SetState(ctx, *state);
}

}  // namespace tarnwell::app
