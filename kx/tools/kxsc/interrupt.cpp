/*
 * Keeps SIGINT as one flag, set by the handler and cleared by take_interrupt, so several
 * interrupts before a take count as one.
 */
#include "interrupt.h"

#include <signal.h>

namespace kxsc {
namespace {

volatile sig_atomic_t interrupted = 0;

void note_interrupt(int) { interrupted = 1; }

}  // namespace

bool catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0;
}

bool take_interrupt() {
  if (interrupted == 0) return false;
  interrupted = 0;
  return true;
}

bool interrupt_pending() { return interrupted != 0; }

}  // namespace kxsc
