// SPDX-License-Identifier: MIT
#pragma once

// Helpers for tests that run the built launcher as a process.

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// Skips the rest of the test unless it runs as root, with an optional reason
// ("for a PID namespace"). A skip inside a helper would let the test go on,
// so this is a macro, for the test body or SetUp.
#define REQUIRE_ROOT(...)                                                                          \
    switch (0)                                                                                     \
    case 0:                                                                                        \
    default:                                                                                       \
        if (::geteuid() == 0) {                                                                    \
        } else                                                                                     \
            GTEST_SKIP() << "needs root" __VA_OPT__(<< " " << __VA_ARGS__)

// Why FUSE file systems cannot be mounted here: "needs root `rootFor`", or
// "/dev/fuse cannot be opened"; empty where they can.
std::string whyNoFuse(const std::string& rootFor = "to mount");

// The first of `programs` (full paths) that is not installed here, as
// "PROGRAM is not installed (PACKAGES)"; empty where all of them are.
std::string notInstalled(const std::vector<std::string>& programs, const std::string& packages);

// Whether every facility that the tests use must be at hand here: in
// continuous integration (CI=true), as root, where the install step has
// installed them all. A test that lacks one there fails rather than skips.
bool mustBeAtHand();

// Ends the test as skipped, saying `why` it lacks `what`, unless `ready`;
// where every facility must be at hand, the test fails instead. A macro, as
// REQUIRE_ROOT is, for the test body or SetUp.
#define REQUIRE_AT_HAND(ready, what, why)                                                          \
    do {                                                                                           \
        if (!(ready)) {                                                                            \
            if (mustBeAtHand())                                                                    \
                FAIL() << "no " << (what) << " in continuous integration: " << (why);              \
            GTEST_SKIP() << "no " << (what) << ": " << (why);                                      \
        }                                                                                          \
    } while (0)

struct Outcome {
    int status = -1; // as reported by waitpid
    std::string out;
    std::string err;
    long maxRssKiB = 0; // the peak resident memory of the program (of its largest process)
};

struct RunOptions {
    std::string cwd;                        // empty: the test's own
    mode_t umask = 022;
    std::optional<std::vector<std::string>> env; // none: the test's own environment
    int stdoutFd = -1;                      // -1: captured into Outcome::out
    int stderrFd = -1;                      // -1: captured into Outcome::err
    bool noArgv = false;                    // start the program with an empty argument vector
    std::optional<std::string> argv0;       // argument zero, when not the program's path
    std::vector<int> ignoreSignals;         // ignored when the program starts
    std::vector<int> blockSignals;          // blocked when the program starts
    std::vector<int> pendingSignals;        // raised while blocked: pending when the program starts
    std::pair<int, int> gate{-1, -1};       // a pipe: the program starts when its writing end closes
    int terminal = -1;                      // a pseudo-terminal's device side: the program's standard
                                            // input and controlling terminal, in a session of its own
    bool ownGroup = false;                  // a process group of its own in the test's session
    std::function<bool()> beforeExec;       // run in the new process just before the program; when
                                            // it fails, the process ends with status 124
};

// A program started by `start` and not yet waited for. One that is still
// running when this goes out of scope is killed and reaped.
struct Running {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    Running() = default;
    Running(pid_t process, int out, int err) : pid(process), outFd(out), errFd(err) {}
    Running(Running&& other) noexcept;
    Running& operator=(Running&& other) noexcept;
    ~Running();
};

// Runs `argv` (argv[0] is the program, found through PATH when it has no
// "/") and waits for it. Without `options.env`, the program gets the
// test's environment with the shared fake server first on PATH.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});
Running start(const std::vector<std::string>& argv, const RunOptions& options = {});
Outcome finish(Running& running);

// What the program has written to its standard output so far.
std::string outputSoFar(const Running& running);

// strace with `options`, as tests trace programs: quiet, and without the
// leak checker of a sanitized build, which cannot work under ptrace.
std::vector<std::string> strace(const std::vector<std::string>& options);

// The argument vector that runs the shell `script` in a mount namespace of
// its own, whose mounts reach no other, with `argv` as its arguments ("$@").
std::vector<std::string> inPrivateMounts(const std::string& script, const std::vector<std::string>& argv);

// The launcher under test, with `args` after its name.
std::vector<std::string> launcher(std::vector<std::string> args);

// Whether the program has ended, without reaping it.
bool hasEnded(const Running& running);

bool exitedWith(int status, int code);
bool killedBy(int status, int signal);

