// A condition wait that a stop token ends, without a stop callback where that is unsafe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/context.h"

namespace tarnwell::base {

// Waits on `cv`, `lock` held, until `ready` holds, the context is stopped or the deadline passes;
// returns ready(). On Linux the context's token ends the wait; on Windows the wait looks at the
// context every 100 ms instead of being woken by its token: mingw-w64's libstdc++ 12 can hang in a
// stop callback's destructor (the token waits of std::condition_variable_any register one) when
// the callback still runs on the stopping thread. Looking at the context also sees the stop of a
// CancelScope's parent, which on Windows is not forwarded to the token.
bool WaitUntilReady(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                    const Context& ctx, std::optional<Clock::time_point> deadline,
                    const std::function<bool()>& ready);

}  // namespace tarnwell::base
