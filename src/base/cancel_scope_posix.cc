#include "base/context.h"

namespace tarnwell::base {

// The parent's stop reaches the child's token at once, so that token waits end with it.
CancelScope::CancelScope(const Context& parent) : context_(source_.get_token(), parent.Deadline()) {
  forward_.emplace(parent.Token(), Forward{&source_});
}

}  // namespace tarnwell::base
