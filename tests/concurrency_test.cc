// SPDX-License-Identifier: MIT
// Many launchers started at the same moment on one absent key path, on one
// machine or through two mounts of one directory as machines that share a
// network volume: every server gets the one whole key that is stored.

#include "fleet_round.h"
#include "key_helpers.h"

#include "proc_files.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How many rounds of starts at once hunt for a race between them. A
// sanitized launcher, or one under an emulator, runs the same code in every
// round, only many times slower: a tenth of the rounds shows the sanitizers
// and the other architecture all they can see there, and the build that
// ships hunts with them all.
constexpr int huntRounds(int rounds)
{
#if defined(TOLVEND_SANITIZED) || defined(TOLVEND_EMULATED)
    return rounds / 10;
#else
    return rounds;
#endif
}

TEST(SimultaneousFirstStarts, TwoOnOneMachineBothGetTheOneStoredKey)
{
    std::vector<FakeServer> servers(2);
    for (int round = 0; round < huntRounds(200) && !testing::Test::HasFailure(); ++round) {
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

// Many starts at once through one chain of symbolic links, and one by the
// file where it leads: each makes its key file where the links lead, and
// all hand on the one key that was named first.
TEST(SimultaneousFirstStarts, ThroughALinkAndByItsTargetAllGetTheOneStoredKey)
{
    std::vector<FakeServer> servers(3);
    for (int round = 0; round < huntRounds(100) && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        std::filesystem::create_directory(dir / "sub");
        makeLink("sub/mid", dir / "link");
        makeLink("target", dir / "sub/mid");
        startAllAtOnce({dir / "link", dir / "link", dir / "sub/target"}, servers, dir / "sub/target");
        EXPECT_EQ(filesUnder(dir.path), std::set<std::string>{"sub/target"});
    }
}

// A start of the launcher under strace, as `how` says, in front of `server`.
Running startTraced(const Strace& how, const std::string& path, const FakeServer& server)
{
    return start(traced(how, {"-output", path}), {.env = server.env(server.bin + ":" + ::getenv("PATH"))});
}

// The launcher that strace started as `tracing`; -1 while there is none.
pid_t tracedLauncher(const Running& tracing)
{
    std::vector<pid_t> children = childrenOf(tracing.pid, tracing.pid);
    return children.size() == 1 ? children[0] : -1;
}

// The launcher traced as `tracing` into `log`, once it has stopped itself
// where strace sent it SIGSTOP; -1 when it does not.
pid_t stoppedLauncher(const Running& tracing, const std::string& log)
{
    if (!eventually([&] { return readWhole(log).contains("--- stopped by SIGSTOP ---"); }))
        return -1;
    return tracedLauncher(tracing);
}

bool isStopped(pid_t pid)
{
    return stateOf(pid) == 'T' || stateOf(pid) == 't';
}

// Whether the process `pid` waits in the system call for a file lock.
bool waitsForALock(pid_t pid)
{
    return readWhole("/proc/" + std::to_string(pid) + "/syscall").starts_with(std::to_string(SYS_flock) + " ");
}

// The writes of a start in place: the first goes to the temporary file that
// the file system would not name, the second to the key file.
constexpr const char* keyWriteInPlace = "2";

// Starts a writer in place on `layout`, in front of `server`, as `writer`,
// that stops itself as it comes to write its key; once it goes on, that
// write fails with `error` (EINTR: it is made again). Yields the writer's
// launcher, -1 when it never came there.
pid_t startStoppedAtItsWrite(const Layout& layout, const std::string& error, const FakeServer& server,
                             Running& writer)
{
    Strace how{.injects = layout.injects, .log = layout.dir / "writer"};
    how.injects.push_back("write:error=" + error + ":signal=SIGSTOP:when=" + keyWriteInPlace);
    writer = startTraced(how, layout.path, server);
    return stoppedLauncher(writer, layout.dir / "writer");
}

// Where the file system offers no atomic way to name a whole file, the key
// is written in place under a lock. The writer here stops itself as it is
// about to write its key (strace sends it SIGSTOP and has the call
// interrupted, so that it is made again once the writer goes on), holding
// the lock, until the test lets it go on. A reader started meanwhile finds
// the new key file empty and waits for the lock, and then hands on the
// writer's whole key.
TEST(InPlace, ReaderWaitsForTheWriter)
{
    Layout layout(Way::inPlace);
    FakeServer first, second;
    Running writer;
    const pid_t writerLauncher = startStoppedAtItsWrite(layout, "EINTR", first, writer);
    ASSERT_GT(writerLauncher, 0) << "the writer never reached its write";
    Running reader = startTraced({.log = layout.dir / "reader"}, layout.path, second);
    pid_t readerLauncher = -1;
    ASSERT_TRUE(eventually("the reader's wait for the writer's lock", [&] {
        return (readerLauncher = tracedLauncher(reader)) > 0 && waitsForALock(readerLauncher);
    }));
    ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
    Outcome writerResult = finish(writer);
    Outcome readerResult = finish(reader);

    std::string stored = readFile(layout.keyFile);
    ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();
    EXPECT_TRUE(exitedWith(writerResult.status, 0)) << writerResult.err;
    EXPECT_TRUE(exitedWith(readerResult.status, 0)) << readerResult.err;
    EXPECT_EQ(keyHandedTo(first), stored);
    EXPECT_EQ(keyHandedTo(second), stored);
    EXPECT_TRUE(traceHas(readFile(layout.dir / "reader"), "LOCK_SH)", "= 0")) << readFile(layout.dir / "reader");
}

// A start that waits for another start's lock on a key file written in
// place ends at once on a stop signal, while the other start is held still:
// - a reader that waits for the writer;
// - a writer that waits for a reader that opened its new file in the instant
//   between its creation and its lock, and holds a shared lock on it. The
//   writer owns a half-made key file: it removes it before it ends, and the
//   reader, let go, makes a key of its own.
TEST(InPlace, WaitingStartEndsAtOnceOnAStopSignal)
{
    for (bool readerWaits : {true, false}) {
        SCOPED_TRACE(readerWaits ? "the reader waits" : "the writer waits");
        Layout layout(Way::inPlace);
        FakeServer first, second;
        const std::string writerLog = layout.dir / "writer", readerLog = layout.dir / "reader";
        Strace writing{.injects = layout.injects, .log = writerLog};
        writing.injects.push_back(readerWaits ? std::string("write:error=EINTR:signal=SIGSTOP:when=") + keyWriteInPlace
                                              : "flock:error=EINTR:signal=SIGSTOP:when=1");
        Running writer = startTraced(writing, layout.path, first);
        const pid_t writerLauncher = stoppedLauncher(writer, writerLog);
        ASSERT_GT(writerLauncher, 0) << "the writer never came to its " << (readerWaits ? "write" : "lock");
        ASSERT_EQ(readFile(layout.keyFile), "");

        Strace reading{.log = readerLog};
        if (!readerWaits) // stopped once it holds its shared lock
            reading.injects.push_back("flock:signal=SIGSTOP:when=1");
        Running reader = startTraced(reading, layout.path, second);
        pid_t readerLauncher = -1;
        Running* waiting = &reader;
        Running* held = &writer;
        if (readerWaits) {
            ASSERT_TRUE(eventually("the reader's wait for the writer's lock", [&] {
                return (readerLauncher = tracedLauncher(reader)) > 0 && waitsForALock(readerLauncher);
            }));
        } else {
            ASSERT_GT(readerLauncher = stoppedLauncher(reader, readerLog), 0) << "the reader never took its lock";
            ASSERT_TRUE(traceHas(readFile(readerLog), "LOCK_SH)", "= 0")) << readFile(readerLog);
            ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
            ASSERT_TRUE(eventually("the writer's wait for the reader's lock", [&] {
                return traceHas(readWhole(writerLog), "LOCK_EX|LOCK_NB)", "= -1 EAGAIN");
            }));
            std::swap(waiting, held);
        }
        const pid_t waitingLauncher = waiting == &reader ? readerLauncher : writerLauncher;
        const pid_t heldLauncher = waiting == &reader ? writerLauncher : readerLauncher;
        ASSERT_TRUE(sendSignal(waitingLauncher, SIGTERM));
        EXPECT_TRUE(eventually("the waiting start's end", [&] { return !isRunning(waitingLauncher); }));
        EXPECT_TRUE(isStopped(heldLauncher)) << "the other start was let go before";
        Outcome ended = finish(*waiting);
        EXPECT_TRUE(killedBy(ended.status, SIGTERM)) << ended.status << ended.err;
        if (!readerWaits) {
            EXPECT_FALSE(exists(layout.keyFile)) << "the writer left its half-made key file";
        }

        ASSERT_TRUE(sendSignal(heldLauncher, SIGCONT));
        Outcome other = finish(*held);
        EXPECT_TRUE(exitedWith(other.status, 0)) << other.err;
        std::string stored = readFile(layout.keyFile);
        EXPECT_TRUE(isGeneratedKey(stored)) << stored.size();
        EXPECT_EQ(keyHandedTo(readerWaits ? first : second), stored);
    }
}

// Where locks are refused ("no locks available"), a writer in place that
// cannot lock its new file removes it and fails. A reader that opened the
// file while it was empty and asks about it again once it is gone does not
// take it for an empty key: it looks for the key file again, finds none,
// and stores a key of its own. The writer is held as it comes to its lock,
// and the reader as it asks again, until the writer has failed.
TEST(InPlace, WithoutLocksAReaderOfARemovedFileStoresAKeyOfItsOwn)
{
    Layout layout(Way::inPlace);
    TempDir logs;
    FakeServer first, second;
    Strace writing{.injects = layout.injects, .log = logs / "writer"};
    writing.injects.push_back("flock:error=ENOLCK:signal=SIGSTOP:when=1");
    Running writer = startTraced(writing, layout.path, first);
    const pid_t writerLauncher = stoppedLauncher(writer, logs / "writer");
    ASSERT_GT(writerLauncher, 0) << "the writer never came to its lock";
    ASSERT_EQ(readFile(layout.keyFile), "");
    Strace reading{.injects = {"flock:error=ENOLCK:when=1", "statx:signal=SIGSTOP:when=1"}, .log = logs / "reader"};
    Running reader = startTraced(reading, layout.path, second);
    const pid_t readerLauncher = stoppedLauncher(reader, logs / "reader");
    ASSERT_GT(readerLauncher, 0) << "the reader never asked about the empty key file again";

    ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
    expectPanic(finish(writer), "open " + layout.path + ": no locks available");
    ASSERT_FALSE(exists(layout.keyFile)) << "the writer left its key file";
    ASSERT_TRUE(sendSignal(readerLauncher, SIGCONT));
    expectSuccess(finish(reader));
    EXPECT_EQ(describeKey(keyHandedTo(second), readWhole(layout.keyFile)), "the key stored");
    EXPECT_FALSE(first.recorded());
}

// A way of making the key file, and the call of a first start there that
// gives the key file its name (the link or the rename), or, in place, the
// call just before the key file's creating open.
struct NamingCall {
    const char* name;
    Way way;
    std::string call;
    std::string line;  // which call of it: text of its traced line, or "#N"
    std::string taken; // the call that then finds the key file's name taken
};

void PrintTo(const NamingCall& c, std::ostream* os)
{
    *os << c.name;
}

class HeldFirstStart : public testing::TestWithParam<NamingCall> {};

// Two first starts, one of them held as it comes to give its key file its
// name (strace stops it there and has the call interrupted, so that it is
// made again once the start goes on) while the other stores its key: the
// held start then finds the name taken, hands on the other start's key,
// which stays as it was, and leaves no file of its own behind.
TEST_P(HeldFirstStart, FindsTheNameTakenAndHandsOnTheOtherStartsKey)
{
    const NamingCall& c = GetParam();
    Layout layout(c.way);
    const int number = layout.callOf(c.call, c.line);
    ASSERT_GT(number, 0) << "no " << c.call << " call " << c.line;
    TempDir logs;
    Strace holding{.injects = layout.injects, .log = logs / "held",
                   .options = {"-e", "trace=openat,linkat,renameat2,unlinkat"}};
    holding.injects.push_back(c.call + ":error=EINTR:signal=SIGSTOP:when=" + std::to_string(number));
    FakeServer heldServer, otherServer;
    Running held = startTraced(holding, layout.path, heldServer);
    const pid_t heldLauncher = stoppedLauncher(held, logs / "held");
    ASSERT_GT(heldLauncher, 0) << "the held start never came to its " << c.call;
    expectSuccess(runTraced({.injects = layout.injects}, {"-output", layout.path}, {.env = otherServer.env()}));
    const std::string stored = readFile(layout.keyFile);
    ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();

    ASSERT_TRUE(sendSignal(heldLauncher, SIGCONT));
    expectSuccess(finish(held));
    EXPECT_TRUE(traceHas(readFile(logs / "held"), c.taken, "= -1 EEXIST")) << readFile(logs / "held");
    EXPECT_EQ(describeKey(keyHandedTo(heldServer), stored), "the key stored");
    EXPECT_EQ(describeKey(keyHandedTo(otherServer), stored), "the key stored");
    EXPECT_EQ(readFile(layout.keyFile), stored);
    EXPECT_EQ(filesUnder(layout.dir.path), std::set<std::string>{"key"});
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldFirstStart, testing::Values(
    NamingCall{"Anonymous", Way::anonymous, "linkat", "#1", "linkat("},
    NamingCall{"TemporaryName", Way::temporary, "linkat", ".incomplete-", "linkat("},
    NamingCall{"Renamed", Way::renamed, "renameat2", "#1", "renameat2("},
    // Held as it removes its temporary file, which could not be named: the
    // key file's creating open comes next (strace keeps one injection for
    // each system call, and the open's is the layout's refusal of
    // anonymous files).
    NamingCall{"InPlace", Way::inPlace, "unlinkat", "#1", "openat("}),
    [](const testing::TestParamInfo<NamingCall>& param) { return std::string(param.param.name); });

// What becomes of a writer under a temporary name that is held as it comes
// to remove that name, while another start meets its key file.
struct HeldWriter {
    const char* name;
    bool goesOn; // it goes on and removes its temporary name; or it is killed there, and the name stays
};

void PrintTo(const HeldWriter& c, std::ostream* os)
{
    *os << c.name;
}

class SecondName : public testing::TestWithParam<HeldWriter> {};

// A start that meets a key file whose writer has named it but not yet
// removed its temporary name, a second name of the same file, flushes the
// key file only once that name is gone: its flush would otherwise contend
// with the writer's removal, which on GlusterFS may never end (the flush
// locks the file on every brick, and a brick that loses the flushing
// client's connection meanwhile never lets the removal go on). The writer
// is held as it comes to remove its temporary name, after its flushes; the
// other start, its asks of the file system traced, is held at its second
// ask. Where the writer then goes on, that ask finds one name and the flush
// follows; where the writer is killed there, the second name stays, and the
// start asks a while longer, flushes all the same and hands the key on.
TEST_P(SecondName, KeyFileIsFlushedOnceItsWritersTemporaryNameIsGone)
{
    const HeldWriter& c = GetParam();
    Layout layout(Way::temporary);
    const int removal = layout.callOf("unlinkat", ".incomplete-");
    ASSERT_GT(removal, 0);
    TempDir logs;
    Strace writing{.injects = layout.injects, .log = logs / "writer",
                   .options = {"-e", "trace=openat,unlinkat"}}; // (strace fails only a call that it traces)
    writing.injects.push_back("unlinkat:error=EINTR:signal=SIGSTOP:when=" + std::to_string(removal));
    FakeServer writerServer, readerServer;
    Running writer = startTraced(writing, layout.path, writerServer);
    const pid_t writerLauncher = stoppedLauncher(writer, logs / "writer");
    ASSERT_GT(writerLauncher, 0) << "the writer never came to remove its temporary name:\n" << readFile(logs / "writer");
    const std::string stored = readFile(layout.keyFile);
    ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();
    ASSERT_EQ(filesUnder(layout.dir.path).size(), 2u) << "no second name beside the key file";

    Strace reading{.injects = {"statx:error=EINTR:signal=SIGSTOP:when=2"}, .log = logs / "reader",
                   .options = {"-v", "-y", "-e", "trace=statx,fsync,write"}};
    Running reader = startTraced(reading, layout.path, readerServer);
    const pid_t readerLauncher = stoppedLauncher(reader, logs / "reader");
    if (readerLauncher < 0) {
        ::kill(writerLauncher, SIGKILL);
        finish(writer);
        FAIL() << "the start never asked again about the key file's names:\n" << finish(reader).err
               << readFile(logs / "reader");
    }
    if (c.goesOn) {
        ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
        expectSuccess(finish(writer));
        EXPECT_EQ(filesUnder(layout.dir.path), std::set<std::string>{"key"});
    } else {
        ASSERT_TRUE(sendSignal(writerLauncher, SIGKILL));
        finish(writer);
        EXPECT_EQ(filesUnder(layout.dir.path).size(), 2u) << "the killed writer's temporary name went";
    }
    ASSERT_TRUE(sendSignal(readerLauncher, SIGCONT));
    expectSuccess(finish(reader));
    EXPECT_EQ(describeKey(keyHandedTo(readerServer), stored), "the key stored");

    // The reader's asks, the names each found, and its flushes of the key file.
    const std::vector<std::string> all = lines(readFile(logs / "reader"));
    const std::string file = "<" + layout.keyFile + ">";
    std::vector<std::string> found; // "1", "2": the names that each ask found
    int lastAsk = -1, flushed = -1, success = -1;
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        const std::string& line = all[i];
        if (line.starts_with("statx(") && line.contains(file) && line.contains("AT_STATX_FORCE_SYNC") &&
            line.contains(" = 0")) {
            const size_t at = line.find("stx_nlink=");
            found.push_back(at == std::string::npos ? "?" : line.substr(at + 10, line.find_first_of(",}", at) - at - 10));
            lastAsk = i;
        }
        if (line.starts_with("fsync(") && line.contains(file) && flushed < 0)
            flushed = i;
        if (line.starts_with("write(1") && line.contains("read vantorel key success!"))
            success = i;
    }
    ASSERT_FALSE(found.empty()) << readFile(logs / "reader");
    EXPECT_TRUE(flushed > lastAsk && flushed < success) << "the key file was not flushed after the last ask:\n"
                                                         << readFile(logs / "reader");
    if (c.goesOn) {
        EXPECT_EQ(found, (std::vector<std::string>{"2", "1"})) << readFile(logs / "reader");
    } else {
        EXPECT_GT(found.size(), 2u) << readFile(logs / "reader");
        EXPECT_TRUE(std::ranges::all_of(found, [](const std::string& n) { return n == "2"; }))
            << readFile(logs / "reader");
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, SecondName, testing::Values(
    HeldWriter{"WriterGoesOn", true},
    HeldWriter{"WriterKilledBeforeItsRemoval", false}),
    [](const testing::TestParamInfo<HeldWriter>& param) { return std::string(param.param.name); });

// Starts of one moment on different machines are each the first process of
// a container of their own, and where getrandom is refused (a filter that
// refuses the call) they share their process id: their temporary names must
// still differ. Two starts here, each under strace in a PID namespace of its
// own (the same process id in each), without getrandom and without
// anonymous files: the first holds its temporary file for a while before it
// names it; the second, started meanwhile, makes a file of its own and names
// it first; and both hand on that one key.
TEST(SimultaneousFirstStarts, TemporaryNamesDifferWithoutGetrandomAndWithOneProcessId)
{
    REQUIRE_ROOT("for PID namespaces");
    TempDir dir, logs;
    const std::string key = dir / "key";
    Strace how{.injects = {"getrandom:error=ENOSYS"}};
    const int anonymous = callNumber("openat", "O_TMPFILE", how);
    ASSERT_GT(anonymous, 0);
    how.injects.push_back("openat:error=EOPNOTSUPP:when=" + std::to_string(anonymous));
    Strace holding = how;
    holding.injects.push_back("linkat:delay_enter=4000000:when=1");
    holding.log = logs / "first";
    how.log = logs / "second";
    auto inOwnPidNamespace = [&](const Strace& tracing, const FakeServer& server) {
        std::vector<std::string> argv = traced(tracing, {"-output", key});
        argv.insert(argv.begin(), {"unshare", "--pid", "--fork"});
        return start(argv, {.env = server.env(server.bin + ":" + ::getenv("PATH"))});
    };
    FakeServer firstServer, secondServer;
    Running first = inOwnPidNamespace(holding, firstServer);
    ASSERT_TRUE(eventually("the first start's temporary file",
                           [&] { return filesUnder(dir.path).size() == 1 && !exists(key); }));
    Running second = inOwnPidNamespace(how, secondServer);
    Outcome secondResult = finish(second);
    Outcome firstResult = finish(first);

    const std::string stored = readFile(key);
    ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();
    EXPECT_TRUE(exitedWith(secondResult.status, 0)) << secondResult.err;
    EXPECT_TRUE(exitedWith(firstResult.status, 0)) << firstResult.err;
    EXPECT_EQ(keyHandedTo(firstServer), stored);
    EXPECT_EQ(keyHandedTo(secondServer), stored);
    EXPECT_EQ(filesUnder(dir.path), std::set<std::string>{"key"});
    EXPECT_TRUE(traceHas(readFile(logs / "first"), "linkat(", "EEXIST")) << readFile(logs / "first");
}

// A writer in place that cannot finish its key file removes it, but only
// while the name holds the very file it made: here the file was removed
// meanwhile and another start stored a key under the name, which stays.
TEST(InPlace, FailedWriterLeavesAnotherStartsKeyAlone)
{
    Layout layout(Way::inPlace);
    FakeServer first, second;
    Running writer;
    const pid_t writerLauncher = startStoppedAtItsWrite(layout, "ENOSPC", first, writer);
    ASSERT_GT(writerLauncher, 0) << "the writer never reached its write";
    ASSERT_EQ(::unlink(layout.keyFile.c_str()), 0);
    expectSuccess(run(launcher({"-output", layout.path}), {.env = second.env()}));
    const std::string stored = readFile(layout.keyFile);
    ASSERT_TRUE(isGeneratedKey(stored));

    ASSERT_TRUE(sendSignal(writerLauncher, SIGCONT));
    expectPanic(finish(writer), "write " + layout.path + ": no space left on device");
    EXPECT_FALSE(first.recorded());
    ASSERT_TRUE(exists(layout.keyFile)) << "the writer removed another start's key file";
    EXPECT_EQ(readFile(layout.keyFile), stored);
    expectLaterStartsAgree(layout);
}

// A key file that reads empty is asked about again, past what the kernel
// keeps of it (the client of a network file system may show a file that
// another machine has just written as empty for a moment): a start that
// read it empty, held still where it asks again while the key is written
// into the file, hands on that key; a file that stays empty gives, after
// the start has asked more than once, an empty key.
TEST(EmptyKeyFile, IsAskedAboutAgainBeforeItGivesAnEmptyKey)
{
    for (bool written : {true, false}) {
        SCOPED_TRACE(written ? "the key written meanwhile" : "the file left empty");
        TempDir dir;
        writeFile(dir / "key", "", 0600);
        FakeServer server;
        const std::string log = dir / "trace";
        Strace how{.log = log};
        if (written)
            how.injects.push_back("statx:signal=SIGSTOP:when=1");
        Running reading = startTraced(how, dir / "key", server);
        const std::string key = written ? std::string(64, 'K') : "";
        if (written) {
            const pid_t stopped = stoppedLauncher(reading, log);
            ASSERT_GT(stopped, 0) << "the start never asked about the key file again";
            writeFile(dir / "key", key, 0600);
            ASSERT_TRUE(sendSignal(stopped, SIGCONT));
        }
        Outcome result = finish(reading);
        expectSuccess(result);
        EXPECT_EQ(keyHandedTo(server), key);
        long asked = 0;
        for (const std::string& line : lines(readFile(log)))
            asked += line.starts_with("statx(") && line.contains("AT_STATX_FORCE_SYNC");
        EXPECT_GT(asked, written ? 0 : 1) << readFile(log);
    }
}

} // namespace
