// SPDX-License-Identifier: MIT
// How a first start makes the new key file on each kind of file system and
// through links, and what every failure on the way leaves behind: nothing,
// or the whole key that later starts hand on. Faults are real: FUSE mounts
// without anonymous files, resource limits, and system call errors and
// signals injected by strace.

#include "key_helpers.h"

#include "proc_files.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// Runs `argv` as `options` say, with its standard output and error through
// pipes: a file size limit would stop their writes to a file.
Outcome runThroughPipes(const std::vector<std::string>& argv, RunOptions options = {})
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    options.stdoutFd = out[1];
    options.stderrFd = err[1];
    Outcome result = run(argv, options);
    ::close(out[1]);
    ::close(err[1]);
    result.out = readToEnd(out[0]);
    result.err = readToEnd(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

struct MadeCase {
    const char* name;
    Way way;
    std::vector<std::string> options; // strace's, beyond the layout's
    std::string call;                 // in the trace of the first start
};

void PrintTo(const MadeCase& c, std::ostream* os)
{
    *os << c.name;
}

// A way, and the file system of the key directory: "" for /tmp as it is,
// else one of its own (tmpfs; ext4, XFS, Btrfs on loop devices).
class MadeAs : public testing::TestWithParam<std::tuple<MadeCase, std::string>> {};

std::string madeAsName(const testing::TestParamInfo<MadeAs::ParamType>& info)
{
    const auto& [c, type] = info.param;
    const std::map<std::string, std::string> on{
        {"", ""}, {"tmpfs", "OnTmpfs"}, {"ext4", "OnExt4"}, {"xfs", "OnXfs"}, {"btrfs", "OnBtrfs"}};
    return c.name + on.at(type);
}

// Each way makes a whole, owner-only key file that later starts hand on,
// and leaves no other file behind, on each file system.
TEST_P(MadeAs, WholeOwnerOnlyKeyAndNothingElse)
{
    const auto& [c, type] = GetParam();
    std::optional<ScratchFileSystem> fs;
    if (!type.empty()) {
        fs.emplace(type);
        REQUIRE_FILE_SYSTEM(*fs);
    }
    Layout layout(c.way, fs ? fs->mount : "/tmp");
    const std::set<std::string> before = filesUnder(layout.dir.path);
    Strace how{.injects = layout.injects, .log = layout.dir / "trace", .options = c.options};
    how.options.insert(how.options.end(), {"-e", "trace=openat,linkat,renameat2,flock"});
    FakeServer server;
    expectSuccess(runTraced(how, {"-output", layout.path}, {.env = server.env()}));
    EXPECT_TRUE(readFile(layout.dir / "trace").contains(c.call)) << readFile(layout.dir / "trace");
    ::unlink((layout.dir / "trace").c_str());
    std::set<std::string> expected = before;
    expected.insert(std::filesystem::relative(layout.keyFile, layout.dir.path));
    EXPECT_EQ(filesUnder(layout.dir.path), expected);
    EXPECT_EQ(modeOf(layout.keyFile), 0600u);
    EXPECT_EQ(keyHandedTo(server), readFile(layout.keyFile));
    expectLaterStartsAgree(layout);
}

INSTANTIATE_TEST_SUITE_P(Ways, MadeAs, testing::Combine(testing::Values(
    MadeCase{"AnonymousLinkedByDescriptor", Way::anonymous, {}, "AT_EMPTY_PATH)"},
    // The kernel refuses the link by descriptor to an unprivileged process
    // before Linux 6.10; /proc then names the file.
    MadeCase{"AnonymousLinkedThroughProc", Way::anonymous, {"-e", "inject=linkat:error=ENOENT:when=1"},
             "linkat(AT_FDCWD, \"/proc/self/fd/"},
    MadeCase{"TemporaryName", Way::temporary, {}, ".incomplete-"},
    MadeCase{"TemporaryNameRenamed", Way::renamed, {"-e", "trace=renameat2"}, "RENAME_NOREPLACE) = 0"},
    MadeCase{"InPlaceUnderALock", Way::inPlace, {}, "LOCK_EX|LOCK_NB)"},
    MadeCase{"ThroughAChainOfLinks", Way::throughLink, {}, "AT_EMPTY_PATH)"}),
    testing::Values(std::string(), "tmpfs", "ext4", "xfs", "btrfs")),
    madeAsName);

// Btrfs may let one process's fsync of a file return while another
// process's fsync of it is still on its way, before the disk has either
// (seen on Linux 6.1 with starts at once): there a start that hands on a key
// it stored or met a moment ago has the whole file system committed
// (syncfs) after its flushes and before its success line; elsewhere its
// flushes stay the file's and the directory's.
TEST(FileSystemCommit, OnlyOnBtrfsAfterTheFlushesOfAKeyJustStoredOrMet)
{
    for (const char* type : {"ext4", "btrfs"}) {
        SCOPED_TRACE(type);
        ScratchFileSystem fs(type);
        REQUIRE_FILE_SYSTEM(fs);
        const std::string key = fs.mount + "/key";
        TempDir logs;
        FakeServer server;
        for (const char* start : {"first", "later"}) {
            SCOPED_TRACE(start);
            const std::string log = logs / start;
            expectSuccess(runTraced({.log = log, .options = {"-e", "trace=fsync,syncfs,write"}}, {"-output", key},
                                    {.env = server.env()}));
            std::vector<std::string> calls;
            for (const std::string& line : lines(readFile(log)))
                if (line.starts_with("fsync(") || line.starts_with("syncfs(") ||
                    (line.starts_with("write(1,") && line.contains("success")))
                    calls.push_back(line.substr(0, line.find('(')));
            std::vector<std::string> expected{"fsync", "fsync"};
            if (std::string(start) == "first")
                expected.push_back("fsync"); // the file before its name, then after it, then the directory
            if (std::string(type) == "btrfs")
                expected.push_back("syncfs");
            expected.push_back("write");
            EXPECT_EQ(calls, expected) << readFile(log);
        }
        EXPECT_EQ(keyHandedTo(server), readFile(key));
    }
}

// Where no anonymous file can be used, the temporary name is made of the
// key file's name, cut short for the longest names that a directory takes
// (255 bytes), so that it stays within that limit too.
TEST(TemporaryName, LongestKeyFileNamesAreStoredToo)
{
    for (size_t length : {227, 255}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        Layout layout(Way::temporary);
        const std::string name(length, 'k');
        const std::string path = layout.dir / name;
        TempDir logs;
        Strace how{.injects = layout.injects, .log = logs / "trace", .options = {"-s", "300", "-e", "trace=openat"}};
        FakeServer server;
        expectSuccess(runTraced(how, {"-output", path}, {.env = server.env()}));
        EXPECT_TRUE(readFile(logs / "trace").contains(".incomplete-")) << readFile(logs / "trace");
        EXPECT_EQ(filesUnder(layout.dir.path), std::set<std::string>{name});
        const std::string stored = readFile(path);
        EXPECT_TRUE(isGeneratedKey(stored)) << stored.size();
        EXPECT_EQ(keyHandedTo(server), stored);
    }
}

// On a real volume without anonymous files, two FUSE mounts of one
// directory, the key gets a temporary name first.
TEST(SharedVolumeStart, KeyIsNamedOnlyWhenWholeAndBothMountsSeeIt)
{
    SharedVolume volume;
    REQUIRE_SHARED_VOLUME(volume);
    TempDir logs;
    FakeServer server;
    expectSuccess(runTraced({.log = logs / "trace", .options = {"-e", "trace=openat,linkat"}},
                            {"-output", volume.one + "/key"}, {.env = server.env()}));
    std::string trace = readFile(logs / "trace");
    EXPECT_TRUE(trace.contains("O_TMPFILE, 0600) = -1 EOPNOTSUPP")) << trace;
    EXPECT_TRUE(trace.contains(".incomplete-")) << trace;
    EXPECT_EQ(filesUnder(volume.base), std::set<std::string>{"key"});
    std::string stored = readFile(volume.base + "/key");
    EXPECT_TRUE(isGeneratedKey(stored));
    expectSuccess(run(launcher({"-output", volume.two + "/key"}), {.env = server.env()}));
    EXPECT_EQ(keyHandedTo(server), stored);
}

// Whether every thread of `pid` is traced.
bool everyThreadTraced(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::string status = readFile(task.path() / "status");
        size_t at = status.find("TracerPid:\t");
        if (at == std::string::npos || status.compare(at + 11, 2, "0\n") == 0)
            return false;
    }
    return true;
}

