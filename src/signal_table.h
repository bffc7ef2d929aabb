// SPDX-License-Identifier: MIT
#pragma once

// What the launcher knows of each signal, in one table in the order of the
// signals' numbers: how a report words it, and how the launcher reacts to it.

#include <csignal>

enum class Reaction {
    end,        // hang-up, interrupt, termination: the launcher ends (or, as
                // the first process of a PID namespace, the server is asked to)
    report,     // a report naming the signal and its sender, then status 2
    jobControl, // the disposition the launcher started with
    childEnded, // left at its default, so that the server can be waited for
    ignore,     // every other signal that can be caught
    uncatchable,
};

struct SignalFacts {
    int number;
    const char* description;
    Reaction reaction = Reaction::ignore;
    // Raised by the kernel for a faulting instruction too.
    bool fault = false;
    // Handed on to the server as the launcher started with it; and where the
    // launcher started with it ignored, it stays ignored.
    bool inherited = false;
};

inline constexpr SignalFacts signalTable[] = {
    {SIGHUP, "hangup", Reaction::end, false, true},
    {SIGINT, "interrupt", Reaction::end, false, true},
    {SIGQUIT, "quit", Reaction::report},
    {SIGILL, "illegal instruction", Reaction::report, true},
    {SIGTRAP, "trace/breakpoint trap", Reaction::report, true},
    {SIGABRT, "aborted", Reaction::report},
    {SIGBUS, "bus error", Reaction::report, true},
    {SIGFPE, "floating point exception", Reaction::report, true},
    {SIGKILL, "killed", Reaction::uncatchable},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault", Reaction::report, true},
    {SIGUSR2, "user defined signal 2"}, {SIGPIPE, "broken pipe"}, {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated", Reaction::end},
    {SIGSTKFLT, "stack fault", Reaction::report},
    {SIGCHLD, "child exited", Reaction::childEnded},
    {SIGCONT, "continued", Reaction::jobControl, false, true},
    {SIGSTOP, "stopped (signal)", Reaction::uncatchable},
    {SIGTSTP, "stopped", Reaction::jobControl, false, true},
    {SIGTTIN, "stopped (tty input)", Reaction::jobControl, false, true},
    {SIGTTOU, "stopped (tty output)", Reaction::jobControl, false, true},
    {SIGURG, "urgent I/O condition"}, {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"}, {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"}, {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"}, {SIGPWR, "power failure"},
    {SIGSYS, "bad system call", Reaction::report, true},
};

// The table holds signals 1 to 31 in the order of their Linux numbers, so
// that a signal's facts are found by its number.
inline constexpr bool inNumberOrder = [] {
    int number = 1;
    for (const SignalFacts& facts : signalTable)
        if (facts.number != number++)
            return false;
    return number == 32;
}();
static_assert(inNumberOrder, "the signal table follows the Linux numbering");

// The facts of `signal`; nullptr for one outside 1 to 31 (the real-time
// signals and the two that the C library keeps), which are all ignored.
[[nodiscard]] constexpr const SignalFacts* signalFacts(int signal)
{
    if (signal < 1 || signal > 31)
        return nullptr;
    return &signalTable[signal - 1];
}
