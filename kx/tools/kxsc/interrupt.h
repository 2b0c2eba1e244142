// Ctrl-C on kxsc's terminal: the interrupt cancels the line being typed or
// the command waiting for its reply, never the session. The handler only
// notes that it came; the line editor and the reply wait look at the note
// (terminal.h, console.h).
#ifndef KX_TOOLS_KXSC_INTERRUPT_H
#define KX_TOOLS_KXSC_INTERRUPT_H

namespace kxsc {

// Catches SIGINT from now on. Interrupted calls are restarted, so that no
// output is cut short by one; the terminal's reader waits in ppoll, which
// an interrupt ends all the same (terminal.cpp). False, with errno set,
// when the handler could not be installed.
bool catch_interrupts();

// True once for each interrupt since the last call: the caller acts on it.
bool take_interrupt();

// True when an interrupt came and has not been taken.
bool interrupt_pending();

}  // namespace kxsc

#endif  // KX_TOOLS_KXSC_INTERRUPT_H
