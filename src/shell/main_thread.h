// Hands work to the GTK main thread, the only thread that may touch GTK and WebKit.
#pragma once

#include <functional>

namespace tarnwell::shell {

// Runs `task` on the main thread at its next idle moment, in posting order. Safe from any
// thread; a task posted after the main loop has ended never runs.
void PostToMainThread(std::function<void()> task);

}  // namespace tarnwell::shell
