// SPDX-License-Identifier: MIT
// Measures what the launcher costs beside a minimal C launcher doing the same
// work (the floor), the previous release and the usual alternatives, side by
// side in one run: the time of a later start (on a key file younger and older
// than ten minutes) and of a first start (on tmpfs and on a FUSE mount),
// each in front of a trivial server; what decides it (system calls, page
// faults, instructions); memory and wake-ups while the server runs; and how
// a start grows with the environment, the key and PATH. Fails when a later
// start makes more system calls than the committed count.
//
// Usage: bench WORKDIR REPETITIONS PREVIOUS EXPECTED TMPFS
// WORKDIR holds bin/tolvend (the trivial server), launcher, launcher-static,
// launcher-dynamic, previous (the release of the revision PREVIOUS),
// floor, floor-copy (a copy of it), floor-static, floor-previous (that
// revision's floor), entrypoint.sh and young.key, and gets the FUSE mount of
// the first starts; old/key, where there, is the old key file, on a file
// system of its own whose image dated its change time two hours back; tini
// is taken from PATH. EXPECTED is the file of the committed system call
// counts; TMPFS a directory on tmpfs for the first starts there.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string work;
std::ostringstream report;
bool failed = false;

void say(const std::string& line = "")
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    report << line << "\n";
}

