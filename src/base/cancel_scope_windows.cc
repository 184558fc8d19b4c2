#include <memory>

#include "base/context.h"

namespace tarnwell::base {

// No stop callback: the child looks at the parent whenever it is looked at.
CancelScope::CancelScope(const Context& parent)
    : context_(source_.get_token(), parent.Deadline(), std::make_shared<const Context>(parent)) {}

}  // namespace tarnwell::base