// The bindfs daemon that serves `mount` of `volume`, found by its command
// line: the test adopts it only where it may be a subreaper, which
// qemu-user refuses. -1 when there is none.
pid_t daemonServing(const SharedVolume& volume, const std::string& mount)
{
    const std::string wanted = std::string("bindfs") + '\0' + volume.base + '\0' + mount + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            readWhole(entry.path() / "cmdline") == wanted)
            return std::stoi(name);
    }
    return -1;
}

// On a FUSE mount, the key file's new name is on the disk beneath only once
// a flush that covers it has reached the file system beneath after the
// link: the FUSE daemon, traced, shows what it was asked to do there. A
// directory flush that the daemon does not implement, the kernel answers
// itself, and from then on without asking it.
TEST(SharedVolumeStart, AFlushReachesTheDiskBeneathAfterTheLink)
{
    SharedVolume volume;
    REQUIRE_SHARED_VOLUME(volume);
    const pid_t daemon = daemonServing(volume, volume.one);
    ASSERT_GT(daemon, 0) << "no bindfs process serves " << volume.one;
    TempDir logs;
    Running tracer = start({"strace", "-qq", "-f", "-o", logs / "daemon", "-e",
                            "trace=link,linkat,rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync,syncfs,sync",
                            "-p", std::to_string(daemon)});
    ASSERT_TRUE(eventually("strace attached to every thread of bindfs", [&] { return everyThreadTraced(daemon); }));
    FakeServer server;
    expectSuccess(run(launcher({"-output", volume.one + "/key"}), {.env = server.env()}));
    ASSERT_TRUE(sendSignal(tracer.pid, SIGINT)); // strace detaches and ends
    finish(tracer);
    const std::string trace = readFile(logs / "daemon");
    // The key file's name beneath: by a link or a rename onto "key". A call
    // that another thread of the daemon interrupts in the trace ends on a
    // line of its own ("<... fsync resumed>) = 0").
    const std::vector<std::string> calls = lines(trace);
    auto named = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
        return (line.contains(" link") || line.contains(" rename")) && line.contains("\"key\"");
    });
    ASSERT_NE(named, calls.end()) << trace;
    bool flushed = std::any_of(named + 1, calls.end(), [](const std::string& line) {
        for (const char* flush : {"fsync", "fdatasync", "syncfs", "sync"})
            if ((line.contains(std::string(" ") + flush + "(") || line.contains(std::string("<... ") + flush + " ")) &&
                line.ends_with("= 0"))
                return true;
        return false;
    });
    EXPECT_TRUE(flushed) << "no flush after the link reached the file system beneath:\n" << trace;
    EXPECT_TRUE(isGeneratedKey(readFile(volume.base + "/key")));
}

