// SPDX-License-Identifier: MIT
// stray-guard COMMAND [ARG...]: runs the command and fails when any process
// that it started, however deep, is still running after it ended. It adopts
// their orphans (it is a child subreaper), so that none can slip away by
// changing its parent or session. The survivors are named, then killed and
// reaped. Otherwise it ends with the command's own status.

#include "proc_files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: stray-guard COMMAND [ARG...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("stray-guard: prctl");
        return 2;
    }
    pid_t command = ::fork();
    if (command == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror("stray-guard: exec");
        ::_exit(127);
    }
    int status = 0;
    for (;;) { // reaps adopted orphans as they end, until the command ends
        int any = 0;
        pid_t pid = ::waitpid(-1, &any, 0);
        if (pid == command) {
            status = any;
            break;
        }
        if (pid < 0 && errno != EINTR) {
            std::perror("stray-guard: wait");
            return 2;
        }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) { // those that ended already
    }

    int strays = 0;
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> left = childrenOf(::getpid(), ::getpid());
        if (left.empty())
            break;
        for (pid_t pid : left) {
            if (stateOf(pid) == 'Z') {
                ::waitpid(pid, nullptr, 0); // it ended on its own just now
                continue;
            }
            ++strays;
            std::fprintf(stderr, "stray-guard: process %d outlived the command: %s\n", static_cast<int>(pid),
                         commandLineOf(pid).c_str());
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : left)
            ::waitpid(pid, nullptr, 0);
    }
    if (strays > 0) {
        std::fprintf(stderr, "stray-guard: %d process(es) left behind by %s\n", strays, argv[1]);
        return 1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
