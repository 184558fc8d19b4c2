// Placeholder phases until the local scan, operation submission and uploads land; this file is
// deleted by the change that implements them.
#include "syncengine/engine.h"

namespace tarnwell::syncengine {

base::Status Engine::scan(const base::Context&) { return base::Ok(); }
base::Status Engine::submitOperations(const base::Context&) { return base::Ok(); }
base::Status Engine::submitTransfers(const base::Context&) { return base::Ok(); }
base::Status Engine::SubmitQueuedOperations(const base::Context&) {
  return base::Fail("operation submission is not built yet");
}

}  // namespace tarnwell::syncengine