struct StoreFault {
    Way way;
    std::string call;   // the system call that fails
    std::string line;   // which call of it: text of its traced line, or "#N"
    std::string fault;  // what strace makes of it
    std::string report; // "@path" and "@dir" stand for the key path and its directory
    bool kept;          // true: the whole key stays; false: nothing does
};

void PrintTo(const StoreFault& c, std::ostream* os)
{
    *os << nameOf(c.way) << " " << c.call << " " << c.line << " " << c.fault;
}

class FailedStore : public testing::TestWithParam<StoreFault> {};

// A store that fails before the key file holds the whole key leaves no file
// behind, not even under a temporary name, and the next start makes a whole
// new key. One that fails once the key file has its name and holds the
// whole key leaves it, since another start may already have handed it on:
// the next starts hand on that very key.
TEST_P(FailedStore, LeavesNothingOrTheWholeKey)
{
    const StoreFault& c = GetParam();
    Layout layout(c.way);
    const std::set<std::string> before = filesUnder(layout.dir.path);
    int number = layout.callOf(c.call, c.line);
    ASSERT_GT(number, 0) << "no " << c.call << " call " << c.line;
    Strace how{.injects = layout.injects};
    how.injects.push_back(c.call + ":" + c.fault + ":when=" + std::to_string(number));

    const std::string report = withPath(withPath(c.report, "@path", layout.path), "@dir", layout.dir.path);
    expectPanic(runTraced(how, {"-output", layout.path}), report);

    if (c.kept) {
        std::set<std::string> expected = before;
        expected.insert(std::filesystem::relative(layout.keyFile, layout.dir.path));
        EXPECT_EQ(filesUnder(layout.dir.path), expected);
        expectLaterStartsAgree(layout);
    } else {
        EXPECT_EQ(filesUnder(layout.dir.path), before);
        expectSuccess(run(launcher({"-output", layout.path})));
        expectLaterStartsAgree(layout);
    }
}

// The rows name the call to fail by a text of its line in a trace whose
// descriptors show their paths (strace -y): "/key>" is the key file open
// under its name, "/#" an anonymous file, "#N" the N-th call of its kind.
// Each way flushes the key's file, then the file again once it has its name,
// then the directory; in place, a temporary file that could not be named
// was flushed before.
INSTANTIATE_TEST_SUITE_P(Faults, FailedStore, testing::Values(
    StoreFault{Way::anonymous, "write", ", 64)", "error=ENOSPC", "write @path: no space left on device", false},
    StoreFault{Way::anonymous, "fsync", "#1", "error=EIO", "sync @path: input/output error", false},
    StoreFault{Way::anonymous, "linkat", "#1", "error=EIO", "open @path: input/output error", false},
    StoreFault{Way::anonymous, "fsync", "#2", "error=EIO", "sync @path: input/output error", true},
    StoreFault{Way::anonymous, "fsync", "#3", "error=EIO", "sync @dir: input/output error", true},
    StoreFault{Way::anonymous, "close", "/#", "error=EIO", "close @path: input/output error", true},

    StoreFault{Way::temporary, "write", ", 64)", "error=ENOSPC", "write @path: no space left on device", false},
    StoreFault{Way::temporary, "newfstatat", ".incomplete-", "error=EIO", "stat @path: input/output error", false},
    StoreFault{Way::temporary, "fsync", "#1", "error=EIO", "sync @path: input/output error", false},
    StoreFault{Way::temporary, "linkat", "#1", "error=EIO", "open @path: input/output error", false},
    StoreFault{Way::temporary, "fsync", "#2", "error=EIO", "sync @path: input/output error", true},
    StoreFault{Way::temporary, "fsync", "#3", "error=EIO", "sync @dir: input/output error", true},
    StoreFault{Way::temporary, "close", ".incomplete-", "error=EIO", "close @path: input/output error", true},

    StoreFault{Way::renamed, "write", ", 64)", "error=ENOSPC", "write @path: no space left on device", false},
    StoreFault{Way::renamed, "renameat2", "#1", "error=EIO", "open @path: input/output error", false},
    StoreFault{Way::renamed, "fsync", "#2", "error=EIO", "sync @path: input/output error", true},
    StoreFault{Way::renamed, "fsync", "#3", "error=EIO", "sync @dir: input/output error", true},
    StoreFault{Way::renamed, "close", "/key>", "error=EIO", "close @path: input/output error", true},

    StoreFault{Way::inPlace, "write", "/key>", "error=ENOSPC", "write @path: no space left on device", false},
    StoreFault{Way::inPlace, "newfstatat", "/key>, \"\"", "error=EIO", "stat @path: input/output error", false},
    StoreFault{Way::inPlace, "flock", "#1", "error=ENOLCK", "open @path: no locks available", false},
    StoreFault{Way::inPlace, "fsync", "/key>", "error=EIO", "sync @path: input/output error", false},
    StoreFault{Way::inPlace, "fsync", "#3", "error=EIO", "sync @path: input/output error", true},
    StoreFault{Way::inPlace, "fsync", "#4", "error=EIO", "sync @dir: input/output error", true},
    StoreFault{Way::inPlace, "close", "/key>", "error=EIO", "close @path: input/output error", true},

    StoreFault{Way::throughLink, "write", ", 64)", "error=ENOSPC", "write @path: no space left on device", false},
    StoreFault{Way::throughLink, "fsync", "#1", "error=EIO", "sync @path: input/output error", false},
    StoreFault{Way::throughLink, "linkat", "#1", "error=EIO", "open @path: input/output error", false},
    StoreFault{Way::throughLink, "fsync", "#2", "error=EIO", "sync @path: input/output error", true},
    StoreFault{Way::throughLink, "fsync", "#3", "error=EIO", "sync @dir/sub: input/output error", true},
    StoreFault{Way::throughLink, "close", "/#", "error=EIO", "close @path: input/output error", true}));

