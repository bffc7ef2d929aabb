// SPDX-License-Identifier: MIT
#pragma once

// Small helpers for reading files such as those of /proc, shared by the test
// programs: the process tests, the fake server and the stray guard.

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// What is left to read from `fd`.
inline std::string readToEnd(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// The whole content of `path`; empty when it cannot be opened.
inline std::string readWhole(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = readToEnd(fd);
    ::close(fd);
    return text;
}

// The children of thread `task` of process `process`, as the kernel lists them.
inline std::vector<pid_t> childrenOf(pid_t process, pid_t task)
{
    std::vector<pid_t> out;
    std::string list =
        readWhole("/proc/" + std::to_string(process) + "/task/" + std::to_string(task) + "/children");
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(' ', at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at)
            out.push_back(std::stoi(list.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// The state letter of `pid` in /proc ('Z' for a zombie, 'T' or 't' for a
// stopped one), or 0 when it is gone.
inline char stateOf(pid_t pid)
{
    std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// The command line of `pid`, its arguments joined by spaces.
inline std::string commandLineOf(pid_t pid)
{
    std::string args = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
    while (!args.empty() && args.back() == '\0')
        args.pop_back();
    for (char& c : args)
        if (c == '\0')
            c = ' ';
    return args;
}