std::string fmt(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double nowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` with `env`, standard output and error going to `out` (the
// null device by default).
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out = "/dev/null")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid;
    int failure = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], strerror(failure));
        std::exit(1);
    }
    return pid;
}

int waitFor(pid_t pid, rusage* usage = nullptr)
{
    int status;
    rusage ignored;
    while (wait4(pid, &status, 0, usage != nullptr ? usage : &ignored) < 0 && errno == EINTR) {
    }
    return status;
}

void expectSuccess(const std::string& what, int status)
{
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed with wait status %d\n", what.c_str(), status);
        std::exit(1);
    }
}

std::vector<std::string> baseEnv()
{
    return {"PATH=" + work + "/bin:/usr/bin:/bin", "HOME=/nonexistent", "LANG=C"};
}

// One way of starting, with what has to be done (untimed) before each start.
struct Contender {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> env = baseEnv();
    std::function<void()> before = [] {};
};

struct Sample {
    double wallMs;
    double cpuMs; // the contender's and its server's processor time
};

Sample runOnce(const Contender& c)
{
    c.before();
    double start = nowMs();
    rusage usage{};
    int status = waitFor(spawn(c.argv, c.env), &usage);
    double wall = nowMs() - start;
    expectSuccess(c.name, status);
    auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return {wall, ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? NAN : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Every contender once in each order in every round, after `warm` rounds
// that are not kept: each contender's sample of a round is the mean of its
// two starts, taken within the same few milliseconds as the others'.
std::map<std::string, std::vector<Sample>> interleaved(const std::vector<Contender>& contenders, int rounds,
                                                       int warm = 10, std::function<void()> beforeRound = [] {})
{
    std::map<std::string, std::vector<Sample>> samples;
    for (int r = -warm; r < rounds; ++r) {
        beforeRound();
        std::map<std::string, Sample> sum;
        for (size_t i = 0; i < 2 * contenders.size(); ++i) {
            const Contender& c = contenders[i < contenders.size() ? i : 2 * contenders.size() - 1 - i];
            Sample s = runOnce(c);
            sum[c.name].wallMs += s.wallMs / 2;
            sum[c.name].cpuMs += s.cpuMs / 2;
        }
        if (r >= 0)
            for (auto& [name, s] : sum)
                samples[name].push_back(s);
    }
    return samples;
}

// The median of the round-by-round ratios a/b, with their quartiles.
struct Ratio {
    double median, low, high;
};

Ratio ratio(const std::vector<Sample>& a, const std::vector<Sample>& b, bool cpu = false)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(cpu ? a[i].cpuMs / b[i].cpuMs : a[i].wallMs / b[i].wallMs);
    return {median(r), quantile(r, 0.25), quantile(r, 0.75)};
}

std::string show(const Ratio& r)
{
    return fmt("%.3f", r.median) + " (" + fmt("%.3f", r.low) + "–" + fmt("%.3f", r.high) + ")";
}

double medianWall(const std::vector<Sample>& s)
{
    std::vector<double> v;
    for (auto& x : s)
        v.push_back(x.wallMs);
    return median(v);
}

double medianCpu(const std::vector<Sample>& s)
{
    std::vector<double> v;
    for (auto& x : s)
        v.push_back(x.cpuMs);
    return median(v);
}

// Makes the key file `path` new again: its modification time, and with it
// its change time (which only the kernel sets, to now), are now.
void makeYoung(const std::string& path)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// The status of the old key file `path`, which must be old by both of its
// times: its change time ten minutes before now or more (a start hands its
// key on without a flush), and its modification time outside the first hour
// of each 25 hours of its age (no start looks for leftovers). Ends the run
// where it is not.
struct stat oldStatus(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    const time_t now = ::time(nullptr);
    const long changed = now - status.st_ctim.tv_sec, modified = now - status.st_mtim.tv_sec;
    if (changed < 600 || modified < 600 || modified % (25 * 3600) < 3600) {
        std::fprintf(stderr, "%s is not old: changed %ld s, modified %ld s ago\n", path.c_str(), changed, modified);
        std::exit(1);
    }
    return status;
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Removes the key file `key` and whatever of it a start left beside it.
void removeKey(const std::string& key)
{
    namespace fs = std::filesystem;
    const fs::path path(key);
    const std::string prefix = "." + path.filename().string() + ".incomplete-";
    ::unlink(key.c_str());
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().starts_with(prefix))
            ::unlink(entry.path().c_str());
}

// The system calls of a start of `c`: the contender's own, and those of its
// child up to the server's exec (how it starts the server); the server's
// own are not counted. 0 where strace fails.
long systemCalls(const Contender& c)
{
    namespace fs = std::filesystem;
    const std::string dir = work + "/strace";
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.before();
    std::vector<std::string> argv = {"strace", "-ff", "-qq", "-o", dir + "/calls"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    expectSuccess("strace " + c.name, waitFor(spawn(argv, c.env)));
    long count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("+++") && !line.starts_with("---"))
                lines.push_back(line);
        if (lines.empty())
            continue;
        // The contender's process begins with its own exec; the child that
        // becomes the server ends its part with the server's.
        auto exec = std::find_if(lines.begin() + 1, lines.end(),
                                 [](const std::string& l) { return l.starts_with("execve(") && l.ends_with("= 0"); });
        count += exec == lines.end() ? static_cast<long>(lines.size()) : exec - lines.begin() + 1;
    }
    return count;
}

// The system calls of a start of `c`, by name, in the contender's own
// process, as "name count" pairs; for the README's attribution.
std::string callsByName(const Contender& c)
{
    const std::string log = work + "/calls.log";
    c.before();
    std::vector<std::string> argv = {"strace", "-qq", "-c", "-o", log};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    expectSuccess("strace " + c.name, waitFor(spawn(argv, c.env)));
    std::istringstream in(readWhole(log));
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (f.size() >= 5 && std::isdigit(static_cast<unsigned char>(f[0][0])) && f.back() != "total") {
            const std::string& calls = f[3];
            out += (out.empty() ? "" : ", ") + f.back() + " " + calls;
        }
    }
    return out;
}

// The page faults of the contender's own process in a start (its server's
// not counted), the mean of `runs` starts; perf counts them. NAN without
// perf.
double pageFaults(const Contender& c, int runs)
{
    const std::string out = work + "/perf.txt";
    double sum = 0;
    for (int i = 0; i < runs; ++i) {
        c.before();
        std::vector<std::string> argv = {"perf", "stat", "-i", "-x,", "-e", "page-faults", "-o", out, "--"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        int status = waitFor(spawn(argv, c.env));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return NAN;
        std::istringstream in(readWhole(out));
        std::string line;
        double n = NAN;
        while (std::getline(in, line))
            if (line.find("page-faults") != std::string::npos)
                n = std::atof(line.c_str());
        if (std::isnan(n))
            return NAN;
        sum += n;
    }
    return sum / runs;
}

// The instructions that the contender's own process runs in a start,
// counted by callgrind (the same on every run). 0 without valgrind.
long instructions(const Contender& c)
{
    const std::string log = work + "/callgrind.log";
    c.before();
    std::vector<std::string> argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                     "--log-file=" + log + ".%p"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    pid_t pid = spawn(argv, c.env);
    int status = waitFor(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    const std::string text = readWhole(log + "." + std::to_string(pid));
    std::filesystem::remove(log + "." + std::to_string(pid));
    size_t at = text.find("Collected : ");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 12);
}

long statusField(pid_t pid, const std::string& file, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

bool hasChild(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string children;
    std::getline(in, children);
    return !children.empty();
}

// Starts `c` in front of a server that runs until released; yields the
// contender's pid once the server is up.
pid_t startHeld(const Contender& c, const std::string& hold)
{
    std::ofstream(hold).put('x');
    auto env = c.env;
    env.push_back("BENCH_HOLD=" + hold);
    c.before();
    pid_t pid = spawn(c.argv, env);
    while (!hasChild(pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return pid;
}

void release(pid_t pid, const std::string& hold)
{
    unlink(hold.c_str());
    waitFor(pid);
}

long fileSize(const std::string& path)
{
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 ? static_cast<long>(s.st_size) : -1;
}

std::string withCommas(long n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Puts the program file `path` into the page cache as a start after a
// reboot finds it: dropped, then read by the kernel's own read-ahead. How
// the file came into the cache (written by the linker, copied, read) decides
// the size of its pages there, and with them how many pages each page
// fault maps: without this, the same binary shows a different count of page
// faults depending on how it was made.
void settle(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

// The committed counts: lines "NAME COUNT", '#' for comments.
std::map<std::string, long> expectedCounts(const std::string& path)
{
    std::map<std::string, long> counts;
    std::istringstream in(readWhole(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name;
        long count;
        if (fields >> name >> count)
            counts[name] = count;
    }
    return counts;
}

// Whether a FUSE mount of `from` at `at` by bindfs can be made here.
bool mountFuse(const std::string& from, const std::string& at)
{
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        return false;
    int status = waitFor(spawn({"bindfs", from, at}, baseEnv()));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void unmountFuse(const std::string& at)
{
    waitFor(spawn({"fusermount", "-u", at}, baseEnv()));
}

// How `c` made its key file on a first start: by an anonymous file, or a
// temporary name.
std::string wayOf(const Contender& c)
{
    const std::string log = work + "/way.log";
    c.before();
    std::vector<std::string> argv = {"strace", "-qq", "-e", "trace=openat", "-o", log};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    expectSuccess("strace " + c.name, waitFor(spawn(argv, c.env)));
    const std::string calls = readWhole(log);
    if (calls.find(".incomplete-") != std::string::npos)
        return "temporary name";
    return calls.find("O_TMPFILE") != std::string::npos ? "anonymous file" : "?";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench WORKDIR REPETITIONS PREVIOUS EXPECTED TMPFS\n");
        return 2;
    }
    work = argv[1];
    const int reps = std::atoi(argv[2]);
    const std::string previous = argv[3];
    const std::string expectedFile = argv[4];
    const std::string shm = argv[5];
    const std::string young = work + "/young.key", old = work + "/old/key";
    // Younger than ten minutes by its change time, which only the kernel
    // sets, to now: every start flushes it. The old key's change time was
    // dated two hours back in the image of its file system, and nothing
    // here touches its times (that would make its change time now): no
    // start flushes it. Neither is read in an hour in which a start looks
    // for leftovers (two hours is past the first hour and far from the
    // 25th).
    auto youngKey = [young] { makeYoung(young); };
    const bool hasOld = ::access(old.c_str(), R_OK) == 0;
    const timespec oldChanged = hasOld ? oldStatus(old).st_ctim : timespec{};
    const std::string noOld = "skipped: no old key's file system mounted (bench/run mounts its image as root)";
    auto on = [](const std::string& name, const std::string& binary, const std::string& key,
                 std::function<void()> before) {
        return Contender{name, {work + "/" + binary, "-output", key}, baseEnv(), std::move(before)};
    };
    const std::string prev = "previous release (" + previous + ")";
    for (const char* binary : {"launcher", "launcher-static", "launcher-dynamic", "previous", "floor", "floor-copy",
                               "floor-static", "floor-previous", "bin/tolvend"})
        settle(work + "/" + binary);

    // 1. A later start, the path of every restart: on a young key and an
    //    old one, the launcher beside the floor and the previous release;
    //    then the other ways of starting, in fewer rounds.
    std::vector<Contender> later = {
        on("launcher", "launcher", young, youngKey),
        on("floor", "floor", young, youngKey),
        on(prev, "previous", young, youngKey),
    };
    if (hasOld)
        for (auto [name, binary] : {std::pair<std::string, std::string>{"launcher, old key", "launcher"},
                                    {"floor, old key", "floor"},
                                    {prev + ", old key", "previous"}})
            later.push_back(on(name, binary, old, [] {}));
    // The floor against a copy of itself: what the measurement's own noise
    // makes of two equal starts.
    later.push_back(on("floor, a second copy of it", "floor-copy", young, youngKey));
    std::vector<Contender> others = {
        later[0],
        later[1],
        on("launcher linked -static", "launcher-static", young, youngKey),
        on("floor linked -static", "floor-static", young, youngKey),
        on("floor of " + previous + " (three handlers, -static)", "floor-previous", young, youngKey),
        on("launcher (dynamic)", "launcher-dynamic", young, youngKey),
        {"tini", {"tini", "-s", "--", "tolvend", "-k", "x"}},
        {"shell entrypoint", {"/bin/sh", work + "/entrypoint.sh", "-output", young}, baseEnv(), youngKey},
        {"server alone", {work + "/bin/tolvend", "-k", "x"}},
    };
    say("## Later start (" + std::to_string(reps) + " rounds, each contender once in each order per round)");
    say();
    auto times = interleaved(later, reps);
    say("| start | median ms | CPU ms | ÷ floor, wall (quartiles) | ÷ floor, CPU | ÷ previous release, wall (quartiles) | ÷ previous, CPU |");
    say("|---|---|---|---|---|---|---|");
    for (const char* key : {"", ", old key"}) {
        if (*key != '\0' && !hasOld) {
            say("| launcher, old key | " + noOld + " | | | | | |");
            continue;
        }
        const std::string floor = "floor" + std::string(key), before = prev + key;
        std::vector<std::string> rows = {"launcher" + std::string(key), floor, before};
        if (*key == '\0')
            rows.push_back("floor, a second copy of it");
        for (const std::string& name : rows)
            say("| " + name + " | " + fmt("%.3f", medianWall(times[name])) + " | " + fmt("%.3f", medianCpu(times[name])) +
                " | " + show(ratio(times[name], times[floor])) + " | " + fmt("%.3f", ratio(times[name], times[floor], true).median) +
                " | " + show(ratio(times[name], times[before])) + " | " + fmt("%.3f", ratio(times[name], times[before], true).median) + " |");
    }
    say();
    const int otherReps = std::max(reps / 4, 20);
    auto otherTimes = interleaved(others, otherReps);
    say("| other start, young key (" + std::to_string(otherReps) + " rounds) | median ms | ÷ floor, wall (quartiles) | ÷ launcher, wall (quartiles) |");
    say("|---|---|---|---|");
    for (const Contender& c : others)
        say("| " + c.name + " | " + fmt("%.3f", medianWall(otherTimes[c.name])) + " | " +
            show(ratio(otherTimes[c.name], otherTimes["floor"])) + " | " + show(ratio(otherTimes[c.name], otherTimes["launcher"])) + " |");
    say();

    // 2. What decides a later start: the same on every run.
    say("## What a later start does (the same on every run)");
    say();
    const int faultRuns = 50;
    say("| start | system calls (own and spawning child) | page faults of its own process (mean of " +
        std::to_string(faultRuns) + ") | instructions of its own process | binary bytes |");
    say("|---|---|---|---|---|");
    std::map<std::string, long> counted;
    std::vector<Contender> counting(later.begin(), later.end() - 1); // not the floor's copy
    counting.insert(counting.end(), others.begin() + 2, others.begin() + 5);
    for (const Contender& c : counting) {
        if (!hasOld && &c == &counting[3])
            say("| launcher, old key | " + noOld + " | | | |");
        const long calls = systemCalls(c);
        counted[c.name] = calls;
        say("| " + c.name + " | " + std::to_string(calls) + " | " + fmt("%.2f", pageFaults(c, faultRuns)) + " | " +
            withCommas(instructions(c)) + " | " + withCommas(fileSize(c.argv[0])) + " |");
    }
    say();
    say("Calls of the launcher's own process, later start, young key: " + callsByName(later[0]) + ".");
    say();
    say("Calls of the floor's own process, later start, young key: " + callsByName(later[1]) + ".");
    say();

    // 3. The guard: a later start makes no more system calls than counted.
    const auto expected = expectedCounts(expectedFile);
    say("## System calls of a later start against " + std::filesystem::path(expectedFile).filename().string());
    say();
    say("| start | counted | expected at most | verdict |");
    say("|---|---|---|---|");
    for (auto [label, name] : {std::pair<std::string, std::string>{"young", "launcher"}, {"old", "launcher, old key"}}) {
        const auto want = expected.find(label);
        if (!counted.contains(name)) {
            say("| " + name + " | | " + (want == expected.end() ? "?" : std::to_string(want->second)) + " | " + noOld + " |");
            continue;
        }
        const long got = counted[name];
        std::string verdict;
        if (want == expected.end()) {
            verdict = "FAILED: no count for \"" + label + "\"";
            failed = true;
        } else if (got > want->second) {
            verdict = "FAILED: " + std::to_string(got - want->second) + " more";
            failed = true;
        } else if (got < want->second) {
            verdict = "ok, " + std::to_string(want->second - got) + " fewer: lower the count";
        } else {
            verdict = "ok";
        }
        say("| " + name + " | " + std::to_string(got) + " | " +
            (want == expected.end() ? "?" : std::to_string(want->second)) + " | " + verdict + " |");
    }
    say();
    // The old key's starts are over: its change time must be the one it had
    // before them, or some start or step here changed the file after all.
    if (hasOld) {
        const struct stat now = oldStatus(old);
        if (now.st_ctim.tv_sec != oldChanged.tv_sec || now.st_ctim.tv_nsec != oldChanged.tv_nsec) {
            say("The old key's change time moved during the run: FAILED.");
            failed = true;
        } else {
            say("The old key's change time after its starts: as before them, " +
                std::to_string(::time(nullptr) - now.st_ctim.tv_sec) + " s back.");
        }
        say();
    }

    // 4. A first start: the key file made, on tmpfs (an anonymous file) and
    //    on a FUSE mount (a temporary name), beside the floor doing the same
    //    writes and flushes.
    {
        namespace fs = std::filesystem;
        const std::string fuseFrom = work + "/fuse-from", fuseAt = work + "/fuse";
        fs::create_directories(shm);
        fs::create_directories(fuseFrom);
        fs::create_directories(fuseAt);
        const bool fuse = mountFuse(fuseFrom, fuseAt);
        const int firstReps = std::max(reps / 4, 20);
        say("## First start (" + std::to_string(firstReps) + " rounds, each contender once in each order per round)");
        say();
        say("| file system | way | start | median ms | ÷ floor, wall (quartiles) | ÷ previous release, wall (quartiles) | system calls |");
        say("|---|---|---|---|---|---|---|");
        std::vector<std::pair<std::string, std::string>> places = {{"tmpfs (/dev/shm)", shm}};
        if (fuse)
            places.push_back({"FUSE (bindfs)", fuseAt});
        for (auto& [label, dir] : places) {
            const std::string key = dir + "/key";
            auto fresh = [key] { removeKey(key); };
            std::vector<Contender> first = {on("launcher", "launcher", key, fresh), on("floor", "floor", key, fresh),
                                            on(prev, "previous", key, fresh)};
            auto firstTimes = interleaved(first, firstReps, 5);
            for (const Contender& c : first)
                say("| " + label + " | " + wayOf(c) + " | " + c.name + " | " + fmt("%.3f", medianWall(firstTimes[c.name])) +
                    " | " + show(ratio(firstTimes[c.name], firstTimes["floor"])) + " | " +
                    show(ratio(firstTimes[c.name], firstTimes[prev])) + " | " + std::to_string(systemCalls(c)) + " |");
            removeKey(key);
        }
        if (!fuse)
            say("| FUSE (bindfs) | | skipped: bindfs needs root and /dev/fuse | | | | |");
        say();
        if (fuse)
            unmountFuse(fuseAt);
    }

    // 5. Memory and wake-ups while the server runs.
    const std::string hold = work + "/hold";
    say("## While the server runs (median of 9 starts each, interleaved)");
    say();
    say("| start | private dirty KiB | private clean KiB | resident KiB |");
    say("|---|---|---|---|");
    {
        const std::vector<Contender> held = {later[0], later[1], later[2], others[2], others[3]};
        std::map<std::string, std::vector<double>> dirty, clean, rss;
        for (int i = 0; i < 9; ++i)
            for (const Contender& c : held) {
                pid_t pid = startHeld(c, hold);
                dirty[c.name].push_back(static_cast<double>(statusField(pid, "smaps_rollup", "Private_Dirty")));
                clean[c.name].push_back(static_cast<double>(statusField(pid, "smaps_rollup", "Private_Clean")));
                rss[c.name].push_back(static_cast<double>(statusField(pid, "smaps_rollup", "Rss")));
                release(pid, hold);
            }
        for (const Contender& c : held)
            say("| " + c.name + " | " + fmt("%.0f", median(dirty[c.name])) + " | " + fmt("%.0f", median(clean[c.name])) +
                " | " + fmt("%.0f", median(rss[c.name])) + " |");
    }
    say();
    {
        pid_t pid = startHeld(later[0], hold);
        long voluntary = statusField(pid, "status", "voluntary_ctxt_switches");
        long involuntary = statusField(pid, "status", "nonvoluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        long voluntaryAfter = statusField(pid, "status", "voluntary_ctxt_switches");
        long involuntaryAfter = statusField(pid, "status", "nonvoluntary_ctxt_switches");
        release(pid, hold);
        say("Launcher context switches during 10 s of a running server: voluntary " +
            std::to_string(voluntaryAfter - voluntary) + ", involuntary " + std::to_string(involuntaryAfter - involuntary) + ".");
        say();
    }

    // 6. Scaling with the environment, the key and PATH: every case in every
    //    round, its contenders once in each order.
    struct Case {
        std::string label, kind;
        long x;
        std::vector<std::string> env;
        std::string key;
    };
    std::vector<Case> cases;
    auto addCase = [&](std::string label, std::string kind, long x, const std::string& content,
                       std::vector<std::string> env) {
        std::string keyFile = work + "/scale" + std::to_string(cases.size()) + ".key";
        std::ofstream(keyFile, std::ios::trunc) << content;
        cases.push_back({std::move(label), std::move(kind), x, std::move(env), keyFile});
    };
    const std::string key64(64, 'k');
    addCase("baseline: 3 variables, 64-byte key, PATH of 1 entry", "base", 3, key64, baseEnv());
    for (int vars : {1000, 10000, 50000}) {
        auto env = baseEnv();
        for (int i = 0; i < vars; ++i) // one in ten repeats an earlier name
            env.push_back("BENCH_VAR_" + std::to_string(i % 10 == 9 ? i / 2 : i) + "=value" + std::to_string(i));
        addCase("environment of " + std::to_string(vars) + " variables", "env", vars, key64, env);
    }
    addCase("key of 131071 bytes", "key", 131071, std::string(131071, 'k'), baseEnv());
    {
        std::string path = "PATH=";
        for (int i = 0; i < 1000; ++i)
            path += "/nonexistent/dir" + std::to_string(i) + ":";
        auto env = baseEnv();
        env[0] = path + work + "/bin";
        addCase("PATH with 1000 entries before the match", "path", 1000, key64, env);
    }
    const std::vector<std::pair<std::string, std::string>> scaled = {
        {"launcher", "launcher"}, {"floor", "floor"}, {"floor of " + previous, "floor-previous"}};
    std::vector<Contender> all;
    for (const Case& c : cases)
        for (auto& [name, binary] : scaled) {
            Contender k = on(c.label + "/" + name, binary, c.key, [] {});
            k.env = c.env;
            all.push_back(k);
        }
    const int scaleReps = std::max(reps / 4, 20);
    auto scaleTimes = interleaved(all, scaleReps, 3);
    say("## Scaling (" + std::to_string(scaleReps) + " rounds of every case; median ms over each one's baseline)");
    say();
    say("| case | launcher | floor | floor of " + previous + " (no de-duplication) |");
    say("|---|---|---|---|");
    std::ofstream plot(work + "/environment.dat");
    std::map<std::string, std::map<std::string, double>> over;
    for (const Case& c : cases) {
        std::string row = "| " + c.label;
        std::vector<double> columns;
        for (auto& [name, binary] : scaled) {
            const double base = medianWall(scaleTimes[cases[0].label + "/" + name]);
            const double t = medianWall(scaleTimes[c.label + "/" + name]);
            over[c.label][name] = t - base;
            columns.push_back(t - base);
            row += " | " + fmt("%.3f", t) + (c.kind == "base" ? "" : " (" + fmt("%+.3f", t - base) + ")");
        }
        say(row + " |");
        if (c.kind == "base" || c.kind == "env")
            plot << c.x << " " << columns[0] << " " << columns[1] << " " << columns[2] << "\n";
    }
    say();
    const std::string big = "environment of 50000 variables";
    say("Per variable of the environment, 50,000 over 3 variables: launcher " +
        fmt("%.0f", over[big]["launcher"] * 1e6 / 49997) + " ns, floor " + fmt("%.0f", over[big]["floor"] * 1e6 / 49997) +
        " ns, floor of " + previous + " " + fmt("%.0f", over[big]["floor of " + previous] * 1e6 / 49997) + " ns.");
    say();

    std::ofstream(work + "/results.md") << report.str();
    if (failed) {
        std::fprintf(stderr, "a later start makes more system calls than %s counts, or the old key changed\n",
                     expectedFile.c_str());
        return 1;
    }
    return 0;
}
