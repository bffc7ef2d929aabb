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
