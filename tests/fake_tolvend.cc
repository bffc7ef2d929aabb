// SPDX-License-Identifier: MIT
// A stand-in for the server in tests. It records what it was started with
// to the file "record" beside itself, then does what the file "behaviour"
// beside it says:
//   exit N      end with status N (the default, with 0)
//   signal N    end by signal N
//   core N      end by signal N, leaving a core image where the system writes one
//   wait N      wait until a file "release" appears beside it, then exit N;
//               after 30 seconds without one, exit 96
//   detach N    leave a child behind that holds the standard streams for 30
//               seconds and writes its process id to "grandchild", then exit N
//   linger N    shut down like a real server on hang-up, interrupt or
//               termination: the first one writes "stopping", the shutdown
//               takes N milliseconds, and then the numbers of all the stop
//               signals received are written to "stopped" before exit 0;
//               after 30 seconds without one, exit 96
//   hold        the same, but the shutdown lasts until a file "release"
//               appears beside it, and the numbers received so far are
//               written to "received" as each one comes
// Lingering or holding, the server blocks the stop signals before the
// record appears, so that none that a reader of the record sends is lost.
// Lines before that: "setsid", as the first line, moves the server into a
// session and process group of its own (away from the launcher's group and
// its terminal) before it records anything; "ignore N" ignores signal N
// from the moment the record appears; "orphan" leaves behind, before the
// record, a process whose parent has ended, and that, once it has been
// adopted, writes the process id of its new parent to "orphan" and ends.
// Files are written to a temporary name and renamed, so a reader never sees
// half of one.

#include "proc_files.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string escape(const char* s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

std::string escape(const std::string& s)
{
    return escape(s.data(), s.size());
}

void field(std::string& out, const char* name, const std::string& value)
{
    out += name;
    out += '\t';
    out += escape(value);
    out += '\n';
}

// Writes `text` to the file `name` in `dir`, whole or not at all.
bool publish(const std::string& dir, const std::string& name, const std::string& text)
{
    std::string tmp = dir + "/" + name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) == 0;
}

long millisecondsSince(const timespec& start)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
}

sigset_t stopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&stops, signal);
    return stops;
}

// Blocks hang-up, interrupt and termination, at their default action also
// where they were ignored at start, for `linger` to wait for.
void blockStops()
{
    for (int signal : {SIGHUP, SIGINT, SIGTERM})
        std::signal(signal, SIG_DFL);
    sigset_t stops = stopSignals();
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
}

bool released(const std::string& dir)
{
    return ::access((dir + "/release").c_str(), F_OK) == 0;
}

