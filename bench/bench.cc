// SPDX-License-Identifier: MIT
// Measures what the launcher costs beside its alternatives, side by side in
// one run: start-up time in front of a trivial server, resident memory and
// wake-ups while the server runs, and how start-up grows with the size of
// the environment, the key and PATH.
//
// Usage: bench WORKDIR REPETITIONS
// WORKDIR holds bin/tolvend (the trivial server), launcher, launcher-dynamic,
// floor and entrypoint.sh; tini is taken from PATH.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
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

struct Contender {
    std::string name;
    std::vector<std::string> argv;
};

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

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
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

int waitFor(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Milliseconds from start to end of one run.
double timeOnce(const Contender& c, const std::vector<std::string>& env)
{
    double start = nowMs();
    int status = waitFor(spawn(c.argv, env));
    double elapsed = nowMs() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed with wait status %d\n", c.name.c_str(), status);
        std::exit(1);
    }
    return elapsed;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> baseEnv()
{
    return {"PATH=" + work + "/bin:/usr/bin:/bin", "HOME=/nonexistent", "LANG=C"};
}

long statusField(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

// Starts `c` with a server that runs until released; yields the contender's pid
// once the server is up.
pid_t startHeld(const Contender& c, const std::string& hold)
{
    std::ofstream(hold).put('x');
    auto env = baseEnv();
    env.push_back("BENCH_HOLD=" + hold);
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

std::string fmt(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench WORKDIR REPETITIONS\n");
        return 2;
    }
    work = argv[1];
    const int reps = std::atoi(argv[2]);
    const std::string key = work + "/key";
    std::vector<Contender> contenders = {
        {"launcher (static)", {work + "/launcher", "-output", key}},
        {"floor: minimal C", {work + "/floor", "-output", key}},
        {"launcher (dynamic)", {work + "/launcher-dynamic", "-output", key}},
        {"tini", {"tini", "-s", "--", "tolvend", "-k", "x"}},
        {"shell entrypoint", {"/bin/sh", work + "/entrypoint.sh", "-output", key}},
        {"server alone", {work + "/bin/tolvend", "-k", "x"}},
    };
    std::ostringstream report;
    auto say = [&](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        report << line << "\n";
    };

    // 1. Start-up time, all contenders interleaved, the order rotating.
    std::map<std::string, std::vector<double>> times;
    for (int warm = 0; warm < 20; ++warm)
        for (auto& c : contenders)
            timeOnce(c, baseEnv());
    for (int r = 0; r < reps; ++r)
        for (size_t i = 0; i < contenders.size(); ++i) {
            const Contender& c = contenders[(i + static_cast<size_t>(r)) % contenders.size()];
            times[c.name].push_back(timeOnce(c, baseEnv()));
        }
    auto pairwise = [&](const std::string& a, const std::string& b) {
        std::vector<double> ratios;
        for (int r = 0; r < reps; ++r)
            ratios.push_back(times[a][static_cast<size_t>(r)] / times[b][static_cast<size_t>(r)]);
        return median(ratios);
    };
    say("## Start-up in front of a trivial server (" + std::to_string(reps) + " runs each, interleaved)");
    say("");
    say("| contender | median ms | ratio to floor (pairwise median) | ratio to tini (pairwise median) |");
    say("|---|---|---|---|");
    for (auto& c : contenders)
        say("| " + c.name + " | " + fmt("%.3f", median(times[c.name])) + " | " +
            fmt("%.2f", pairwise(c.name, "floor: minimal C")) + " | " + fmt("%.2f", pairwise(c.name, "tini")) + " |");
    say("");

    // 2. Resident memory while the server runs.
    const std::string hold = work + "/hold";
    say("## While the server runs");
    say("");
    say("| contender | resident KiB (VmRSS) |");
    say("|---|---|");
    for (auto& c : contenders) {
        if (c.name == "server alone")
            continue;
        std::vector<double> rss;
        for (int i = 0; i < 5; ++i) {
            pid_t pid = startHeld(c, hold);
            rss.push_back(static_cast<double>(statusField(pid, "VmRSS")));
            release(pid, hold);
        }
        say("| " + c.name + " | " + fmt("%.0f", median(rss)) + " |");
    }
    say("");

    // 3. Wake-ups while waiting: context switches over ten seconds of a running server.
    {
        pid_t pid = startHeld(contenders[0], hold);
        long voluntary = statusField(pid, "voluntary_ctxt_switches");
        long involuntary = statusField(pid, "nonvoluntary_ctxt_switches");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        long voluntaryAfter = statusField(pid, "voluntary_ctxt_switches");
        long involuntaryAfter = statusField(pid, "nonvoluntary_ctxt_switches");
        release(pid, hold);
        say("Launcher context switches during 10 s of a running server: voluntary " +
            std::to_string(voluntaryAfter - voluntary) + " (from " + std::to_string(voluntary) + "), involuntary " +
            std::to_string(involuntaryAfter - involuntary) + ".");
        say("");
    }

    // 4. Scaling of the launcher's start-up with the environment, the key and
    //    PATH, all cases interleaved with the baseline, the order rotating;
    //    the launcher and the floor take turns at going first.
    struct Case {
        std::string label, kind;
        long x;
        std::vector<std::string> env;
        Contender launcher, floor;
        std::vector<double> launcherMs, floorMs;
    };
    std::vector<Case> cases;
    auto addCase = [&](std::string label, std::string kind, long x, const std::string& keyContent,
                       std::vector<std::string> env) {
        std::string keyFile = work + "/scale" + std::to_string(cases.size()) + ".key";
        std::ofstream(keyFile, std::ios::trunc) << keyContent;
        cases.push_back({std::move(label), std::move(kind), x, std::move(env),
                         {"launcher", {work + "/launcher", "-output", keyFile}},
                         {"floor", {work + "/floor", "-output", keyFile}}, {}, {}});
    };
    const std::string key64(64, 'k');
    addCase("baseline: 3 variables, 64-byte key, PATH of 1 entry", "base", 0, key64, baseEnv());
    for (int vars : {1000, 10000, 50000}) {
        auto env = baseEnv();
        for (int i = 0; i < vars; ++i) // one in ten repeats an earlier name
            env.push_back("BENCH_VAR_" + std::to_string(i % 10 == 9 ? i / 2 : i) + "=value" + std::to_string(i));
        addCase("environment of " + std::to_string(vars) + " variables", "env", vars, key64, env);
    }
    for (int size : {65536, 131071})
        addCase("key of " + std::to_string(size) + " bytes", "key", size,
                std::string(static_cast<size_t>(size), 'k'), baseEnv());
    for (int entries : {100, 1000}) {
        std::string path = "PATH=";
        for (int i = 0; i < entries; ++i)
            path += "/nonexistent/dir" + std::to_string(i) + ":";
        auto env = baseEnv();
        env[0] = path + work + "/bin";
        addCase("PATH with " + std::to_string(entries) + " entries before the match", "path", entries, key64, env);
    }
    const int scaleReps = std::max(reps / 4, 20);
    for (int r = 0; r < scaleReps; ++r)
        for (size_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[(i + static_cast<size_t>(r)) % cases.size()];
            if (r % 2 == 0) {
                c.launcherMs.push_back(timeOnce(c.launcher, c.env));
                c.floorMs.push_back(timeOnce(c.floor, c.env));
            } else {
                c.floorMs.push_back(timeOnce(c.floor, c.env));
                c.launcherMs.push_back(timeOnce(c.launcher, c.env));
            }
        }
    const double baseLauncher = median(cases[0].launcherMs), baseFloor = median(cases[0].floorMs);
    say("## Scaling (" + std::to_string(scaleReps) + " runs of each case, interleaved; median ms)");
    say("");
    say("| case | launcher ms | floor ms | launcher over its baseline | floor over its baseline |");
    say("|---|---|---|---|---|");
    std::ofstream plot(work + "/scaling.dat");
    std::map<std::string, double> overBase;
    for (auto& c : cases) {
        double l = median(c.launcherMs), f = median(c.floorMs);
        overBase[c.label] = l - baseLauncher;
        say("| " + c.label + " | " + fmt("%.3f", l) + " | " + fmt("%.3f", f) + " | " + fmt("%+.3f", l - baseLauncher) +
            " | " + fmt("%+.3f", f - baseFloor) + " |");
        if (c.kind != "base")
            plot << c.kind << " " << c.x << " " << l - baseLauncher << " " << f - baseFloor << "\n";
        else
            for (const char* kind : {"env", "key", "path"})
                plot << kind << " " << (std::string(kind) == "key" ? 64 : std::string(kind) == "env" ? 3 : 1)
                     << " 0 0\n";
    }
    say("");
    say("Environment cost, 50,000 over 10,000 variables (over the baseline): " +
        fmt("%.2f", overBase["environment of 50000 variables"] / overBase["environment of 10000 variables"]) + ".");
    std::ofstream(work + "/results.md") << report.str();
    return 0;
}
