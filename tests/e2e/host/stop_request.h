// How the test host is told to stop: SIGINT, SIGTERM or SIGHUP on Linux; a console control
// event (Ctrl+C, Ctrl+Break, the console closing) on Windows.
#pragma once

namespace tarnwell::testhost {

// Before any thread starts: the stop requests are held for WaitForStopRequest.
void HoldStopRequests();
// Returns when a stop was requested.
void WaitForStopRequest();

}  // namespace tarnwell::testhost
