#include <windows.h>

#include "stop_request.h"

namespace tarnwell::testhost {
namespace {

HANDLE stopEvent = nullptr;

// Runs on a thread of the system's; the main thread does the stopping. For a closing console
// the system ends the process when this returns, so the main thread gets only that long.
BOOL WINAPI onControl(DWORD) {
  SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

void HoldStopRequests() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onControl, TRUE);
}

void WaitForStopRequest() { WaitForSingleObject(stopEvent, INFINITE); }

}  // namespace tarnwell::testhost
