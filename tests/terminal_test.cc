// SPDX-License-Identifier: MIT
// The launcher as the first process of a PID namespace at a terminal, as in
// a container run interactively: what a key typed there does to the server.

#include "support.h"

#include "proc_files.h"

#include <csignal>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace {

// Where the server runs: in the launcher's process group, or in a session
// of its own that it moved into.
struct ServerPlace {
    const char* name;
    std::string behaviour;
    bool ownSession;
};

void PrintTo(const ServerPlace& c, std::ostream* os)
{
    *os << c.name;
}

class FirstProcessAtATerminal : public testing::TestWithParam<ServerPlace> {
protected:
    int typing = -1;
    int device = -1;

    void SetUp() override
    {
        REQUIRE_ROOT("for a PID namespace");
        ASSERT_EQ(::openpty(&typing, &device, nullptr, nullptr, nullptr), 0);
    }

    void TearDown() override
    {
        ::close(typing);
        ::close(device);
    }
};

// The terminal sends an interrupt typed there to its whole foreground
// process group: a server in the launcher's group has it already, and the
// launcher, process 1 of its namespace, must not hand it on again (a server
// may take a second interrupt as "stop now"); a server that moved into a
// session of its own has not, and the launcher hands it on. The server
// holds its shutdown until the launcher's handler is done and the interrupt
// has reached the server, and then ends the launcher's wait, having
// received it once. The launcher is traced to its end: the kill() it made,
// or none.
TEST_P(FirstProcessAtATerminal, InterruptKeyReachesTheServerOnceAndTheLauncherEndsWith130)
{
    const ServerPlace& c = GetParam();
    FakeServer server;
    writeFile(server.root / "key", "k");
    server.behave(c.behaviour + "hold");
    // A sanitizer's leak check cannot run in a traced process. The first
    // value of a variable is the one that counts.
    std::vector<std::string> env = server.env();
    env.insert(env.begin(), "ASAN_OPTIONS=detect_leaks=0");
    Running container = start({"unshare", "--pid", "--fork", TOLVEND_LAUNCHER, "-output", server.root / "key"},
                              {.env = env, .terminal = device});
    const Record record = server.record();
    EXPECT_EQ(record.one("sid") == record.one("pid"), c.ownSession) << "the server's session: " << record.one("sid");
    std::vector<pid_t> launcher = childrenOf(container.pid, container.pid);
    ASSERT_EQ(launcher.size(), 1u);
    const std::string log = server.root / "trace";
    Running tracer;
    ASSERT_TRUE(traceAttached(launcher[0], "kill,rt_sigreturn", log, tracer));
    ASSERT_EQ(::write(typing, "\x03", 1), 1);
    ASSERT_TRUE(eventually("the launcher's handler of the interrupt done",
                           [&] { return handlerDone(readWhole(log), "SIGINT"); }));
    const std::string interrupt = std::to_string(SIGINT);
    EXPECT_TRUE(eventually("the interrupt at the server",
                           [&] { return readWhole(server.bin + "/received") == interrupt; }));
    server.release();
    Outcome result = finish(container);
    finish(tracer);
    const std::string trace = readWhole(log);
    EXPECT_EQ(trace.contains("kill("), c.ownSession) << trace;
    EXPECT_EQ(trace.contains("kill(" + record.one("pid") + ", SIGINT)"), c.ownSession) << trace;
    EXPECT_TRUE(exitedWith(result.status, 128 + SIGINT)) << result.status << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readWhole(server.bin + "/stopped"), interrupt);
}

INSTANTIATE_TEST_SUITE_P(Servers, FirstProcessAtATerminal, testing::Values(
    ServerPlace{"InTheLaunchersGroup", "", false},
    ServerPlace{"InASessionOfItsOwn", "setsid\n", true}),
    [](const testing::TestParamInfo<ServerPlace>& param) { return std::string(param.param.name); });

} // namespace
