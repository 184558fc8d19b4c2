#include <pthread.h>
#include <signal.h>

#include "stop_request.h"

namespace tarnwell::testhost {
namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

// Every thread inherits the mask; the main thread takes the signals with sigwait.
void HoldStopRequests() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStopRequest() {
  sigset_t signals = stopSignals();
  int signal_number = 0;
  sigwait(&signals, &signal_number);
}

}  // namespace tarnwell::testhost