// A fresh directory under /tmp (or under `parent`) that every user may
// enter, removed afterwards (by the one it was moved to, when moved).
struct TempDir {
    TempDir();
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool exists(const std::string& path);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// `text` with every `mark` in it ("@", "@path") replaced by `path`, as a
// table of cases names a test's own paths.
std::string withPath(std::string text, std::string_view mark, std::string_view path);

// Whether `key` is what the key generator makes: 64 characters of standard
// Base64 that decode to exactly 48 bytes.
bool isGeneratedKey(const std::string& key);

// `bytes` in standard Base64, with "=" padding; and Base64 `text` decoded,
// passing over any character that is not of Base64's alphabet.
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// What the fake server recorded: its fields in order, by name.
struct Record {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> all(const std::string& name) const;
    std::string one(const std::string& name) const; // the first, or "" when none
};

// A directory "bin" holding the fake server as "tolvend", which records what
// it received to "bin/record" and behaves as "bin/behaviour" says.
struct FakeServer {
    FakeServer();
    // In a new directory under `parent`.
    explicit FakeServer(const std::string& parent);
    TempDir root;
    std::string bin;
    void behave(const std::string& how) const;
    bool recorded() const;
    // The record, once it has appeared; throws, naming it, when it does not
    // appear in time.
    Record record() const;
    // The content of the file `name` beside the server once it has appeared;
    // throws, naming it, when it does not appear in time.
    std::string awaitFile(const std::string& name) const;
    void release() const;  // ends a server that waits
    // The test's environment with PATH set to `pathValue` (none: unset).
    std::vector<std::string> env(std::optional<std::string> pathValue) const;
    std::vector<std::string> env() const { return env(bin); }
};

// The shared fake server that the launcher finds by default; it exits 0.
const FakeServer& sharedServer();

// How long a wait for a state goes on before the test fails: long, since a
// loaded machine may be slow, and a wait ends as soon as the state is there.
inline constexpr std::chrono::milliseconds awaitLimit{20'000};

// Polls `ready` every few milliseconds until it holds (true) or `limit` has
// passed (false).
bool eventually(const std::function<bool()>& ready);
// The same, as an assertion that names what was `awaited` when it times out:
// ASSERT_TRUE(eventually("the server's record", ...)).
testing::AssertionResult eventually(std::string_view awaited, const std::function<bool()>& ready,
                                    std::chrono::milliseconds limit = awaitLimit);

// Waits for `running` at most `limit`: one that takes longer is left to its
// owner to end, and the outcome says so (status -1).
Outcome finishWithin(Running& running, std::chrono::milliseconds limit);

// How long a command that sets up or queries a test's machines (a volume's
// creation, a daemon's start, a mount, a query) may take on a loaded machine
// before it counts as hung.
inline constexpr std::chrono::milliseconds commandLimit{60'000};

// Runs `argv` and waits for it, at most `commandLimit`: one that takes
// longer is killed, and its outcome says so.
Outcome runBounded(const std::vector<std::string>& argv, const RunOptions& options = {});

// The last `count` lines of the log `path`, indented, under a line that
// names it (and says where it is empty or missing).
std::string logTail(const std::string& path, size_t count = 25);

// The command line `argv` as one text, its words joined by spaces.
std::string commandText(const std::vector<std::string>& argv);

// Sends `signal` to `pid`, which must be a process that the test started or
// that one of its programs reported: refuses the ids that stand for a process
// group, for every process (0, -1 and below), for process 1 and for the test
// itself.
testing::AssertionResult sendSignal(pid_t pid, int signal);

// Starts strace on `pid` as `tracer`, tracing the system calls `calls` (and
// the signals `pid` receives) into `log`; fails, naming the wait, when
// strace has not attached within the wait's limit.
testing::AssertionResult traceAttached(pid_t pid, const std::string& calls, const std::string& log, Running& tracer);

// Whether `trace`, written as traceAttached has strace write it, shows the
// handler of `signal` ("SIGINT") done: the signal's delivery, then the
// return from its handler.
bool handlerDone(const std::string& trace, const std::string& signal);

// Whether `pid` is running: it exists and is no zombie.
bool isRunning(pid_t pid);

// Waits for `pid`, a child of the test (or an orphan that it adopted), to
// end, and yields its wait status; throws, naming `what`, when it does not
// end in time.
int awaitEnd(pid_t pid, const std::string& what);

// The test process adopts every orphan of the processes it starts (it is a
// child subreaper). After each test, whatever of them is still running is
// named, killed and reaped, and the test fails: each test ends what it
// starts. Zombies of processes that ended by themselves are reaped and not
// counted. Yields the names of those it ended.
std::vector<std::string> endStrays();

inline constexpr const char* successLine = "read vantorel key success!\n";
