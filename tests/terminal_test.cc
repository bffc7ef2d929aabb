// SPDX-License-Identifier: MIT
// The launcher as the first process of a PID namespace at a terminal, as in
// a container run interactively: what a key typed there does to the server.

#include "support.h"

#include "proc_files.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace {

// The terminal sends an interrupt typed there to its whole foreground
// process group, so the server, in the launcher's group, has it already:
// the launcher, process 1 of its namespace, must not hand it on again (a
// server may take a second interrupt as "stop now"). The launcher's handler
// is traced to its end: it made no kill() meanwhile. The server holds its
// shutdown until the test has seen that, and then ends the launcher's wait.
TEST(FirstProcessAtATerminal, InterruptKeyReachesTheServerOnceAndTheLauncherEndsWith130)
{
    REQUIRE_ROOT("for a PID namespace");
    int typing = -1;
    int device = -1;
    ASSERT_EQ(::openpty(&typing, &device, nullptr, nullptr, nullptr), 0);
    FakeServer server;
    writeFile(server.root / "key", "k");
    server.behave("hold");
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
        const std::string log = server.root / "trace";
        Running tracer;
        ASSERT_TRUE(traceAttached(launcher[0], "kill,rt_sigreturn", log, tracer));
        ASSERT_EQ(::write(typing, "\x03", 1), 1);
        ASSERT_TRUE(eventually("the launcher's handler of the interrupt done",
                               [&] { return handlerDone(readWhole(log), "SIGINT"); }));
        EXPECT_EQ(server.awaitFile("received"), std::to_string(SIGINT));
        const std::string trace = readWhole(log);
        EXPECT_FALSE(trace.contains("kill(")) << trace;
        server.release();
        Outcome result = finish(container);
        finish(tracer);
        EXPECT_TRUE(exitedWith(result.status, 128 + SIGINT)) << result.status << result.err;
        EXPECT_EQ(result.out, successLine);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(server.bin + "/stopped"), std::to_string(SIGINT));
    }
    ::close(typing);
    ::close(device);
}

} // namespace