// The write fails first and the close after it: the write is reported.
TEST(FailedStoreReport, WriteFailureIsReportedOverCloseFailure)
{
    TempDir dir;
    std::string key = dir / "key";
    int close = callNumber("close", "/#", {});
    expectPanic(runTraced({.injects = {"write:error=EFBIG:when=1", "close:error=EIO:when=" + std::to_string(close)}},
                          {"-output", key}),
                "write " + key + ": file too large");
    EXPECT_FALSE(exists(key));
}

// Through a link, with so few descriptors left that nothing can be opened
// once the key file is, and a file size limit that stops its write: what
// the removal needs is opened before the file is created, so the file goes
// again, or nothing is created at all.
TEST(FailedStoreReport, FewDescriptorsLeftStillLeaveNoPartialKey)
{
    const std::pair<int, std::string> cases[] = {
        {4, "open @: too many open files"},
        {5, "write @: file too large"},
    };
    for (const auto& [files, text] : cases) {
        SCOPED_TRACE(files);
        Layout layout(Way::throughLink);
        const std::string report = withPath(text, "@", layout.path);
        // Only the standard streams are open when the launcher starts.
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n " + std::to_string(files) +
                                          " && ulimit -f 0 && exec \"$@\"",
                                      "sh"};
        for (auto& arg : launcher({"-output", layout.path}))
            argv.push_back(arg);
        expectPanic(runThroughPipes(argv), report);
        EXPECT_FALSE(exists(layout.keyFile));
        expectSuccess(run(launcher({"-output", layout.path})));
        expectLaterStartsAgree(layout);
    }
}

// A write that the file system takes only in part never leaves a cut key:
// under a file size limit of 10 bytes the key's first write stops there and
// the next one fails; the start fails, its file goes, and the next start
// makes a whole key. In an anonymous file and under a temporary name.
TEST(FailedStoreReport, ShortWriteLeavesNoCutKey)
{
    for (Way way : {Way::anonymous, Way::temporary}) {
        SCOPED_TRACE(nameOf(way));
        Layout layout(way);
        const std::set<std::string> before = filesUnder(layout.dir.path);
        std::vector<std::string> argv = traced({.injects = layout.injects}, {"-output", layout.path});
        argv.insert(argv.begin(), {"prlimit", "--fsize=10", "--"});
        // No server: one would find its own writes cut short.
        expectPanic(runThroughPipes(argv, {.env = sharedServer().env(std::nullopt)}),
                    "write " + layout.path + ": file too large");
        EXPECT_EQ(filesUnder(layout.dir.path), before);
        expectSuccess(run(launcher({"-output", layout.path})));
        expectLaterStartsAgree(layout);
    }
}

// A signal that would end the launcher, delivered while it writes its key
// file, waits until the file is whole under its name and any temporary name
// is gone. With standard error closed at start (the first row), the key
// file does not take its place to receive the report of a quit signal.
TEST(SignalDuringAStore, WaitsForTheWholeKey)
{
    struct Case {
        Way way;
        int signal;
        int status; // 0: ended by the signal itself
        bool closedErrors;
    };
    std::vector<Case> cases{{Way::anonymous, SIGQUIT, 2, true}};
    for (Way way : {Way::anonymous, Way::temporary, Way::renamed, Way::inPlace, Way::throughLink})
        for (auto [signal, status] : {std::pair{SIGHUP, 0}, {SIGINT, 0}, {SIGTERM, 0}, {SIGQUIT, 2}})
            cases.push_back({way, signal, status, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.way)) + " " + sigabbrev_np(c.signal) +
                     (c.closedErrors ? ", standard error closed" : ""));
        Layout layout(c.way);
        const std::set<std::string> before = filesUnder(layout.dir.path);
        // Delivered as the key is written to the file that becomes the key
        // file (in place, after a temporary file that could not be named).
        Strace how{.injects = layout.injects};
        how.injects.push_back("write:signal=" + std::to_string(c.signal) +
                              ":when=" + (c.way == Way::inPlace ? "2" : "1"));
        std::vector<std::string> argv = traced(how, {"-output", layout.path});
        if (c.closedErrors)
            argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>&-", "sh"});
        Outcome result = run(argv);
        if (c.status == 0) {
            EXPECT_TRUE(killedBy(result.status, c.signal)) << result.status;
        } else {
            EXPECT_TRUE(exitedWith(result.status, c.status)) << result.status;
        }
        EXPECT_EQ(result.out, "");
        std::string stored = readFile(layout.keyFile);
        EXPECT_TRUE(isGeneratedKey(stored)) << stored;
        std::set<std::string> expected = before;
        expected.insert(std::filesystem::relative(layout.keyFile, layout.dir.path));
        EXPECT_EQ(filesUnder(layout.dir.path), expected);
    }
}

