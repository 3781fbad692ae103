#include "host/signals.h"

#include <cstring>
#include <pthread.h>

#include "base/abort.h"
#include "host/keyboard.h"
#include "host/wake.h"

HostSignals host_signals;

static SignalHooks hooks = {nullptr, nullptr, nullptr};

static const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals whose default ends the process at once. Not SIGPROF or SIGTRAP,
// which belong to profilers and debuggers. Not under ThreadSanitizer, which
// reports the crashes itself and, with handlers of ours on these, now and
// then never hands an ending signal (SIGINT) on to us.
static const int fatal[] = {SIGABRT, SIGALRM, SIGBUS, SIGFPE,  SIGILL,  SIGSEGV,
                            SIGSYS,  SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU};
#if defined(__SANITIZE_THREAD__)
static const int catch_fatal = 0;
#else
static const int catch_fatal = 1;
#endif
static struct sigaction before_ours[NSIG];

// A wait takes the interrupt and ends the run through the abort path.
static void on_ending(int)
{
    host_signals.ended = 1;
    note_interrupt();
    wake_now();  // a wait asleep looks at once
}

static void on_stop(int)
{
    host_signals.stop = 1;
    wake_now();
}

static void on_continue(int)
{
    host_signals.continued = 1;
    console_continued();
    wake_now();
}

static int is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL; }

static void on_fatal(int sig)
{
    if (hooks.last_resort)
        hooks.last_resort();
    sigaction(sig, &before_ours[sig], nullptr);
    // A fault comes back when the handler returns, now to the handler found
    // (a sanitizer's report, or the core dump); any other is sent again.
    if (!is_fault(sig))
        raise(sig);
}

static void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int s : ending)
        sigaddset(&sa.sa_mask, s);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

void signals_catch(const SignalHooks& h)
{
    hooks = h;
    // A host begins with no signal seen. One its process took before (a
    // host ended after Ctrl-C, whose terminate never went out) would
    // otherwise end the new line's first write after the drain time.
    host_signals.stop = 0;
    host_signals.continued = 0;
    host_signals.ended = 0;
    // No SA_RESTART: a blocked write returns and the wait looks.
    for (int s : ending)
        install(s, on_ending, 0);
    install(SIGTSTP, on_stop, 0);
    install(SIGCONT, on_continue, SA_RESTART);
    // A peer that closed its end shows as a lost line, not a killed process.
    std::signal(SIGPIPE, SIG_IGN);
    // A file that reaches the file-size limit fails its write (EFBIG), which
    // says "Disk write error" with its reason and tells the peer, instead of
    // ending the process on the spot with the transfer unexplained.
    std::signal(SIGXFSZ, SIG_IGN);
    static int fatal_done = 0;
    if (fatal_done || !catch_fatal)
        return;
    fatal_done = 1;
    for (int s : fatal) {
        if (sigaction(s, nullptr, &before_ours[s]) < 0 || before_ours[s].sa_handler == SIG_IGN)
            continue;  // what the parent chose to ignore stays ignored
        install(s, on_fatal, 0);
    }
}

// Stops with the default action, which the handler stands in for. A process
// group without a parent in the session (an orphan) is not stopped by it:
// the raise then returns at once.
static void stop_now()
{
    struct sigaction dfl, ours;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &ours);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, &old);
    raise(SIGTSTP);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
}

void signals_take()
{
    HostSignals& S = host_signals;
    if (S.stop) {
        S.stop = 0;
        if (hooks.before_stop)
            hooks.before_stop();
        stop_now();
        S.continued = 1;  // continued, or never stopped: the settings go back on either way
    }
    if (S.continued) {
        S.continued = 0;
        if (hooks.after_continue)
            hooks.after_continue();
    }
}

void signals_main_thread_only(sigset_t* set)
{
    for (int s : ending)
        sigaddset(set, s);
    sigaddset(set, SIGTSTP);
    sigaddset(set, SIGCONT);
    sigaddset(set, SIGPIPE);
}
