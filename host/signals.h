// Signals. The handlers only set flags and wake the main thread; the work is
// done there, in the waits.
// - SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run the orderly way (user
//   abort: terminate packet, everything put back, status 254).
// - SIGTSTP: the next wait gives the terminal back as it was found and stops
//   the process for real; once continued, ferry's settings go back on.
// - SIGCONT (after any stop): ferry's settings go back on.
// - The other signals that would end the process on the spot run the last
//   resort (the lock file, the settings) and then end it as they would have
//   (not in a ThreadSanitizer build: see signals.cpp).
#pragma once
#include <csignal>

struct HostSignals {
    volatile sig_atomic_t stop = 0;       // SIGTSTP seen, not yet taken
    volatile sig_atomic_t continued = 0;  // SIGCONT seen, not yet taken
    volatile sig_atomic_t ended = 0;      // an ending signal seen (the line cleans up after it)
};
extern HostSignals host_signals;

struct SignalHooks {
    void (*before_stop)();     // give the terminal back
    void (*after_continue)();  // put ferry's settings back
    void (*last_resort)();     // async-signal-safe: the process ends now
};

// Installs the handlers (again: the hooks are replaced) and forgets the
// signals seen before.
void signals_catch(const SignalHooks& hooks);
// The main thread's part, called in every wait: stops if asked to, and puts
// the settings back after a continue.
void signals_take();
// Adds the signals that are the main thread's to set (for other threads to
// block).
void signals_main_thread_only(sigset_t* set);
