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
// A line "ignore N" before that ignores signal N from the moment the record
// appears. The record is written to a temporary name and renamed, so a reader
// never sees half of it.

#include "proc_files.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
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

    std::string behaviour = readWhole(dir + "/behaviour");
    size_t line = 0; // where the line after the "ignore" lines begins
    for (int ignored; std::sscanf(behaviour.c_str() + line, "ignore %d", &ignored) == 1;) {
        std::signal(ignored, SIG_IGN);
        line = std::min(behaviour.find('\n', line), behaviour.size() - 1) + 1;
    }

    std::string tmp = dir + "/record.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        return 98;
    ::close(fd);
    ::rename(tmp.c_str(), (dir + "/record").c_str());

    int number = 0;
    char verb[16] = "exit";
    std::sscanf(behaviour.c_str() + line, "%15s %d", verb, &number);
    std::string what = verb;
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
            if (waited >= 30'000)
                return 96;
            ::usleep(5000);
        }
    }
    if (what == "detach") {
        pid_t child = ::fork();
        if (child == 0) {
            ::sleep(30);
            ::_exit(0);
        }
        std::string pid = std::to_string(child);
        int gfd = ::open((dir + "/grandchild.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (gfd < 0 || ::write(gfd, pid.data(), pid.size()) < 0)
            return 95;
        ::close(gfd);
        ::rename((dir + "/grandchild.tmp").c_str(), (dir + "/grandchild").c_str());
    }
    return number;
}
