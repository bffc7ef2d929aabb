// SPDX-License-Identifier: MIT
// What signals sent to the launcher alone do to it and to the server, and
// which dispositions and mask the server starts with.

#include "support.h"

#include "proc_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool isRunning(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    std::string stat;
    try {
        stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return false;
    }
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

// A signal set as /proc/PID/status prints it.
std::string maskOf(std::initializer_list<int> signals)
{
    unsigned long long bits = 0;
    for (int signal : signals)
        bits |= 1ULL << (signal - 1);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

std::string signalName(const testing::TestParamInfo<int>& param)
{
    return sigabbrev_np(param.param);
}

// A launcher whose server waits to be released.
class Signals : public testing::Test {
protected:
    FakeServer server;
    Running launcherProcess;
    pid_t serverPid = -1;

    void SetUp() override
    {
        writeFile(server.root / "key", "k");
        server.behave("wait 0");
    }

    void TearDown() override
    {
        server.release();
        if (launcherProcess.pid > 0) {
            ::kill(launcherProcess.pid, SIGKILL);
            finish(launcherProcess);
        }
        // A server that outlived the launcher is this process's child now;
        // released, it ends within moments.
        if (serverPid > 0)
            eventually([&] {
                pid_t ended = ::waitpid(serverPid, nullptr, WNOHANG);
                return ended == serverPid || (ended < 0 && errno == ECHILD);
            });
    }

    Record startLauncher(RunOptions options = {}, std::vector<std::string> wrapper = {})
    {
        options.env = server.env();
        options.cwd = server.root.path;
        std::vector<std::string> argv = wrapper;
        for (auto& arg : launcher({"-output", server.root / "key"}))
            argv.push_back(arg);
        launcherProcess = start(argv, options);
        Record record = server.record();
        serverPid = std::stoi(record.one("pid"));
        return record;
    }

    Outcome endLauncher()
    {
        return finish(launcherProcess);
    }
};

TEST_F(Signals, ServerStartsWithDefaultsAndTheLaunchersMask)
{
    Record record = startLauncher({.blockSignals = {SIGUSR1, SIGTERM}});
    EXPECT_EQ(record.one("SigIgn"), maskOf({}));
    EXPECT_EQ(record.one("SigCgt"), maskOf({}));
    EXPECT_EQ(record.one("SigBlk"), maskOf({SIGUSR1, SIGTERM}));

    // Blocked at start or not, termination still ends the launcher.
    ASSERT_EQ(::kill(launcherProcess.pid, SIGTERM), 0);
    EXPECT_TRUE(killedBy(endLauncher().status, SIGTERM));
}

TEST_F(Signals, IgnoredAtStartStaysIgnoredWhereItShould)
{
    // Hang-up, interrupt and job control keep their start disposition for
    // the server; the rest are at their default there.
    Record record = startLauncher(
        {.ignoreSignals = {SIGHUP, SIGINT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGPIPE, SIGCHLD, SIGTERM}});
    EXPECT_EQ(record.one("SigIgn"), maskOf({SIGHUP, SIGINT, SIGTSTP, SIGTTIN, SIGTTOU}));

    // Hang-up and interrupt stay ignored by the launcher too; termination does not.
    ASSERT_EQ(::kill(launcherProcess.pid, SIGHUP), 0);
    ASSERT_EQ(::kill(launcherProcess.pid, SIGINT), 0);
    EXPECT_TRUE(isRunning(launcherProcess.pid));
    ASSERT_EQ(::kill(launcherProcess.pid, SIGTERM), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(killedBy(result.status, SIGTERM)) << result.status;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(isRunning(serverPid));
}

TEST_F(Signals, ChildStatusIgnoredAtStartDoesNotHideTheServersEnd)
{
    // Ignored, a child's change of status would let the kernel reap the
    // server before the launcher could learn how it ended.
    server.behave("wait 3");
    startLauncher({.ignoreSignals = {SIGCHLD}});
    server.release();
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    EXPECT_TRUE(result.err.starts_with("panic: exit status 3\n\n")) << result.err;
}

class EndingSignal : public Signals, public testing::WithParamInterface<int> {};

TEST_P(EndingSignal, EndsTheLauncherAloneBySameSignal)
{
    startLauncher();
    ASSERT_EQ(::kill(launcherProcess.pid, GetParam()), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(killedBy(result.status, GetParam())) << result.status;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(isRunning(serverPid)) << "the server is neither signalled nor waited for";
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGHUP, SIGINT, SIGTERM),
                         signalName);

struct Reported {
    int signal;
    const char* description;
};

void PrintTo(const Reported& c, std::ostream* os)
{
    *os << sigabbrev_np(c.signal);
}

class ReportedSignal : public Signals, public testing::WithParamInterface<Reported> {};

TEST_P(ReportedSignal, IsReportedAndEndsTheLauncherWithStatus2)
{
    const Reported& c = GetParam();
    startLauncher();
    ASSERT_EQ(::kill(launcherProcess.pid, c.signal), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "panic: signal: " + std::string(c.description) + " (sent by process " +
                              std::to_string(::getpid()) + ")\n\nwaiting for tolvend, process " +
                              std::to_string(serverPid) + "\n");
    EXPECT_TRUE(isRunning(serverPid));
}

INSTANTIATE_TEST_SUITE_P(Signals, ReportedSignal, testing::Values(
    Reported{SIGQUIT, "quit"},
    Reported{SIGABRT, "aborted"},
    Reported{SIGSYS, "bad system call"},
    Reported{SIGILL, "illegal instruction"},
    Reported{SIGTRAP, "trace/breakpoint trap"},
    Reported{SIGBUS, "bus error"},
    Reported{SIGFPE, "floating point exception"},
    Reported{SIGSEGV, "segmentation fault"},
    Reported{SIGSTKFLT, "stack fault"}),
    [](const testing::TestParamInfo<Reported>& param) { return std::string(sigabbrev_np(param.param.signal)); });

TEST_F(Signals, OtherSignalsAreIgnoredAndTheWaitGoesOn)
{
    startLauncher();
    for (int signal : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGCHLD, SIGWINCH, SIGURG, SIGIO, SIGPWR, SIGXCPU,
                       SIGXFSZ, SIGVTALRM, SIGPROF, 32, 33, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) {
        ASSERT_EQ(::kill(launcherProcess.pid, signal), 0) << signal;
        EXPECT_TRUE(isRunning(launcherProcess.pid)) << signal;
    }
    server.release();
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
}

TEST(PendingAtStart, SignalMeetsTheLaunchersOwnReaction)
{
    // Blocked and pending when the launcher starts, the signal arrives as
    // soon as the launcher unblocks it: by then its own reaction is in place.
    const std::pair<int, int> cases[] = {{SIGUSR1, 0}, {SIGALRM, 0}, {SIGQUIT, 2}};
    for (auto [signal, status] : cases) {
        SCOPED_TRACE(sigabbrev_np(signal));
        TempDir dir;
        writeFile(dir / "key", "k");
        Outcome result = run(launcher({"-output", dir / "key"}), {.pendingSignals = {signal}});
        EXPECT_TRUE(exitedWith(result.status, status)) << result.status << result.err;
        if (status == 2) {
            EXPECT_TRUE(result.err.starts_with("panic: signal: quit (")) << result.err;
        }
    }
}

// The launcher at a real terminal: in a session of its own whose controlling
// terminal is a pseudo-terminal, with keys typed on its other side. The
// kernel sends their signals to the whole foreground group, server included.
struct TerminalKey {
    char key;
    int signal;
    std::string report; // empty: the launcher ends by the signal itself
};

void PrintTo(const TerminalKey& c, std::ostream* os)
{
    *os << sigabbrev_np(c.signal);
}

class AtATerminal : public Signals, public testing::WithParamInterface<TerminalKey> {
protected:
    int typing = -1;
    int device = -1;

    void SetUp() override
    {
        Signals::SetUp();
        ASSERT_EQ(::openpty(&typing, &device, nullptr, nullptr, nullptr), 0);
        termios modes{};
        ASSERT_EQ(::tcgetattr(device, &modes), 0);
        ASSERT_TRUE(modes.c_lflag & ISIG);
        ASSERT_EQ(modes.c_cc[VINTR], '\x03');
        ASSERT_EQ(modes.c_cc[VQUIT], '\x1c');
    }

    void TearDown() override
    {
        Signals::TearDown();
        ::close(typing);
        ::close(device);
    }
};

TEST_P(AtATerminal, KeyEndsTheLauncherAtOnceEvenWhenTheServerIgnoresIt)
{
    const TerminalKey& c = GetParam();
    // The server ignores the key's signal, so only the launcher's own
    // reaction can end the run; and hang-up, which the kernel sends to the
    // terminal's foreground group when the session's leader ends.
    server.behave("ignore " + std::to_string(c.signal) + "\nignore 1\nwait 0");
    startLauncher({.terminal = device});
    ASSERT_EQ(::write(typing, &c.key, 1), 1);
    ASSERT_TRUE(eventually([&] { return hasEnded(launcherProcess); })) << "the launcher went on waiting";
    EXPECT_TRUE(isRunning(serverPid));
    Outcome result = endLauncher();
    EXPECT_EQ(result.out, successLine);
    if (c.report.empty()) {
        EXPECT_TRUE(killedBy(result.status, c.signal)) << result.status;
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
        EXPECT_EQ(result.err, "panic: " + c.report + "\n\nwaiting for tolvend, process " +
                                  std::to_string(serverPid) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, AtATerminal, testing::Values(
    TerminalKey{'\x1c', SIGQUIT, "signal: quit (sent by the kernel)"},
    TerminalKey{'\x03', SIGINT, ""}));

TEST_F(Signals, OwnFaultEndsTheLauncherByTheSignalWithoutWaiting)
{
    // strace delivers the signal as the kernel does a fault's, on the way
    // into the wait for the server.
    startLauncher({}, strace({"-o", "/dev/null", "-e", "inject=waitid:signal=SIGSEGV:when=1"}));
    ASSERT_TRUE(eventually([&] { return hasEnded(launcherProcess); })) << "the launcher went on waiting";
    Outcome result = endLauncher();
    EXPECT_TRUE(killedBy(result.status, SIGSEGV)) << result.status;
    EXPECT_TRUE(result.err.starts_with("panic: signal: segmentation fault (a fault of the launcher itself)\n\n"))
        << result.err;
    EXPECT_TRUE(isRunning(serverPid));
}

// The launcher as the first process of a new PID namespace, as a container's
// entrypoint: its end would have the kernel kill the server at once.
class FirstProcess : public Signals, public testing::WithParamInterface<int> {
protected:
    std::string serverInside; // the server's process id inside the namespace

    void startInNamespace(RunOptions options = {})
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a PID namespace";
        startLauncher(options, {"unshare", "--pid", "--fork"});
        serverInside = std::to_string(serverPid);
        serverPid = -1;
    }

    // The launcher's process id as this process sees it: the one child of unshare.
    pid_t launcherPid() const
    {
        std::vector<pid_t> launchers = childrenOf(launcherProcess.pid, launcherProcess.pid);
        return launchers.size() == 1 ? launchers[0] : -1;
    }

    std::string stopped() const { return readFile(server.bin + "/stopped"); }
};

TEST_P(FirstProcess, StopEndsAServerAtItsDefaultAndThenTheLauncherWith128PlusIt)
{
    startInNamespace();
    ASSERT_EQ(::kill(launcherPid(), GetParam()), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + GetParam())) << result.status;
    EXPECT_EQ(result.err, "");
}

TEST_P(FirstProcess, StopIsHandedOnAndTheServersShutdownCompletesFirst)
{
    server.behave("linger 300");
    startInNamespace();
    ASSERT_EQ(::kill(launcherPid(), GetParam()), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + GetParam())) << result.status;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
    // Written at the end of the shutdown, which the kernel would have cut
    // short had the launcher ended first.
    ASSERT_TRUE(exists(server.bin + "/stopped"));
    EXPECT_EQ(stopped(), std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcess, testing::Values(SIGHUP, SIGINT, SIGTERM),
                         signalName);

TEST_F(FirstProcess, RepeatedStopIsHandedOnAgain)
{
    server.behave("linger 300");
    startInNamespace();
    ASSERT_EQ(::kill(launcherPid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return exists(server.bin + "/stopping"); }));
    ASSERT_EQ(::kill(launcherPid(), SIGTERM), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + SIGTERM)) << result.status;
    EXPECT_EQ(stopped(), "15 15");
}

