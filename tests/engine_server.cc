// SPDX-License-Identifier: MIT
// A server for the container tests, started as "tolvend -k KEY". Like a real
// server it leaves processes of its own behind and takes a moment to shut
// down:
// - at start it leaves two orphans: one that lives on until the end of the
//   container, and one that ends at once, which becomes a zombie unless the
//   container's first process reaps it;
// - the first hang-up, interrupt or termination starts a shutdown of
//   SHUTDOWN_MS milliseconds (500 unless the environment says otherwise),
//   which ends with status 0;
// - another of them during the shutdown is taken as "stop now": it cuts the
//   shutdown short with status 1.
// It says each step on standard output, never the key.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void say(const char* format, const char* word = "", long number = 0)
{
    char line[256];
    int length = std::snprintf(line, sizeof line, format, word, number);
    if (length > 0 && ::write(STDOUT_FILENO, line, static_cast<size_t>(length)) < 0)
        return; // nobody reads the output: the server goes on all the same
}

const char* nameOf(int signal)
{
    return signal == SIGHUP ? "hangup" : signal == SIGINT ? "interrupt" : "termination";
}

void leaveOrphans()
{
    pid_t parent = ::fork();
    if (parent != 0) {
        if (parent > 0)
            ::waitpid(parent, nullptr, 0);
        return;
    }
    if (::fork() == 0) { // lives on
        for (;;)
            ::pause();
    }
    if (::fork() == 0) // ends at once
        ::_exit(0);
    ::_exit(0);
}

long millisecondsUntil(const timespec& end)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "-k") != 0) {
        say("usage: tolvend -k KEY\n");
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);

    long shutdownMs = 500;
    if (const char* given = std::getenv("SHUTDOWN_MS"))
        shutdownMs = std::atol(given);

    leaveOrphans();
    say("server: started%s as process %ld\n", "", static_cast<long>(::getpid()));

    int first = -1;
    while (first < 0)
        first = ::sigwaitinfo(&stops, nullptr);
    say("server: %s received, shutting down\n", nameOf(first));

    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += shutdownMs / 1000;
    end.tv_nsec += (shutdownMs % 1000) * 1000000;
    if (end.tv_nsec >= 1000000000) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000;
    }
    for (long left = millisecondsUntil(end); left > 0; left = millisecondsUntil(end)) {
        timespec wait{left / 1000, (left % 1000) * 1000000};
        int again = ::sigtimedwait(&stops, nullptr, &wait);
        if (again > 0) {
            say("server: %s received again, stopping at once\n", nameOf(again));
            return 1;
        }
    }
    say("server: shutdown complete\n");
    return 0;
}
