// SPDX-License-Identifier: MIT
// Many launchers started at the same moment on one absent key path, on one
// machine or through two mounts of one directory as machines that share a
// network volume: every server gets the one whole key that is stored.

#include "key_helpers.h"

#include "proc_files.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

TEST(SimultaneousFirstStarts, TwoOnOneMachineBothGetTheOneStoredKey)
{
    std::vector<FakeServer> servers(2);
    for (int round = 0; round < 200 && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        startAllAtOnce({dir / "key", dir / "key"}, servers, dir / "key");
    }
}

struct FleetCase {
    const char* name;
    int rounds;
    // Whether each start's first write, the key's for the one that stores
    // it, takes a tenth of a second, as on a slow network volume.
    bool slowWrite;
};

void PrintTo(const FleetCase& c, std::ostream* os)
{
    *os << c.name;
}

class Fleet : public testing::TestWithParam<FleetCase> {};

// Ten starts at once, half through each of two FUSE mounts of one
// directory, which take no anonymous files, as ten replicas on two
// machines that share one key directory on a network volume.
TEST_P(Fleet, EveryServerGetsTheOneWholeKey)
{
    const FleetCase& c = GetParam();
    SharedVolume volume;
    REQUIRE_SHARED_VOLUME(volume);
    std::vector<FakeServer> servers(10);
    Through through;
    if (c.slowWrite)
        through = [](const std::vector<std::string>& args) {
            return traced({.injects = {"write:delay_enter=100000:when=1"}}, args);
        };
    // A new key name each round: a key, once stored, is never removed, and
    // the mounts may remember one that was for a moment.
    std::set<std::string> stored;
    for (int round = 0; round < c.rounds && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "key" + std::to_string(round);
        std::vector<std::string> paths;
        for (int i = 0; i < 10; ++i)
            paths.push_back((i % 2 == 0 ? volume.one : volume.two) + "/" + name);
        startAllAtOnce(paths, servers, volume.base + "/" + name, through);
        stored.insert(name);
        EXPECT_EQ(filesUnder(volume.base), stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, Fleet, testing::Values(
    FleetCase{"SharedVolume", 60, false},
    FleetCase{"SlowSharedVolume", 20, true}),
    [](const testing::TestParamInfo<FleetCase>& param) { return std::string(param.param.name); });

// Starts the launcher on `path` through strace, logging to `log` the calls
// on the key file, in front of `server`; `injects` as strace takes them.
Running startTraced(const std::string& path, const std::string& target, const std::string& log,
                    const std::vector<std::string>& injects, const FakeServer& server)
{
    return start(traced({.injects = injects, .paths = {path, target}, .log = log}, {"-output", path}),
                 {.env = server.env(server.bin + ":" + ::getenv("PATH"))});
}

// The launcher that strace started as `tracing`; -1 while there is none.
pid_t tracedLauncher(const Running& tracing)
{
    std::vector<pid_t> children = childrenOf(tracing.pid, tracing.pid);
    return children.size() == 1 ? children[0] : -1;
}

// Whether the process `pid` is stopped, as a signal stops it (or strace
// holds it for a moment).
bool isStopped(pid_t pid)
{
    std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && (stat.compare(close + 2, 1, "T") == 0 || stat.compare(close + 2, 1, "t") == 0);
}

// Whether the process `pid` waits in the system call for a file lock.
bool waitsForALock(pid_t pid)
{
    return readWhole("/proc/" + std::to_string(pid) + "/syscall").starts_with(std::to_string(SYS_flock) + " ");
}

// The launcher traced as `tracing` into `log`, once it has stopped itself
// where strace sent it SIGSTOP; -1 when it does not.
pid_t stoppedLauncher(const Running& tracing, const std::string& log)
{
    if (!eventually([&] { return readWhole(log).contains("--- stopped by SIGSTOP ---"); }))
        return -1;
    return tracedLauncher(tracing);
}

// Whether a line of `trace` holds both `call` and `result`.
bool traceHas(const std::string& trace, const std::string& call, const std::string& result)
{
    for (const std::string& line : lines(trace))
        if (line.contains(call) && line.contains(result))
            return true;
    return false;
}

// Through a link the key is written in place. The writer here stops itself
// as it is about to write its key (strace sends it SIGSTOP and has the call
// interrupted, so that it is made again once the writer goes on), holding the key file's lock, until the
// test lets it go on; each other start is let go only once it has come to
// the state it is to be tested in:
// - a reader finds the new key file empty, and waits for the writer's lock;
// - another writer, that found no key file and stopped itself before its
//   creating open, finds the file locked, and waits too.
// Both then hand on the writer's whole key.
TEST(SimultaneousFirstStarts, ThroughOneLinkEveryStartWaitsForTheWriter)
{
    for (bool reader : {true, false}) {
        SCOPED_TRACE(reader ? "reader" : "writer");
        FakeServer first, second;
        TempDir dir;
        const std::string link = dir / "link";
        const std::string target = dir / "target";
        makeLink("target", link);
        Running late;
        pid_t lateLauncher = -1;
        if (!reader) {
            late = startTraced(link, target, dir / "late", {"openat:error=EINTR:signal=SIGSTOP:when=1"}, second);
            ASSERT_GT(lateLauncher = stoppedLauncher(late, dir / "late"), 0) << "the second start never reached its open";
        }
        Running writer = startTraced(link, target, dir / "writer", {"write:error=EINTR:signal=SIGSTOP:when=1"}, first);
        const pid_t writerLauncher = stoppedLauncher(writer, dir / "writer");
        ASSERT_GT(writerLauncher, 0) << "the writer never reached its write";
        if (reader) {
            late = startTraced(link, target, dir / "late", {}, second);
            ASSERT_TRUE(eventually("the reader's wait for the writer's lock", [&] {
                return (lateLauncher = tracedLauncher(late)) > 0 && waitsForALock(lateLauncher);
            }));
        } else {
            ASSERT_TRUE(sendSignal(lateLauncher, SIGCONT));
            ASSERT_TRUE(eventually("the second writer's wait for the lock", [&] { return waitsForALock(lateLauncher); }));
        }
        ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
        Outcome writerResult = finish(writer);
        Outcome lateResult = finish(late);

        std::string stored = readFile(target);
        ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();
        EXPECT_TRUE(exitedWith(writerResult.status, 0)) << writerResult.err;
        EXPECT_TRUE(exitedWith(lateResult.status, 0)) << lateResult.err;
        EXPECT_EQ(keyHandedTo(first), stored);
        EXPECT_EQ(keyHandedTo(second), stored);
        std::string trace = readFile(dir / "late");
        EXPECT_TRUE(reader ? traceHas(trace, "LOCK_SH)", "= 0") : traceHas(trace, "LOCK_EX|LOCK_NB)", "EAGAIN"))
            << trace;
    }
}

// A start that waits for another start's lock is ended at once by a stop
// signal, while the other start is still writing.
TEST(SimultaneousFirstStarts, StopSignalEndsAWaitingStartAtOnce)
{
    FakeServer first, second;
    TempDir dir;
    const std::string link = dir / "link";
    const std::string target = dir / "target";
    makeLink("target", link);
    Running writer = startTraced(link, target, dir / "writer", {"write:error=EINTR:signal=SIGSTOP:when=1"}, first);
    const pid_t writerLauncher = stoppedLauncher(writer, dir / "writer");
    ASSERT_GT(writerLauncher, 0) << "the writer never reached its write";
    Running waiting = start(launcher({"-output", link}), {.env = second.env()});
    ASSERT_TRUE(eventually("the second start's wait for the lock", [&] { return waitsForALock(waiting.pid); }));
    ASSERT_TRUE(sendSignal(waiting.pid, SIGTERM));
    EXPECT_TRUE(eventually("the waiting start's end", [&] { return hasEnded(waiting); }));
    Outcome result = finish(waiting);
    EXPECT_TRUE(killedBy(result.status, SIGTERM)) << result.status << result.err;
    EXPECT_FALSE(second.recorded());
    EXPECT_TRUE(isStopped(writerLauncher)) << "the writer was let go before";
    ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
    Outcome writerResult = finish(writer);
    EXPECT_TRUE(exitedWith(writerResult.status, 0)) << writerResult.err;
    EXPECT_TRUE(isGeneratedKey(readFile(target)));
}

} // namespace