TEST_F(FirstProcess, InterruptIgnoredAtStartIsNeitherObeyedNorHandedOn)
{
    server.behave("linger 0");
    startInNamespace({.ignoreSignals = {SIGINT}});
    ASSERT_EQ(::kill(launcherPid(), SIGINT), 0);
    ASSERT_EQ(::kill(launcherPid(), SIGTERM), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + SIGTERM)) << result.status << result.err;
    EXPECT_EQ(stopped(), "15");
}

TEST_F(FirstProcess, ReapsOrphansWhileItWaits)
{
    server.behave("orphan\nwait 0");
    startInNamespace();
    ASSERT_TRUE(eventually([&] { return exists(server.bin + "/orphan"); }));
    EXPECT_EQ(readFile(server.bin + "/orphan"), "1") << "the orphan's parent is the launcher";
    // Once the orphan has ended, the server is the launcher's only child:
    // no zombie is left.
    EXPECT_TRUE(eventually([&] { return childrenOf(launcherPid(), launcherPid()).size() == 1; }));
    server.release();
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << result.err;
}

TEST_F(FirstProcess, ServerThatEndsByItselfIsJudgedByItsOwnStatus)
{
    const std::pair<std::string, std::string> cases[] = {
        {"wait 0", ""}, {"wait 3", "exit status 3"}, {"exit 0", ""}, {"signal 9", "signal: killed"}};
    for (const auto& [behaviour, text] : cases) {
        SCOPED_TRACE(behaviour);
        ::unlink((server.bin + "/record").c_str());
        server.behave(behaviour);
        startInNamespace();
        server.release();
        Outcome result = endLauncher();
        EXPECT_EQ(result.out, successLine);
        if (text.empty()) {
            EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << result.err;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
            EXPECT_TRUE(result.err.starts_with("panic: " + text + "\n\n")) << result.err;
        }
    }
}

TEST_F(FirstProcess, QuitIsStillReported)
{
    startInNamespace();
    ASSERT_EQ(::kill(launcherPid(), SIGQUIT), 0);
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    EXPECT_EQ(result.err, "panic: signal: quit (sent from outside the launcher's PID namespace)\n\n"
                          "waiting for tolvend, process " + serverInside + "\n");
}

} // namespace
