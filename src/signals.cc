#include "signals.h"

#include "launch_rules.h"
#include "report.h"

#include <cerrno>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(__linux__) || !defined(__GLIBC__)
#error "the signal set-up relies on Linux and on the GNU C library's reserved signals"
#endif

namespace {

constexpr int endingSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int reportedSignals[] = {SIGQUIT, SIGABRT, SIGSYS, SIGILL, SIGTRAP,
                                   SIGBUS,  SIGFPE,  SIGSEGV, SIGSTKFLT};
constexpr int jobControlSignals[] = {SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};
// The signals that the kernel raises for a faulting instruction.
constexpr int faultSignals[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};

volatile sig_atomic_t serverPid = 0;
// The first stop signal that was handed on to the server; 0 for none.
volatile sig_atomic_t stopSignal = 0;
// Whether the launcher is the first process of its PID namespace.
bool firstProcess = false;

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

bool isIn(int signal, const auto& list)
{
    for (int s : list)
        if (s == signal)
            return true;
    return false;
}

void reportSignal(int signal, siginfo_t* info, void*)
{
    // Only the kernel gives a positive code, and for a fault signal only
    // about an instruction of this process. Quit typed at a terminal has
    // a positive code too, but it is no fault of the launcher's.
    bool ownFault = isIn(signal, faultSignals) && info->si_code > 0;
    Line line;
    line.add("panic: signal: ");
    const char* description = signalDescription(signal);
    if (description != nullptr) {
        line.add(description);
    } else {
        line.add("signal ");
        line.add(static_cast<long>(signal));
    }
    if (ownFault) {
        line.add(" (a fault of the launcher itself)");
    } else if (info->si_code > 0) {
        line.add(" (sent by the kernel)");
    } else if (info->si_pid == ::getpid()) {
        line.add(" (raised by the launcher itself)");
    } else if (info->si_pid == 0) {
        line.add(" (sent from outside the launcher's PID namespace)");
    } else {
        line.add(" (sent by process ");
        line.add(static_cast<long>(info->si_pid));
        line.add(")");
    }
    line.add("\n\n");
    if (serverPid != 0) {
        line.add("waiting for tolvend, process ");
        line.add(static_cast<long>(serverPid));
    } else {
        line.add("before the server started");
    }
    line.add("\n");
    ssize_t ignored = ::write(STDERR_FILENO, line.text, line.used);
    (void)ignored;
    if (ownFault)
        dieBySignal(signal); // with a core image, where the system writes one
    ::_exit(2);
}

// Hang-up, interrupt and termination end the launcher by that signal. As
// the first process of a PID namespace (a container's entrypoint), whose end
// has the kernel kill every other process there at once, the launcher
// instead hands them on to a running server and waits for its shutdown.
void onStop(int signal)
{
    if (!firstProcess || serverPid == 0)
        dieBySignal(signal);
    int savedErrno = errno;
    if (stopSignal == 0)
        stopSignal = signal;
    ::kill(serverPid, signal);
    errno = savedErrno;
}

// Ignores one of the signals that the C library keeps for its threads
// (32 and 33) and refuses to let sigaction touch. The launcher runs no
// threads, so the kernel is asked directly.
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

void setAction(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

} // namespace

sigset_t setUpSignals()
{
    sigset_t startMask;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, &startMask);
    firstProcess = ::getpid() == 1;

    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || isIn(signal, jobControlSignals))
            continue;
        if (signal > 31 && signal < SIGRTMIN) {
            ignoreReserved(signal);
            continue;
        }
        if (isIn(signal, endingSignals)) {
            struct sigaction start {};
            ::sigaction(signal, nullptr, &start);
            if (signal != SIGTERM && start.sa_handler == SIG_IGN)
                continue;
            setAction(signal, onStop);
        } else if (isIn(signal, reportedSignals)) {
            struct sigaction action {};
            action.sa_sigaction = reportSignal;
            sigfillset(&action.sa_mask);
            action.sa_flags = SA_SIGINFO | SA_RESTART;
            ::sigaction(signal, &action, nullptr);
        } else if (signal == SIGCHLD) {
            // Ignoring it would have the kernel reap the server unseen.
            setAction(signal, SIG_DFL);
        } else {
            setAction(signal, SIG_IGN);
        }
    }
    return startMask;
}

sigset_t serverDefaultSignals()
{
    sigset_t set;
    sigfillset(&set);
    // sigfillset leaves out the signals that the C library keeps for its
    // threads (32 and 33), and posix_spawn would hand them on ignored. The
    // launcher runs no threads, so the server gets them at their default too.
    constexpr int bitsPerWord = 8 * sizeof set.__val[0];
    for (int signal = 32; signal < SIGRTMIN; ++signal)
        set.__val[(signal - 1) / bitsPerWord] |= 1UL << ((signal - 1) % bitsPerWord);
    sigdelset(&set, SIGHUP);
    sigdelset(&set, SIGINT);
    for (int signal : jobControlSignals)
        sigdelset(&set, signal);
    return set;
}

void holdStopSignals(bool hold)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : endingSignals)
        sigaddset(&stops, signal);
    ::sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &stops, nullptr);
}

void noteServer(pid_t server)
{
    serverPid = server;
}

bool isFirstProcess()
{
    return firstProcess;
}

int stopRequested()
{
    return stopSignal;
}
