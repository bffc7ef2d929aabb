// SPDX-License-Identifier: MIT
// The launcher as the first process of a PID namespace at a terminal, as in
// a container run interactively: what a key typed there does to the server.

#include "support.h"

#include "proc_files.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace {

// Traces `pid` and holds each signal it sends back for half a second, so
// that a signal handed on reaches the server well after the one the
// terminal sent, not merged with it while both are pending.
Running delaySignalsSentBy(pid_t pid)
{
    Running tracer = start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=kill", "-e",
                            "inject=kill:delay_enter=500000", "-p", std::to_string(pid)});
    eventually([&] { return !readWhole("/proc/" + std::to_string(pid) + "/status").contains("TracerPid:\t0\n"); });
    return tracer;
}

TEST(FirstProcessAtATerminal, InterruptKeyReachesTheServerOnceAndTheLauncherEndsWith130)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a PID namespace";
    int typing = -1;
    int device = -1;
    ASSERT_EQ(::openpty(&typing, &device, nullptr, nullptr, nullptr), 0);
    FakeServer server;
    writeFile(server.root / "key", "k");
    // Every stop signal that reaches the server during its shutdown is
    // written down; a second one would cut a real server's shutdown short.
    server.behave("linger 1500");
    {
        // A sanitizer's leak check cannot run in a traced process. The first
        // value of a variable is the one that counts.
        std::vector<std::string> env = server.env();
        env.insert(env.begin(), "ASAN_OPTIONS=detect_leaks=0");
        Running container = start({"unshare", "--pid", "--fork", TOLVEND_LAUNCHER, "-output", server.root / "key"},
                                  {.env = env, .terminal = device});
        (void)server.record();
        std::vector<pid_t> launcher = childrenOf(container.pid, container.pid);
        ASSERT_EQ(launcher.size(), 1u);
        Running tracer = delaySignalsSentBy(launcher[0]);
        ASSERT_EQ(::write(typing, "\x03", 1), 1);
        Outcome result = finish(container);
        finish(tracer);
        EXPECT_TRUE(exitedWith(result.status, 128 + SIGINT)) << result.status << result.err;
        EXPECT_EQ(result.out, successLine);
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(exists(server.bin + "/stopped"));
        EXPECT_EQ(readFile(server.bin + "/stopped"), std::to_string(SIGINT));
    }
    ::close(typing);
    ::close(device);
}

} // namespace
