// SPDX-License-Identifier: MIT
// Helpers for tests that run the built launcher as a process: programs run
// and awaited, temporary directories and files, the fake server, waits,
// signals and traces, and the processes that a test leaves running.

#include "support.h"

#include "proc_files.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#if !defined(TOLVEND_LAUNCHER) || !defined(TOLVEND_FAKE_SERVER)
#error "TOLVEND_LAUNCHER and TOLVEND_FAKE_SERVER name the programs under test"
#endif

// Forks and execs programs in a prepared process state and gathers their output and wait status.
// start yields a Running, which owns the process and the memory files of its captured streams.
// finish empties it into an Outcome, and dropping it unfinished kills the process. finishWithin
// polls hasEnded first, which does not reap, so finish can still collect the status. FakeServer
// talks to the program in its bin directory through plain files there, awaited with eventually.
// endStrays takes every child of this process, also one that a live Running still holds, so it
// belongs after those are gone.
extern char** environ;

namespace {

// All that `fd` holds, from its start; closes it.
std::string drain(int fd)
{
    ::lseek(fd, 0, SEEK_SET);
    std::string text = readToEnd(fd);
    ::close(fd);
    return text;
}

// The result points into the buffers of `strings`, which must outlive it and stay unchanged. The
// closing null is what exec needs to find the end of the array.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

// The argument and environment arrays are built before the fork, and the child only hands them on.
// In the child, a failed preparation shows only as an exit status: 126 for the directory, 125 for
// the terminal or the process group, 124 for beforeExec, 127 for the exec itself.
Running start(const std::vector<std::string>& argv, const RunOptions& options)
{
    // A memory file does not fill up as a pipe does, so a program that writes much is not held up
    // while nobody reads. -1 marks a stream that the caller supplied; its text in the Outcome
    // stays empty.
    int outFd = options.stdoutFd >= 0 ? -1 : ::memfd_create("out", MFD_CLOEXEC);
    int errFd = options.stderrFd >= 0 ? -1 : ::memfd_create("err", MFD_CLOEXEC);
    std::vector<std::string> args = argv;
    std::vector<std::string> env;
    if (options.env)
        env = *options.env;
    else
        env = sharedServer().env(sharedServer().bin + ":" + ::getenv("PATH"));
    // Taken before argv0 may replace args[0], so the program is still looked up by its real name.
    // at() throws when `argv` is empty.
    std::string program = args.at(0);
    if (options.argv0)
        args[0] = *options.argv0;
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    char* emptyArgv[] = {nullptr};

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child leaves by _exit throughout: exit would run the static destructors, and its
        // copy of the shared server would delete the directory that the test still uses.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            ::_exit(126);
        ::umask(options.umask);
        // Whatever the test runner ignored is not handed on.
        for (int signal = 1; signal <= SIGRTMAX; ++signal)
            std::signal(signal, SIG_DFL);
        // An ignored signal stays ignored across exec, unlike a handler, so the program starts
        // with these settings. This must follow the loop that resets every signal.
        for (int signal : options.ignoreSignals)
            std::signal(signal, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : options.blockSignals)
            sigaddset(&blocked, signal);
        // Pending signals must be blocked before they are raised, or their default action could
        // end the child here. Both the mask and the pending set survive exec.
        for (int signal : options.pendingSignals)
            sigaddset(&blocked, signal);
        ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
        for (int signal : options.pendingSignals)
            ::raise(signal);
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
        // Only a session leader can take a controlling terminal, so setsid comes first. It works
        // because a freshly forked child does not lead a process group.
        if (options.terminal >= 0) {
            if (::setsid() < 0 || ::ioctl(options.terminal, TIOCSCTTY, 0) != 0)
                ::_exit(125);
            ::dup2(options.terminal, 0);
        }
        ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : outFd, 1);
        ::dup2(options.stderrFd >= 0 ? options.stderrFd : errFd, 2);
        for (int fd = 0; fd <= 2; ++fd) // dup2 onto itself keeps the close-on-exec mark
            ::fcntl(fd, F_SETFD, 0);
        // Not to be combined with `terminal`: setpgid fails for a session leader, and the child
        // would end with 125.
        if (options.ownGroup && ::setpgid(0, 0) != 0)
            ::_exit(125);
        if (options.beforeExec && !options.beforeExec())
            ::_exit(124);
        // The child inherited a copy of the writing end and must close it, since its own copy
        // would keep the read below from ever seeing the end of the pipe. Bytes that arrive are
        // dropped; the end of the pipe opens the gate.
        if (options.gate.first >= 0) {
            ::close(options.gate.second);
            char c;
            while (::read(options.gate.first, &c, 1) > 0) {
            }
        }
        // execve searches no PATH, so noArgv needs the program's path. execvpe searches the PATH
        // of this process, not the one in `envp`.
        if (options.noArgv)
            ::execve(program.c_str(), emptyArgv, envp.data());
        else
            ::execvpe(program.c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    // Descriptors that the caller supplied are not stored, so finish and abandon close only the
    // memory files made here.
    return Running{pid, outFd, errFd};
}

namespace {

// Kills and reaps what `running` still holds, and closes its streams.
void abandon(Running& running)
{
    // The check matters: kill with -1 would signal every process that this one may signal, and -1
    // is what an emptied Running holds.
    if (running.pid > 0) {
        ::kill(running.pid, SIGKILL);
        while (::waitpid(running.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (int fd : {running.outFd, running.errFd})
        if (fd >= 0)
            ::close(fd);
    running.pid = running.outFd = running.errFd = -1;
}

} // namespace

Running::Running(Running&& other) noexcept : pid(other.pid), outFd(other.outFd), errFd(other.errFd)
{
    // The source is left empty, so its destructor neither kills the process nor closes the streams
    // that have moved.
    other.pid = other.outFd = other.errFd = -1;
}

Running& Running::operator=(Running&& other) noexcept
{
    if (this != &other) {
        // Ends the process held so far and sets all three fields to -1, so the swaps leave `other`
        // empty. Without the check for self-assignment, this would kill the very process to be
        // kept.
        abandon(*this);
        std::swap(pid, other.pid);
        std::swap(outFd, other.outFd);
        std::swap(errFd, other.errFd);
    }
    return *this;
}

Running::~Running()
{
    abandon(*this);
}

std::string outputSoFar(const Running& running)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone. The program writes at that same shared offset, so
    // seeking here would misplace its next output. Without a captured stream the read fails and
    // the text is empty.
    for (off_t at = 0; (n = ::pread(running.outFd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Waits without a limit, and drains the streams only after the end, so that all the program wrote
// itself is in them. Clearing the fields keeps the destructor from signalling an id that the
// kernel may have given to another process.
Outcome finish(Running& running)
{
    Outcome outcome;
    rusage usage{};
    while (::wait4(running.pid, &outcome.status, 0, &usage) < 0 && errno == EINTR) {
    }
    outcome.maxRssKiB = usage.ru_maxrss;
    if (running.outFd >= 0)
        outcome.out = drain(running.outFd);
    if (running.errFd >= 0)
        outcome.err = drain(running.errFd);
    running.pid = running.outFd = running.errFd = -1;
    return outcome;
}

Outcome run(const std::vector<std::string>& argv, const RunOptions& options)
{
    Running running = start(argv, options);
    return finish(running);
}

std::vector<std::string> strace(const std::vector<std::string>& options)
{
    std::vector<std::string> argv{"strace", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::vector<std::string> inPrivateMounts(const std::string& script, const std::vector<std::string>& argv)
{
    // The last "sh" becomes $0 of the script, so that `argv` begins at $1 and "$@" holds all of
    // it.
    std::vector<std::string> out{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> launcher(std::vector<std::string> args)
{
    args.insert(args.begin(), TOLVEND_LAUNCHER);
    return args;
}

bool hasEnded(const Running& running)
{
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped by finish. With WNOHANG the call also returns 0
    // when nothing has ended; si_pid then stays 0, hence the comparison.
    return ::waitid(P_PID, static_cast<id_t>(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == running.pid;
}

bool exitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool killedBy(int status, int signal)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& parent)
{
    // mkdtemp replaces the six X in place, so `name` then holds the real path. It makes the
    // directory for its owner alone, and chmod opens it to the others.
    std::string name = parent + "/tolvend-test.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed in " + parent);
    ::chmod(name.c_str(), 0755);
    path = name;
}

// The emptied path tells the destructor of `other` that it has nothing to remove.
TempDir::TempDir(TempDir&& other) noexcept : path(std::exchange(other.path, {})) {}

TempDir::~TempDir()
{
    if (path.empty())
        return;
    // With an error code, remove_all reports file system errors there instead of throwing, which
    // in a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return drain(fd);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    // The mode given to open is cut by the umask and has no effect on an existing file, so fchmod
    // sets it exactly afterwards. A short write counts as a failure.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write " + path);
    ::fchmod(fd, mode);
    ::close(fd);
}

bool exists(const std::string& path)
{
    struct stat status;
    // lstat does not follow links, so a symbolic link whose target is gone still exists here.
    return ::lstat(path.c_str(), &status) == 0;
}

// "a\n\nb\n" gives "a", "" and "b": empty lines are kept, a final line feed adds none, and a last
// line without one still counts.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// `mark` must not be empty: it would be found at every position and the loop would not end.
std::string withPath(std::string text, std::string_view mark, std::string_view path)
{
    // Each search goes on after the path put in, which may hold the mark.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + path.size()))
        text.replace(at, mark.size(), path);
    return text;
}

namespace {

constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64(std::string_view bytes)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Old bits drop off the top of the unsigned value. That loses nothing, since at most 6
        // bits wait for output when a byte comes in.
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += base64Alphabet[(bits >> count) & 63];
        }
    }
    // The bits left over are filled with zeros on the right. "M" is 01001101: 010011 gives "T",
    // the remaining 01 becomes 010000 for "Q", and two "=" make up "TQ==".
    if (count > 0)
        out += base64Alphabet[(bits << (6 - count)) & 63];
    out.append((4 - out.size() % 4) % 4, '=');
    return out;
}

std::string unbase64(std::string_view text)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        size_t at = base64Alphabet.find(c);
        if (at == std::string_view::npos)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        // For "TQ==", 19 and 16 make 12 bits, whose upper 8 are 77, "M". The 4 filler bits stay
        // behind, and "=" was passed over as outside the alphabet.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

bool isGeneratedKey(const std::string& key)
{
    if (key.size() != 64)
        return false;
    // Decode by hand and count the bytes that come out.
    size_t bits = 0;
    // 64 characters of 6 bits are 384 bits, which is 48 bytes with none left over. Padding is
    // refused, as "=" is not in the alphabet.
    size_t decoded = 0;
    for (char c : key) {
        if (base64Alphabet.find(c) == std::string_view::npos)
            return false;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            ++decoded;
        }
    }
    return decoded == 48 && bits == 0;
}

std::vector<std::string> Record::all(const std::string& name) const
{
    std::vector<std::string> out;
    for (auto& [key, value] : fields)
        if (key == name)
            out.push_back(value);
    return out;
}

std::string Record::one(const std::string& name) const
{
    // A field recorded with an empty value gives "" just as a missing one does; `all` tells them
    // apart.
    for (auto& [key, value] : fields)
        if (key == name)
            return value;
    return "";
}

namespace {

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end stands for itself. Any other is dropped and the next
        // character decides: n, t and 0 give the control characters, and the rest, such as a
        // second backslash, give themselves.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    }
    return out;
}

} // namespace

FakeServer::FakeServer() : FakeServer("/tmp") {}

// `bin` is built from `root`, which the struct declares first and so is initialized first. The
// whole directory goes when `root` is destroyed.
FakeServer::FakeServer(const std::string& parent) : root(parent), bin(root / "bin")
{
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(TOLVEND_FAKE_SERVER, bin + "/tolvend");
}

void FakeServer::behave(const std::string& how) const
{
    writeFile(bin + "/behaviour", how);
}

bool FakeServer::recorded() const
{
    return exists(bin + "/record");
}

std::string FakeServer::awaitFile(const std::string& name) const
{
    std::string path = bin + "/" + name;
    if (!eventually([&] { return exists(path); }))
        throw std::runtime_error("the fake server wrote no " + path + " within " +
                                 std::to_string(awaitLimit.count()) + " ms");
    return readFile(path);
}

Record FakeServer::record() const
{
    Record record;
    for (const std::string& line : lines(awaitFile("record"))) {
        // Splitting into lines and at the first tab comes before unescaping, so line feeds and
        // tabs that were escaped in a value cannot break up the record.
        size_t tab = line.find('\t');
        record.fields.emplace_back(line.substr(0, tab), unescape(line.substr(tab + 1)));
    }
    return record;
}

void FakeServer::release() const
{
    writeFile(bin + "/release", "");
}

std::vector<std::string> FakeServer::env(std::optional<std::string> pathValue) const
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("PATH="))
            out.emplace_back(*e);
    if (pathValue)
        out.push_back("PATH=" + *pathValue);
    return out;
}

const FakeServer& sharedServer()
{
    // Made on the first call and kept until the test program exits, when its directory is removed.
    static const FakeServer server;
    return server;
}

Outcome finishWithin(Running& running, std::chrono::milliseconds limit)
{
    if (!eventually("", [&] { return hasEnded(running); }, limit))
        return Outcome{.status = -1, .err = "no end within " + std::to_string(limit.count()) + " ms\n"};
    return finish(running);
}

Outcome runBounded(const std::vector<std::string>& argv, const RunOptions& options)
{
    // On a timeout `running` still holds the process, and its destructor kills and reaps it on
    // return.
    Running running = start(argv, options);
    return finishWithin(running, commandLimit);
}

std::string logTail(const std::string& path, size_t count)
{
    const std::vector<std::string> all = lines(readWhole(path));
    std::string text = "the last lines of " + path + (all.empty() ? " (empty or missing)" : "") + ":\n";
    // With 30 lines and a count of 25 this starts at index 5. The comparison keeps the unsigned
    // subtraction from wrapping when there are fewer lines.
    for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i)
        text += "  " + all[i] + "\n";
    return text;
}

std::string commandText(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

bool eventually(const std::function<bool()>& ready)
{
    return eventually("", ready, awaitLimit);
}

testing::AssertionResult eventually(std::string_view awaited, const std::function<bool()>& ready,
                                    std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // `ready` is asked before the clock, so a condition that already holds succeeds even with a
    // limit of zero. The limit does not interrupt a call of `ready` that itself blocks.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return testing::AssertionFailure()
                   << "waited " << limit.count() << " ms in vain for " << awaited;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult sendSignal(pid_t pid, int signal)
{
    if (pid <= 1 || pid == ::getpid())
        return testing::AssertionFailure() << "refused to send signal " << signal << " to process id " << pid;
    if (::kill(pid, signal) != 0)
        return testing::AssertionFailure() << "kill(" << pid << ", " << signal << "): " << std::strerror(errno);
    return testing::AssertionSuccess();
}

testing::AssertionResult traceAttached(pid_t pid, const std::string& calls, const std::string& log, Running& tracer)
{
    tracer = start({"strace", "-qq", "-o", log, "-e", "trace=" + calls, "-p", std::to_string(pid)});
    // Calls made before strace has attached are not in the log, so the test must not go on
    // earlier. The kernel shows 0 as TracerPid while nobody traces the process.
    return eventually("strace attached to process " + std::to_string(pid), [&] {
        return !readWhole("/proc/" + std::to_string(pid) + "/status").contains("TracerPid:\t0\n");
    });
}

bool handlerDone(const std::string& trace, const std::string& signal)
{
    // Looks at the first delivery of the signal only. The trace must include rt_sigreturn among
    // its calls, or the handler never appears done.
    size_t delivered = trace.find("--- " + signal + " ");
    return delivered != std::string::npos && trace.find("rt_sigreturn(", delivered) != std::string::npos;
}

std::string whyNoFuse(const std::string& rootFor)
{
    if (::geteuid() != 0)
        return "needs root " + rootFor;
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse cannot be opened";
    return "";
}

std::string notInstalled(const std::vector<std::string>& programs, const std::string& packages)
{
    for (const std::string& program : programs)
        if (::access(program.c_str(), X_OK) != 0)
            return program + " is not installed (" + packages + ")";
    return "";
}

bool mustBeAtHand()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true" && ::geteuid() == 0;
}

bool isRunning(pid_t pid)
{
    char state = stateOf(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

int awaitEnd(pid_t pid, const std::string& what)
{
    int status = 0;
    bool ended = eventually([&] {
        // This reaps the child, so a second call for the same `pid` waits in vain. A failing
        // waitpid also counts as not ended and shows only as the timeout.
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid;
    });
    if (!ended)
        throw std::runtime_error(what + " (process " + std::to_string(pid) + ") did not end within " +
                                 std::to_string(awaitLimit.count()) + " ms");
    return status;
}

namespace {

// The children of this process, as the kernel lists them for each thread.
std::vector<pid_t> children()
{
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        for (pid_t pid : childrenOf(::getpid(), std::stoi(task.path().filename())))
            out.push_back(pid);
    return out;
}

// "1234 (program arg...)" for the process `pid`.
std::string describeProcess(pid_t pid)
{
    return std::to_string(pid) + " (" + commandLineOf(pid) + ")";
}

} // namespace

std::vector<std::string> endStrays()
{
    std::vector<std::string> ended;
    // A killed process may leave orphans of its own, which come here next.
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> strays = children();
        if (strays.empty())
            break;
        for (pid_t pid : strays) {
            // A zombie has ended by itself and is not named. Whatever is named is killed first, so
            // the blocking waits below meet only processes that are ending or have ended.
            if (isRunning(pid)) {
                ended.push_back(describeProcess(pid));
                ::kill(pid, SIGKILL); // a child of this process, whoever started it
            }
        }
        for (pid_t pid : strays)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    return ended;
}
