#include "cancel.h"

#include <csignal>

#include <atomic>

namespace {

// Lock-free, so the handler may read it; created before the handler can see it.
std::atomic<PGcancel*> gCancel{nullptr};
static_assert(std::atomic<PGcancel*>::is_always_lock_free);

extern "C" void onStopSignal(int signal) {
  // PQcancel is safe in a signal handler; it waits until the server has the request.
  if (PGcancel* cancel = gCancel.exchange(nullptr)) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void cancelOnStopSignals(PGconn* connection) {
  gCancel.store(PQgetCancel(connection));
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // One cancel, whichever of the two comes first.
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  for (int signal : {SIGTERM, SIGINT}) sigaction(signal, &action, nullptr);
}
