#include <csignal>

#include "cli/app.h"

int main(int argc, char** argv) {
  // SIGUSR1 reopens the connection log of a running daemon; one that comes while the process
  // starts stays pending until the daemon waits for it, and never ends the process.
  sigset_t logSignal;
  sigemptyset(&logSignal);
  sigaddset(&logSignal, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &logSignal, nullptr);
  return kavrik::cli::run(argc, argv);
}