// The temporary files in `dir` (of any key file).
std::vector<std::string> temporariesIn(const std::string& dir)
{
    std::vector<std::string> found;
    for (const std::string& name : filesUnder(dir))
        if (name.contains(".incomplete-"))
            found.push_back(name);
    return found;
}

// Sets the time of the last change of `path` `minutes` back.
void age(const std::string& path, int minutes)
{
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec - minutes * 60, status.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The `occurrence`-th call of `call` whose traced line holds `text` fails
// with `error`.
struct Fault {
    std::string call;
    std::string text;
    std::string error;
    int occurrence = 1;
};

struct LeftoverCase {
    const char* name;
    std::vector<Fault> faults;
    int status;                                    // of the start that leaves the file
    std::string report;                            // its standard error up to the file's path
    std::string after;                             // and after it
};

void PrintTo(const LeftoverCase& c, std::ostream* os)
{
    *os << c.name;
}

class Leftover : public testing::TestWithParam<LeftoverCase> {};

// A temporary file that a start cannot remove is named on its standard
// error, whether the start fails or goes on to run the server. It stays
// while a start may still need it; once it is older than any start takes,
// the next start removes it and says so.
TEST_P(Leftover, IsNamedByItsStartAndRemovedOnceNoStartNeedsIt)
{
    const LeftoverCase& c = GetParam();
    Layout layout(Way::temporary);
    Strace how{.injects = layout.injects};
    // Each fault's call is found in a dry run with the faults before it.
    for (const Fault& fault : c.faults)
        how.injects.push_back(fault.call + ":error=" + fault.error + ":when=" +
                              std::to_string(callNumber(fault.call, fault.text, {.injects = how.injects}, "",
                                                        fault.occurrence)));
    FakeServer server;
    Outcome first = runTraced(how, {"-output", layout.path}, {.env = server.env()});
    std::vector<std::string> left = temporariesIn(layout.dir.path);
    ASSERT_EQ(left.size(), 1u) << first.err;
    const std::string leftover = layout.dir / left[0];
    const std::string report = withPath(c.report, "@path", layout.path);
    EXPECT_TRUE(exitedWith(first.status, c.status)) << first.status << first.err;
    EXPECT_TRUE(first.err.starts_with(report + leftover + c.after)) << first.err;
    EXPECT_EQ(first.out, c.status == 0 ? successLine : "");
    EXPECT_EQ(server.recorded(), c.status == 0);

    // Young, it stays, and the next start says nothing of it.
    FakeServer later;
    expectSuccess(run(launcher({"-output", layout.path}), {.env = later.env()}));
    const std::string stored = readFile(layout.keyFile);
    EXPECT_TRUE(isGeneratedKey(stored));
    EXPECT_EQ(keyHandedTo(later), stored);
    if (c.status == 0) {
        EXPECT_EQ(keyHandedTo(server), stored);
    }
    EXPECT_TRUE(exists(leftover));

    age(leftover, 11);
    age(layout.keyFile, 11);
    Outcome sweeping = run(launcher({"-output", layout.path}));
    EXPECT_TRUE(exitedWith(sweeping.status, 0));
    EXPECT_EQ(sweeping.err, "warning: removed " + leftover + ", left behind by an earlier start\n");
    EXPECT_EQ(filesUnder(layout.dir.path), std::set<std::string>{"key"});
    EXPECT_EQ(readFile(layout.keyFile), stored);
}

INSTANTIATE_TEST_SUITE_P(Temporary, Leftover, testing::Values(
    LeftoverCase{"StoredButNotRemoved", {{"unlinkat", ".incomplete-", "EIO"}},
                 0, "warning: remove ", ": input/output error\n"},
    // The link meets a key file (as far as the link can tell: it is gone
    // when the start reads it, so it looks again and stores its own).
    LeftoverCase{"AnotherStartsKeyFoundButNotRemoved", {{"linkat", ".incomplete-", "EEXIST"}, {"unlinkat", ".incomplete-", "EIO"}},
                 0, "warning: remove ", ": input/output error\n"},
    LeftoverCase{"FailedAndNotRemoved", {{"write", ", 64)", "ENOSPC"}, {"unlinkat", ".incomplete-", "EIO"}},
                 2, "panic: write @path: no space left on device; remove ", ": input/output error\n"},
    // As before, and then the key file cannot even be looked for again (its
    // second status query fails): the report says what the start would have
    // warned of.
    LeftoverCase{"AnotherStartsKeyFoundButNeitherRemovedNorFound",
                 {{"linkat", ".incomplete-", "EEXIST"}, {"unlinkat", ".incomplete-", "EIO"},
                  {"newfstatat", ", 0) = -1 ENOENT", "EIO", 2}},
                 2, "panic: stat @path: input/output error; remove ", ": input/output error\n"}),
    [](const testing::TestParamInfo<LeftoverCase>& param) { return std::string(param.param.name); });

// A creating open that fails may still have made its file (a network file
// system that lost the answer): the start tries to remove the temporary
// name, and names it where even that fails.
TEST(Leftovers, FailedCreationRemovesWhatTheFileServerMayHaveMade)
{
    for (bool removable : {true, false}) {
        SCOPED_TRACE(removable ? "removable" : "not removable");
        TempDir dir;
        const std::string key = dir / "key";
        // One injection a system call: the anonymous file is refused, and
        // so is the temporary file, the next open after it.
        const int anonymous = callNumber("openat", "O_TMPFILE", {});
        const int temporary = callNumber("openat", ".incomplete-", {.injects = {"openat:error=EOPNOTSUPP:when=" + std::to_string(anonymous)}});
        ASSERT_EQ(temporary, anonymous + 1);
        Strace how{.injects = {"openat:error=EOPNOTSUPP:when=" + std::to_string(anonymous) + ".." +
                               std::to_string(temporary)},
                   .log = dir / "trace",
                   .options = {"-e", "trace=openat,unlinkat"}};
        if (!removable)
            how.injects.push_back("unlinkat:error=EIO:when=1");
        Outcome result = runTraced(how, {"-output", key});
        const std::string trace = readFile(dir / "trace");
        const std::string report = "open " + key + ": operation not supported";
        EXPECT_TRUE(traceHas(trace, "unlinkat(", ".incomplete-")) << trace;
        if (removable) {
            expectPanic(result, report);
        } else {
            EXPECT_TRUE(result.err.starts_with("panic: " + report + "; remove " + dir.path + "/.key.incomplete-"))
                << result.err;
            EXPECT_TRUE(lines(result.err).at(0).ends_with(": input/output error")) << result.err;
        }
        EXPECT_TRUE(temporariesIn(dir.path).empty());
    }
}

// Only the key file's own temporary files are ever removed, and only once
// they and the key file are old enough (while the key file is young, starts
// of its first moment may still be at work); through a chain of links they
// are found where the key file is.
TEST(Leftovers, OnlyTheKeyFilesOwnOldTemporaryFilesAreRemoved)
{
    Layout layout(Way::throughLink);
    const std::string dir = layout.dir / "sub";
    expectSuccess(run(launcher({"-output", layout.path})));
    const std::string stored = readFile(layout.keyFile);
    const std::string hex = "0123456789abcdef";
    const std::string leftover = dir + "/.target.incomplete-" + hex;
    const std::vector<std::string> others{
        dir + "/.target.incomplete-" + hex.substr(1),     // too short
        dir + "/.target.incomplete-0123456789ABCDEF",     // not as the launcher writes them
        dir + "/.other.incomplete-" + hex,                // another key file's
        layout.dir / ".target.incomplete-" + hex,         // beside the link, not the key file
    };
    for (const std::string& path : others) {
        writeFile(path, "k");
        age(path, 60);
    }
    writeFile(leftover, "k");
    age(leftover, 9);
    age(layout.keyFile, 30);
    expectSuccess(run(launcher({"-output", layout.path})));
    EXPECT_TRUE(exists(leftover)) << "removed while a start may still need it";

    age(leftover, 2);
    age(layout.keyFile, -25); // five minutes old
    expectSuccess(run(launcher({"-output", layout.path})));
    EXPECT_TRUE(exists(leftover)) << "removed while the key file is young";

    age(layout.keyFile, 6);
    Outcome sweeping = run(launcher({"-output", layout.path}));
    EXPECT_TRUE(exitedWith(sweeping.status, 0));
    EXPECT_EQ(sweeping.err, "warning: removed " + leftover + ", left behind by an earlier start\n");
    EXPECT_FALSE(exists(leftover));
    for (const std::string& path : others)
        EXPECT_TRUE(exists(path)) << path;
    EXPECT_EQ(readFile(layout.keyFile), stored);
}

// A leftover's age is that of its modification time, as its start's writes
// left it; where that time lies ahead of the clock, it is no clock's (an NFS
// server keeps an exclusive create's verifier there until the client sets
// the file's attributes, and a start cut off in between leaves a file
// decades ahead), and the change time, which the file system sets itself,
// tells. Each case: a leftover with the times it asks for beside a key file
// whose age has a start look for leftovers, on an ext4 image (no tool sets
// a change time back).
TEST(Leftovers, AgeIsTheModificationTimeUnlessThatLiesAheadThenTheChangeTime)
{
    REQUIRE_ROOT("to mount an image");
    struct Times {
        const char* name;
        long modifiedAgo, changedAgo; // in seconds before now (negative: ahead)
        bool removed;
    };
    const long years = 365 * 86400L;
    for (const Times& c : {Times{"old, changed a moment ago", 11 * 60, 0, true},
                           Times{"young", 60, 11 * 60, false},
                           Times{"ahead, changed long ago", -12 * years, 11 * 60, true},
                           Times{"ahead, changed a moment ago", -12 * years, 60, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir / "image", mnt = dir / "mnt";
        const std::string stored = "A1xB3wC5vE7tN9pQ2rn3vYd7m0QkqXH1s2bW4cT6aP8eR9uJ0oLzKgFhDjS5iM7y";
        const std::string leftover = ".key.incomplete-0123456789abcdef";
        std::filesystem::create_directory(mnt);
        makeImage(image, {{"key", stored, 11 * 60, 11 * 60}, {leftover, "", c.modifiedAgo, c.changedAgo}});
        // The key's directory is listed once the start has ended, in the
        // namespace where the image is mounted.
        Outcome result = run(withImageMounted(
            image, mnt, {"sh", "-c", "\"$@\"; s=$?; ls -A -I lost+found \"$0\" > \"$0.listing\"; exit $s", mnt,
                         TOLVEND_LAUNCHER, "-output", mnt + "/key"}));
        EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
        EXPECT_EQ(result.err, c.removed ? "warning: removed " + mnt + "/" + leftover +
                                              ", left behind by an earlier start\n"
                                        : "");
        EXPECT_EQ(readFile(mnt + ".listing"), c.removed ? "key\n" : leftover + "\nkey\n");
    }
}

// Sets the time of the last change of `path` to `minutes` before now.
void setAge(const std::string& path, int minutes)
{
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const timespec times[2] = {status.st_atim, {::time(nullptr) - minutes * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A later start reads the key file on every restart of every replica, and
// a leftover can only appear while the key file is first made: a start
// lists the key's directory only while the key file's age, as its read
// found it, lies in the first hour of a period of 25 hours (from ten
// minutes after it was made to an hour, then for an hour every 25 hours).
// Any other start does not even list the directory, on a young key file or
// an old one; the start whose time it is removes the leftover.
TEST(Leftovers, LookedForOnlyInTheFirstHourOfEachPeriodOfTheKeysAge)
{
    TempDir dir;
    const std::string key = dir / "key";
    expectSuccess(run(launcher({"-output", key})));
    const std::string stored = readFile(key);
    const std::string leftover = dir / ".key.incomplete-0123456789abcdef";
    struct Case {
        int minutes;
        bool looked;
    };
    const Case cases[] = {
        {5, false},                  // young: starts of its first moment may be at work
        {30, true},                  // the first hour
        {61, false},                 // old, and every later start of a fleet
        {24 * 60, false},            // a day
        {25 * 60 - 1, false},        // just before the next period
        {25 * 60 + 30, true},        // its first hour
        {26 * 60 + 1, false},        // just after it
        {7 * 25 * 60 + 59, true},    // any period's first hour
        {400 * 24 * 60 + 120, false}, // a year and more
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minutes) + " minutes");
        writeFile(leftover, "k");
        setAge(leftover, 3 * 24 * 60);
        setAge(key, c.minutes);
        const std::string trace = dir / "trace";
        Outcome result = runTraced({.log = trace, .options = {"-e", "trace=openat,getdents64"}}, {"-output", key});
        EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
        EXPECT_EQ(result.out, successLine);
        const std::string calls = readFile(trace);
        EXPECT_EQ(calls.contains("getdents64("), c.looked) << calls;
        EXPECT_EQ(exists(leftover), !c.looked);
        EXPECT_EQ(result.err, c.looked ? "warning: removed " + leftover + ", left behind by an earlier start\n" : "");
        EXPECT_EQ(readFile(key), stored);
        ::unlink(trace.c_str());
    }
}

// A start whose temporary file was removed as left behind before it could
// name it (it took that long) hands on the stored key.
TEST(Leftovers, StartWhoseTemporaryFileWasRemovedHandsOnTheStoredKey)
{
    Layout layout(Way::temporary);
    FakeServer first;
    // Stopped once its temporary file is flushed, before its link.
    Strace how{.injects = layout.injects, .log = layout.dir / "trace"};
    how.injects.push_back("fsync:signal=SIGSTOP:when=1");
    Running slow = start(traced(how, {"-output", layout.path}), {.env = first.env()});
    ASSERT_TRUE(eventually("the first start's stop before its link",
                           [&] { return readWhole(layout.dir / "trace").contains("--- stopped by SIGSTOP ---"); }));
    std::vector<std::string> left = temporariesIn(layout.dir.path);
    ASSERT_EQ(left.size(), 1u);
    // Meanwhile another start stores the key, and a later one takes the
    // slow start's file for a leftover.
    expectSuccess(run(launcher({"-output", layout.path})));
    ASSERT_EQ(::unlink((layout.dir / left[0]).c_str()), 0);
    std::vector<pid_t> children = childrenOf(slow.pid, slow.pid);
    ASSERT_EQ(children.size(), 1u);
    ASSERT_TRUE(sendSignal(children[0], SIGCONT));
    Outcome result = finish(slow);
    expectSuccess(result);
    EXPECT_EQ(keyHandedTo(first), readFile(layout.keyFile));
    EXPECT_EQ(filesUnder(layout.dir.path), (std::set<std::string>{"key", "trace"}));
}

// A directory that cannot be flushed (the file system refuses it) has its
// whole file system flushed instead.
TEST(DirectoryFlush, RefusedFlushFallsBackToTheFileSystem)
{
    for (Way way : {Way::anonymous, Way::temporary}) {
        SCOPED_TRACE(nameOf(way));
        Layout layout(way);
        Strace how{.injects = layout.injects, .log = layout.dir / "trace", .options = {"-e", "trace=fsync,syncfs"}};
        how.injects.push_back("fsync:error=EINVAL:when=3"); // the directory's, after the file's two
        expectSuccess(runTraced(how, {"-output", layout.path}));
        std::string trace = readFile(layout.dir / "trace");
        EXPECT_TRUE(trace.contains("syncfs(")) << trace;
        ::unlink((layout.dir / "trace").c_str());
        expectLaterStartsAgree(layout);
    }
}

// Short of memory, reading a large key file is reported as the failing
// read; the launcher does not abort. Address-space limits are tried from
// where the launcher cannot even start up to where it runs through. The C
// library otherwise takes 128 KiB more heap at start-up than it needs
// there, which the largest key's buffer fits: no limit would then fail the
// read alone.
TEST(ShortOfMemory, ReadingALargeKeyIsReported)
{
#ifdef TOLVEND_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime reserves more address space than any limit here allows";
#else
    TempDir dir;
    std::string key = dir / "key";
    writeFile(key, std::string(131000, 'k'));
    const std::string report = "panic: read " + key + ": cannot allocate memory\n";
    std::vector<std::string> env = sharedServer().env(std::nullopt);
    env.push_back("GLIBC_TUNABLES=glibc.malloc.top_pad=0");
    bool reported = false;
    bool ranThrough = false;
    for (int kib = 512; kib <= 64 * 1024 && !ranThrough; kib += 16) {
        Outcome result = run({"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$@\"", "sh",
                              TOLVEND_LAUNCHER, "-output", key},
                             {.env = env});
        SCOPED_TRACE(std::to_string(kib) + " KiB: " + result.err);
        // Below some limit the loader cannot map the program, or the C
        // library's start-up gives up before any code of the launcher's own.
        if (result.err.starts_with("Fatal glibc error"))
            continue;
        ASSERT_FALSE(killedBy(result.status, SIGABRT)) << "aborted";
        ASSERT_FALSE(result.err.contains("terminate called")) << "threw";
        if (result.out == successLine)
            ranThrough = true;
        else if (result.err.starts_with(report))
            reported = true;
    }
    EXPECT_TRUE(reported) << "no limit let the launcher start but not read the key";
    EXPECT_TRUE(ranThrough);
#endif
}

// A first start killed at any of its system calls leaves the key file
// absent or whole, never empty or cut short, and the next start hands on a
// whole key; a temporary name that stays behind is never taken for the key.
// With /proc, without it as root, and on a volume without anonymous files.
TEST(KilledAnywhere, FirstStartLeavesNoPartialKey)
{
#ifdef TOLVEND_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime makes system calls of its own that vary from run to run";
#else
    REQUIRE_ROOT("for mounts");
    SharedVolume volume;
    REQUIRE_SHARED_VOLUME(volume);
    struct Setting {
        const char* name;
        std::string mountProc;
        std::string dir;
    };
    TempDir local;
    const Setting settings[] = {
        {"with /proc", "", local.path},
        {"without /proc", "mount -t tmpfs tmpfs /proc && ", local.path},
        {"on a shared volume", "", volume.one},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const std::string key = setting.dir + "/key";
        auto start = [&](const std::vector<std::string>& options) {
            std::vector<std::string> argv = strace(options);
            std::ranges::copy(launcher({"-output", key}), std::back_inserter(argv));
            return run(inPrivateMounts(setting.mountProc + "exec \"$@\"", argv),
                       {.env = sharedServer().env(std::nullopt)}); // no server: the start ends after the key
        };
        // Every system call of an undisturbed first start, by name and number.
        start({"-o", local / "trace"});
        std::vector<std::pair<std::string, int>> calls;
        std::map<std::string, int> seen;
        for (const std::string& line : lines(readFile(local / "trace"))) {
            size_t paren = line.find('(');
            // The first execve is strace's own start of the launcher.
            if (paren == std::string::npos || line.starts_with("execve(") || line.starts_with("+++") ||
                line.starts_with("---"))
                continue;
            std::string name = line.substr(0, paren);
            calls.emplace_back(name, ++seen[name]);
        }
        ::unlink((local / "trace").c_str());
        ASSERT_GT(calls.size(), 10u);
        std::filesystem::remove(key);
        for (const auto& [name, number] : calls) {
            SCOPED_TRACE(name + " #" + std::to_string(number));
            Outcome killed = start({"-o", "/dev/null", "-e",
                                    "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(number)});
            ASSERT_TRUE(killedBy(killed.status, SIGKILL)) << killed.status << killed.err;
            if (exists(key)) {
                EXPECT_TRUE(isGeneratedKey(readFile(key)));
            }
            Outcome next = run(launcher({"-output", key}), {.env = sharedServer().env(std::nullopt)});
            EXPECT_EQ(next.out, successLine) << next.err;
            EXPECT_TRUE(isGeneratedKey(readFile(key)));
            for (const auto& entry : std::filesystem::directory_iterator(setting.dir))
                std::filesystem::remove(entry.path());
        }
    }
#endif
}

// A network file system may make a link and lose its answer: the start that
// made it tells by its file's count of names that the key file is its own,
// and hands its key on, leaving no temporary name behind. (A preloaded
// library plays that file system, where the launcher takes one.)
TEST(LostLinkAnswer, StartHandsOnTheKeyItsLinkStored)
{
#ifndef TOLVEND_LOST_LINK_ANSWER
    GTEST_SKIP() << "a static or sanitized launcher takes no preloaded library";
#else
    TempDir dir;
    FakeServer server;
    // ld.so splits LD_PRELOAD at spaces and colons, which the build
    // directory's path may hold: the library is preloaded from a copy in a
    // directory of the test's own.
    TempDir library;
    const std::string preloaded = library / "lost_link_answer.so";
    std::filesystem::copy_file(TOLVEND_LOST_LINK_ANSWER, preloaded);
    std::vector<std::string> env = server.env();
    env.push_back("LD_PRELOAD=" + preloaded);
    expectSuccess(run(launcher({"-output", dir / "key"}), {.env = env}));
    const std::string key = readFile(dir / "key");
    EXPECT_TRUE(isGeneratedKey(key));
    EXPECT_EQ(keyHandedTo(server), key);
    EXPECT_EQ(filesUnder(dir.path), std::set<std::string>{"key"});
#endif
}

} // namespace
