// SPDX-License-Identifier: MIT
// What signals sent to the launcher alone do to it and to the server, and
// which dispositions and mask the server starts with.

#include "support.h"

#include "proc_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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

    // Once the launcher has ended, the server is this process's child: it
    // ends with status 0 when released, unless a signal reached it.
    void expectServerUntouched()
    {
        ASSERT_GT(serverPid, 0);
        server.release();
        int status = awaitEnd(serverPid, "the released server");
        serverPid = -1;
        EXPECT_TRUE(exitedWith(status, 0)) << "the server ended with wait status " << status;
    }
};

TEST_F(Signals, ServerStartsWithDefaultsAndTheLaunchersMask)
{
    Record record = startLauncher({.blockSignals = {SIGUSR1, SIGTERM}});
    EXPECT_EQ(record.one("SigIgn"), maskOf({}));
    EXPECT_EQ(record.one("SigBlk"), maskOf({SIGUSR1, SIGTERM}));

    // Blocked at start or not, termination still ends the launcher.
    ASSERT_TRUE(sendSignal(launcherProcess.pid, SIGTERM));
    EXPECT_TRUE(killedBy(endLauncher().status, SIGTERM));
}

TEST_F(Signals, IgnoredAtStartStaysIgnoredWhereItShould)
{
    // Hang-up, interrupt and job control keep their start disposition for
    // the server; the rest are at their default there.
    Record record = startLauncher(
        {.ignoreSignals = {SIGHUP, SIGINT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGPIPE, SIGCHLD, SIGTERM}});
    EXPECT_EQ(record.one("SigIgn"), maskOf({SIGHUP, SIGINT, SIGTSTP, SIGTTIN, SIGTTOU}));

    // Hang-up and interrupt stay ignored by the launcher too; termination
    // does not. Either of the first two, obeyed, would end it before.
    ASSERT_TRUE(sendSignal(launcherProcess.pid, SIGHUP));
    ASSERT_TRUE(sendSignal(launcherProcess.pid, SIGINT));
    ASSERT_TRUE(sendSignal(launcherProcess.pid, SIGTERM));
    Outcome result = endLauncher();
    EXPECT_TRUE(killedBy(result.status, SIGTERM)) << result.status;
    EXPECT_EQ(result.err, "");
    expectServerUntouched();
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
    ASSERT_TRUE(sendSignal(launcherProcess.pid, GetParam()));
    Outcome result = endLauncher();
    EXPECT_TRUE(killedBy(result.status, GetParam())) << result.status;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
    expectServerUntouched();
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
    ASSERT_TRUE(sendSignal(launcherProcess.pid, c.signal));
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "panic: signal: " + std::string(c.description) + " (sent by process " +
                              std::to_string(::getpid()) + ")\n\nwaiting for tolvend, process " +
                              std::to_string(serverPid) + "\n");
    expectServerUntouched();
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
        ASSERT_TRUE(sendSignal(launcherProcess.pid, signal)) << signal;
    }
    // Any of them obeyed would end the launcher before the server.
    server.release();
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
}

// Job control keeps the disposition that the launcher started with. The
// launcher runs in a process group of its own in the test's session, one
// that the kernel lets stop (it discards a stop for an orphaned group).
TEST_F(Signals, JobControlStopsAndContinuesTheLauncherAsAtStart)
{
    startLauncher({.ownGroup = true});
    ASSERT_TRUE(sendSignal(launcherProcess.pid, SIGTSTP));
    int status = 0;
    ASSERT_TRUE(eventually("the launcher stopped", [&] {
        return ::waitpid(launcherProcess.pid, &status, WUNTRACED | WNOHANG) == launcherProcess.pid;
    }));
    EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP) << status;
    EXPECT_TRUE(isRunning(serverPid)) << "a stop for the launcher alone reaches the server";
    ASSERT_TRUE(sendSignal(launcherProcess.pid, SIGCONT));
    ASSERT_TRUE(eventually("the launcher continued", [&] {
        return ::waitpid(launcherProcess.pid, &status, WCONTINUED | WNOHANG) == launcherProcess.pid;
    }));
    EXPECT_TRUE(WIFCONTINUED(status)) << status;
    server.release();
    ASSERT_TRUE(eventually("the launcher's end with the server's", [&] { return hasEnded(launcherProcess); }));
    EXPECT_TRUE(exitedWith(endLauncher().status, 0));
}

