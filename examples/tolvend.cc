// SPDX-License-Identifier: MIT
// An example server for trying the launcher: it says that it started and how
// long its key is (never the key itself), then ends with status 0 after two
// seconds, or at once on an interrupt or termination signal.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "-k") != 0) {
        std::fprintf(stderr, "usage: tolvend -k KEY\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::printf("tolvend (example): started as process %d with a key of %zu bytes\n", static_cast<int>(getpid()),
                std::strlen(argv[2]));
    std::fflush(stdout);

    timespec moment{2, 0};
    int signal = sigtimedwait(&stop, nullptr, &moment);
    if (signal > 0)
        std::printf("tolvend (example): %s received, stopping\n", signal == SIGINT ? "interrupt" : "termination");
    std::printf("tolvend (example): done\n");
    return 0;
}