// Waits for hang-up, interrupt or termination (blocked already) and shuts
// down in `shutdownMs` milliseconds, or until released when that is
// negative, counting every stop signal that arrives until the end.
int linger(const std::string& dir, long shutdownMs)
{
    const sigset_t stops = stopSignals();
    const timespec tick{0, 5'000'000};
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int first;
    while ((first = ::sigtimedwait(&stops, nullptr, &tick)) < 0)
        if (millisecondsSince(start) > 30'000)
            return 96;
    if (!publish(dir, "stopping", ""))
        return 95;
    std::string received = std::to_string(first);
    const bool held = shutdownMs < 0;
    if (held && !publish(dir, "received", received))
        return 95;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (held ? !released(dir) : millisecondsSince(start) < shutdownMs) {
        if (held && millisecondsSince(start) > 30'000)
            return 96;
        if (int signal = ::sigtimedwait(&stops, nullptr, &tick); signal > 0) {
            received.append(" ").append(std::to_string(signal));
            if (held && !publish(dir, "received", received))
                return 95;
        }
    }
    return publish(dir, "stopped", received) ? 0 : 95;
}

// Leaves behind a process whose parent has ended, and which, once it has
// been adopted, writes the process id of its new parent to "orphan" and
// ends (after 30 seconds without, it ends alone).
void leaveOrphan(const std::string& dir)
{
    pid_t parent = ::fork();
    if (parent == 0) {
        pid_t self = ::getpid();
        if (::fork() == 0) {
            for (int waited = 0; ::getppid() == self; waited += 1) {
                if (waited >= 30'000)
                    ::_exit(1);
                ::usleep(1000);
            }
            publish(dir, "orphan", std::to_string(::getppid()));
        }
        ::_exit(0);
    }
    ::waitpid(parent, nullptr, 0);
}

std::string statusLine(const std::string& status, const char* name)
{
    size_t at = status.find(std::string(name) + ":\t");
    if (at == std::string::npos)
        return "";
    size_t start = at + std::strlen(name) + 2;
    return status.substr(start, status.find('\n', start) - start);
}

std::string stdinState()
{
    struct stat in {}, null {};
    bool isNull = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                  in.st_rdev == null.st_rdev;
    pollfd p{0, POLLIN, 0};
    char c;
    bool atEnd = ::poll(&p, 1, 0) == 1 && ::read(0, &c, 1) == 0;
    return std::string(isNull ? "null" : "other") + (atEnd ? " at-end" : " waiting");
}

} // namespace

int main(int argc, char** argv)
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0)
        return 99;
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    std::string behaviour = readWhole(dir + "/behaviour");
    if (behaviour.starts_with("setsid\n")) {
        if (::setsid() < 0)
            return 93;
        behaviour.erase(0, 7);
    }

    std::string out;
    field(out, "exe", std::string(self, static_cast<size_t>(n)));
    field(out, "pid", std::to_string(::getpid()));
    field(out, "pgid", std::to_string(::getpgrp()));
    field(out, "sid", std::to_string(::getsid(0)));
    for (int i = 0; i < argc; ++i)
        field(out, "arg", argv[i]);
    for (char** e = environ; *e != nullptr; ++e)
        field(out, "env", *e);
    char cwd[4096];
    field(out, "cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    field(out, "stdin", stdinState());
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(fds)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd == ::dirfd(fds))
                continue;
            char target[4096];
            ssize_t len = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                                     sizeof target);
            field(out, "fd", std::to_string(fd) + " " + std::string(target, len > 0 ? static_cast<size_t>(len) : 0));
        }
        ::closedir(fds);
    }
    std::string status = readWhole("/proc/self/status");
    for (const char* name : {"SigBlk", "SigIgn", "SigCgt"})
        field(out, name, statusLine(status, name));
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    field(out, "nofile", std::to_string(files.rlim_cur) + " " + std::to_string(files.rlim_max));

    size_t line = 0; // where the line after the "ignore" and "orphan" lines begins
    for (int ignored;; line = std::min(behaviour.find('\n', line), behaviour.size() - 1) + 1) {
        if (std::sscanf(behaviour.c_str() + line, "ignore %d", &ignored) == 1)
            std::signal(ignored, SIG_IGN);
        else if (behaviour.compare(line, 7, "orphan\n") == 0)
            leaveOrphan(dir);
        else
            break;
    }

    int number = 0;
    char verb[16] = "exit";
    std::sscanf(behaviour.c_str() + line, "%15s %d", verb, &number);
    std::string what = verb;
    if (what == "linger" || what == "hold")
        blockStops();

    if (!publish(dir, "record", out))
        return 98;

    if (what == "signal" || what == "core") {
        rlimit core{0, 0};
        if (what == "core")
            core = {RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &core);
        std::signal(number, SIG_DFL);
        ::raise(number);
        return 97;
    }
    if (what == "wait") {
        std::string release = dir + "/release";
        for (int waited = 0; ::access(release.c_str(), F_OK) != 0; waited += 5) {
            // A test that could not adopt and wait for its server (under
            // qemu-user it is no subreaper) may have removed the directory
            // already: then nothing will release the server any more.
            if (waited >= 30'000 || ::access(dir.c_str(), F_OK) != 0)
                return 96;
            ::usleep(5000);
        }
    }
    if (what == "linger")
        return linger(dir, number);
    if (what == "hold")
        return linger(dir, -1);
    if (what == "detach") {
        pid_t child = ::fork();
        if (child < 0)
            return 94; // no process id to publish
        if (child == 0) {
            ::sleep(30);
            ::_exit(0);
        }
        if (!publish(dir, "grandchild", std::to_string(child)))
            return 95;
    }
    return number;
}