TEST_F(Signals, JobControlIgnoredAtStartStaysIgnored)
{
    startLauncher({.ignoreSignals = {SIGTSTP, SIGTTIN, SIGTTOU}, .ownGroup = true});
    for (int signal : {SIGTSTP, SIGTTIN, SIGTTOU})
        ASSERT_TRUE(sendSignal(launcherProcess.pid, signal));
    // Stopped, the launcher could not end with the server.
    server.release();
    ASSERT_TRUE(eventually("the launcher's end with the server's", [&] { return hasEnded(launcherProcess); }));
    EXPECT_TRUE(exitedWith(endLauncher().status, 0));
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
    ASSERT_TRUE(eventually("the launcher's end", [&] { return hasEnded(launcherProcess); }));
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
    expectServerUntouched();
}

INSTANTIATE_TEST_SUITE_P(Keys, AtATerminal, testing::Values(
    TerminalKey{'\x1c', SIGQUIT, "signal: quit (sent by the kernel)"},
    TerminalKey{'\x03', SIGINT, ""}));

TEST_F(Signals, OwnFaultEndsTheLauncherByTheSignalWithoutWaiting)
{
    // strace delivers the signal as the kernel does a fault's, on the way
    // into the wait for the server.
    startLauncher({}, strace({"-o", "/dev/null", "-e", "inject=waitid:signal=SIGSEGV:when=1"}));
    ASSERT_TRUE(eventually("the launcher's end", [&] { return hasEnded(launcherProcess); }));
    Outcome result = endLauncher();
    EXPECT_TRUE(killedBy(result.status, SIGSEGV)) << result.status;
    EXPECT_TRUE(result.err.starts_with("panic: signal: segmentation fault (a fault of the launcher itself)\n\n"))
        << result.err;
    expectServerUntouched();
}

// The launcher as the first process of a new PID namespace, as a container's
// entrypoint: its end would have the kernel kill the server at once.
class FirstProcess : public Signals, public testing::WithParamInterface<int> {
protected:
    std::string serverInside; // the server's process id inside the namespace

    void SetUp() override
    {
        REQUIRE_ROOT("for a PID namespace");
        Signals::SetUp();
    }

    void startInNamespace(RunOptions options = {})
    {
        startLauncher(options, {"unshare", "--pid", "--fork"});
        serverInside = std::to_string(serverPid);
        serverPid = -1;
    }

    // The launcher's process id as this process sees it: the one child of
    // unshare, which started it.
    pid_t launcherPid() const
    {
        std::vector<pid_t> launchers = childrenOf(launcherProcess.pid, launcherProcess.pid);
        if (launchers.size() != 1)
            throw std::runtime_error("unshare has " + std::to_string(launchers.size()) +
                                     " children, not the launcher alone");
        return launchers[0];
    }

    std::string stopped() const { return server.awaitFile("stopped"); }
};

TEST_P(FirstProcess, StopEndsAServerAtItsDefaultAndThenTheLauncherWith128PlusIt)
{
    startInNamespace();
    ASSERT_TRUE(sendSignal(launcherPid(), GetParam()));
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + GetParam())) << result.status;
    EXPECT_EQ(result.err, "");
}

TEST_P(FirstProcess, StopIsHandedOnAndTheServersShutdownCompletesFirst)
{
    server.behave("hold");
    startInNamespace();
    ASSERT_TRUE(sendSignal(launcherPid(), GetParam()));
    server.awaitFile("stopping");
    server.release(); // the shutdown completes
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + GetParam())) << result.status;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
    // Written at the end of the shutdown, which the kernel would have cut
    // short had the launcher ended first.
    ASSERT_TRUE(exists(server.bin + "/stopped")) << "the shutdown did not complete";
    EXPECT_EQ(stopped(), std::to_string(GetParam()));
}

