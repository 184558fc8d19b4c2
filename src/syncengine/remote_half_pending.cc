// Placeholder phases until the snapshot bootstrap and the change feed land; this file is
// deleted by the change that implements them.
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

base::Status Engine::snapshot(const base::Context&, const localdb::State&) {
  return base::Fail("snapshot bootstrap is not built yet");
}
base::Status Engine::installSnapshot(const base::Context&, const localdb::State&) {
  return base::Fail("snapshot installation is not built yet");
}
base::Status Engine::applyPending(const base::Context&) { return base::Ok(); }
base::Status Engine::changes(const base::Context&) { return base::Ok(); }

}  // namespace tarnwell::syncengine
