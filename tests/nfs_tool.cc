// SPDX-License-Identifier: MIT
// nfs-tool: what a client machine of the NFS tests does that busybox cannot,
// a static program in the guest's initramfs.
//
//   nfs-tool starts DIR PATH...
//       starts the launcher (/bin/tolvend-launcher -output PATH) once for
//       each PATH, all let go at the same moment once every one is ready;
//       start I's output and errors go to DIR/I.out and DIR/I.err, and when
//       it ends, its status and the milliseconds it took from the release
//       go to DIR/I.status as "STATUS MS PID" (a status of 128+N: ended by
//       signal N; PID the launcher's process id). Writes "nfs-tool:
//       released" on the console at the release, where the host sees it at
//       once (and keeps it when the machine's power is cut).

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "nfs-tool: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

bool writeFile(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

int starts(const std::string& dir, const std::vector<std::string>& paths)
{
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0)
        return fail("pipe");
    std::vector<pid_t> children;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string base = dir + "/" + std::to_string(i);
        pid_t child = ::fork();
        if (child < 0)
            return fail("fork");
        if (child == 0) {
            ::close(gate[1]);
            int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(120);
            // Until the gate closes: every start is ready by then.
            char byte;
            while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::execl("/bin/tolvend-launcher", "tolvend-launcher", "-output", paths[i].c_str(), nullptr);
            ::_exit(127);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    int console = ::open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const auto released = std::chrono::steady_clock::now();
    ::close(gate[1]);
    if (console >= 0) {
        const std::string mark = "nfs-tool: released\n";
        (void)!::write(console, mark.data(), mark.size());
        ::close(console);
    }
    size_t left = children.size();
    while (left > 0) {
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR)
            continue;
        if (ended < 0)
            return fail("waitpid");
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released)
                            .count();
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i] == ended) {
                const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                if (!writeFile(dir + "/" + std::to_string(i) + ".status", std::to_string(code) + " " + std::to_string(ms) + " " +
                                                                                    std::to_string(ended)))
                    return fail("write the status of start " + std::to_string(i));
                --left;
            }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "starts" && argc >= 4)
        return starts(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    std::fprintf(stderr, "usage: nfs-tool starts DIR PATH...\n");
    return 2;
}