// Pending when the launcher starts, before there is a server to hand it to.
TEST_P(FirstProcess, StopBeforeTheServerStartsEndsTheLauncherWith128PlusIt)
{
    // A shell as process 1 waits at a gate with the stop blocked, so the
    // signal is pending, and then becomes the launcher, which unblocks it.
    std::string gate = server.root / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    std::vector<std::string> argv{"unshare", "--pid", "--fork", "/bin/sh", "-c", "read _ < \"$0\"; exec \"$@\"", gate};
    for (auto& arg : launcher({"-output", server.root / "new-key"}))
        argv.push_back(arg);
    launcherProcess = start(argv, {.cwd = server.root.path, .env = server.env(), .blockSignals = {GetParam()}});
    pid_t shell = -1;
    ASSERT_TRUE(eventually("the shell as process 1", [&] {
        std::vector<pid_t> children = childrenOf(launcherProcess.pid, launcherProcess.pid);
        shell = children.size() == 1 ? children[0] : -1;
        return shell > 0;
    }));
    ASSERT_TRUE(sendSignal(shell, GetParam()));
    const std::string pending = "ShdPnd:\t" + maskOf({GetParam()});
    ASSERT_TRUE(eventually("the signal pending for the shell",
                           [&] { return readFile("/proc/" + std::to_string(shell) + "/status").contains(pending); }));
    int opening = -1;
    ASSERT_TRUE(eventually("the shell at the gate", [&] {
        opening = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return opening >= 0;
    }));
    EXPECT_EQ(::write(opening, "\n", 1), 1);
    ::close(opening);

    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + GetParam())) << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(server.recorded());
    EXPECT_FALSE(exists(server.root / "new-key"));
}

// Termination, as `docker stop` sends it, and then another stop signal:
// each is handed on as it comes, and the first one sets the status.
TEST_P(FirstProcess, EveryStopIsHandedOnAndTheFirstSetsTheStatus)
{
    server.behave("hold");
    startInNamespace();
    ASSERT_TRUE(sendSignal(launcherPid(), SIGTERM));
    server.awaitFile("stopping");
    ASSERT_TRUE(sendSignal(launcherPid(), GetParam()));
    // The server writes "stopping" before "received": until it has, there
    // is nothing to read yet.
    const std::string both = std::to_string(SIGTERM) + " " + std::to_string(GetParam());
    ASSERT_TRUE(eventually("the second stop signal at the server",
                           [&] { return readWhole(server.bin + "/received") == both; }));
    server.release();
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + SIGTERM)) << result.status;
    EXPECT_EQ(stopped(), both);
}

INSTANTIATE_TEST_SUITE_P(Signals, FirstProcess, testing::Values(SIGHUP, SIGINT, SIGTERM),
                         signalName);

TEST_F(FirstProcess, InterruptIgnoredAtStartIsNeitherObeyedNorHandedOn)
{
    server.behave("hold");
    startInNamespace({.ignoreSignals = {SIGINT}});
    ASSERT_TRUE(sendSignal(launcherPid(), SIGINT));
    ASSERT_TRUE(sendSignal(launcherPid(), SIGTERM));
    server.awaitFile("stopping");
    server.release();
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 128 + SIGTERM)) << result.status << result.err;
    EXPECT_EQ(stopped(), "15");
}

TEST_F(FirstProcess, ReapsOrphansWhileItWaits)
{
    server.behave("orphan\nwait 0");
    startInNamespace();
    EXPECT_EQ(server.awaitFile("orphan"), "1") << "the orphan's parent is the launcher";
    // Once the orphan has ended, the server is the launcher's only child:
    // no zombie is left.
    pid_t first = launcherPid();
    EXPECT_TRUE(eventually("the orphan reaped", [&] { return childrenOf(first, first).size() == 1; }));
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
    ASSERT_TRUE(sendSignal(launcherPid(), SIGQUIT));
    Outcome result = endLauncher();
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    EXPECT_EQ(result.err, "panic: signal: quit (sent from outside the launcher's PID namespace)\n\n"
                          "waiting for tolvend, process " + serverInside + "\n");
}

} // namespace
