// SPDX-License-Identifier: MIT
// The launcher's own reactions to signals, the dispositions the server starts
// with, holding signals back, and ending by a signal.

#include "signals.h"

#include "fatal.h"
#include "signal_table.h"
#include "syscalls.h"

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

// The signals that the C library keeps for its threads are set up here as
// glibc numbers them (32 and 33) and as its sigset_t holds them; on another
// C library this would misbehave, so it does not build there.
#if !defined(__linux__) || !defined(__GLIBC__)
#error "the signal set-up relies on Linux and on the GNU C library's reserved signals"
#endif

namespace {

// What the handlers read and write, in one place: whether the launcher is
// the first process of its PID namespace (set once, before any handler can
// run), the running server (0: none), and the first stop signal that asked
// the server to stop, handed on or sent to it by the terminal as well (0:
// none).
struct {
    bool firstProcess = false;
    volatile sig_atomic_t server = 0;
    volatile sig_atomic_t stop = 0;
} handlers;

// A line built on the stack, for the signal handler, which may not allocate.
struct Line {
    char text[512];
    size_t used = 0;
    void add(const char* s)
    {
        while (*s != '\0' && used < sizeof text)
            text[used++] = *s++;
    }
    void add(long n)
    {
        char digits[24];
        int count = 0;
        bool negative = n < 0;
        unsigned long u = negative ? 0UL - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
        do {
            digits[count++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative)
            add("-");
        while (count > 0 && used < sizeof text)
            text[used++] = digits[--count];
    }
};

void reportSignal(int signal, siginfo_t* info, void*)
{
    // Only the kernel gives a positive code, and for a fault signal only
    // about an instruction of this process. Quit typed at a terminal has
    // a positive code too, but it is no fault of the launcher's.
    const SignalFacts* facts = signalFacts(signal);
    bool ownFault = facts->fault && info->si_code > 0;
    Line text;
    text.add("signal: ");
    text.add(facts->description);
    if (ownFault) {
        text.add(" (a fault of the launcher itself)");
    } else if (info->si_code > 0) {
        text.add(" (sent by the kernel)");
    } else if (info->si_pid == ::getpid()) {
        text.add(" (raised by the launcher itself)");
    } else if (info->si_pid == 0) {
        text.add(" (sent from outside the launcher's PID namespace)");
    } else {
        text.add(" (sent by process ");
        text.add(static_cast<long>(info->si_pid));
        text.add(")");
    }
    Line trace;
    if (handlers.server != 0) {
        trace.add("waiting for tolvend, process ");
        trace.add(static_cast<long>(handlers.server));
    } else {
        trace.add("before the server started");
    }
    writeFatal({text.text, text.used}, {trace.text, trace.used}); // only write(2): safe in a handler
    if (ownFault)
        dieBySignal(signal); // with a core image, where the system writes one
    ::_exit(2);
}

// Whether an interrupt has reached the server already: the terminal's
// interrupt key has the kernel signal the whole foreground process group,
// and a server that stayed in the launcher's group is part of it. Handing
// it on again would have the server see one key press twice. A hang-up of
// the terminal goes to the session's leader alone, and a signal sent by a
// process to the launcher reaches the launcher alone: both are handed on.
bool reachedServerToo(int signal, const siginfo_t* info)
{
    return signal == SIGINT && info->si_code == SI_KERNEL && ::getpgid(handlers.server) == ::getpgrp();
}

// Hang-up, interrupt and termination end the launcher by that signal. As
// the first process of a PID namespace, whose end has the kernel kill every
// other process there at once, the launcher instead hands them on to a
// running server and waits for its shutdown.
void onStop(int signal, siginfo_t* info, void*)
{
    if (!handlers.firstProcess || handlers.server == 0)
        dieBySignal(signal);
    int savedErrno = errno;
    if (handlers.stop == 0)
        handlers.stop = signal;
    if (!reachedServerToo(signal, info))
        ::kill(handlers.server, signal);
    errno = savedErrno;
}

void setHandler(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void setInformedHandler(int signal, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction action {};
    action.sa_sigaction = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

bool ignoredAtStart(int signal)
{
    struct sigaction start {};
    ::sigaction(signal, nullptr, &start);
    return start.sa_handler == SIG_IGN;
}

// Ignores a signal that the C library keeps for its threads and refuses to
// let sigaction touch. The launcher runs no threads, so the kernel is asked
// directly.
void ignoreReserved(int signal)
{
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{SIG_IGN, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

} // namespace

SignalStart setUpSignals()
{
    handlers.firstProcess = ::getpid() == 1;

    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        const SignalFacts* facts = signalFacts(signal);
        if (facts == nullptr) { // real-time, or kept by the C library
            if (signal < SIGRTMIN)
                ignoreReserved(signal);
            else
                setHandler(signal, SIG_IGN);
            continue;
        }
        switch (facts->reaction) {
        case Reaction::end:
            if (!(facts->inherited && ignoredAtStart(signal)))
                setInformedHandler(signal, onStop);
            break;
        case Reaction::report:
            setInformedHandler(signal, reportSignal);
            break;
        case Reaction::childEnded:
            // Ignoring it would have the kernel reap the server unseen.
            setHandler(signal, SIG_DFL);
            break;
        case Reaction::ignore:
            setHandler(signal, SIG_IGN);
            break;
        case Reaction::jobControl:
        case Reaction::uncatchable:
            break;
        }
    }
    // Unblocked only now, so that a signal that was pending at the start
    // meets the launcher's own reaction, not the start disposition.
    SignalStart start{{}, handlers.firstProcess};
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, &start.mask);
    return start;
}

void dieBySignal(int signal)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(signal, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

sigset_t serverDefaultSignals()
{
    // Every bit set: sigfillset and sigaddset leave out the signals that the
    // C library keeps for its threads, and posix_spawn would hand those on
    // ignored. The launcher runs no threads, so the server gets them at
    // their default too.
    sigset_t set;
    std::memset(&set, 0xff, sizeof set);
    for (const SignalFacts& facts : signalTable)
        if (facts.inherited)
            sigdelset(&set, facts.number);
    return set;
}

namespace {

// The signals that a hold keeps back.
sigset_t endingSignals()
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const SignalFacts& facts : signalTable)
        if (facts.reaction == Reaction::end || facts.reaction == Reaction::report)
            sigaddset(&ending, facts.number);
    return ending;
}

} // namespace

SignalHold::SignalHold()
{
    const sigset_t ending = endingSignals();
    ::sigprocmask(SIG_BLOCK, &ending, &found);
}

SignalHold::~SignalHold()
{
    ::sigprocmask(SIG_SETMASK, &found, nullptr);
}

bool endingSignalPending()
{
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return false;
    const sigset_t ending = endingSignals();
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&ending, signal) == 1 && sigismember(&pending, signal) == 1)
            return true;
    return false;
}

void noteServer(pid_t server)
{
    handlers.server = server;
}

int stopRequested()
{
    return handlers.stop;
}
