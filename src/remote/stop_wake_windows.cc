#include "remote/stop_wake.h"

namespace tarnwell::remote {

// mingw-w64's libstdc++ 12 can lose the wake-up a stop_callback's destructor waits for when
// the callback is still running on the cancelling thread, and then hangs; so no callback here:
// waits are short and the transfer looks at its context after each one.
struct StopWake::Callback {};

StopWake::StopWake(std::stop_token, CURLM*) {}

StopWake::~StopWake() = default;

int StopWake::MaxWaitMs() { return 100; }

}  // namespace tarnwell::remote
