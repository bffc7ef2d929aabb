/* SPDX-License-Identifier: MIT */
/* The floor of the benchmark: the least a launcher in front of a server can
 * do. It hands the stop signals on to the server, reads the key file,
 * prints the success line, spawns "tolvend -k KEY" through PATH with the
 * signals' default dispositions and an empty mask, and waits for it. No key
 * generation, no checks beyond the system calls. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t server;

static void handOn(int signal)
{
    if (server != 0)
        kill(server, signal);
}

int main(int argc, char **argv)
{
    static const int stops[] = {SIGHUP, SIGINT, SIGTERM};
    struct sigaction action = {0};
    action.sa_handler = handOn;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (unsigned i = 0; i < sizeof stops / sizeof stops[0]; ++i)
        sigaction(stops[i], &action, NULL);

    static char key[131072];
    int fd = open(argc > 2 ? argv[2] : "/stevorn/var/vantorel.key", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    ssize_t n = read(fd, key, sizeof key - 1);
    close(fd);
    if (n < 0)
        return 2;
    key[n] = '\0';
    static const char line[] = "read vantorel key success!\n";
    if (write(1, line, sizeof line - 1) < 0)
        return 2;

    posix_spawnattr_t attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char *args[] = {"tolvend", "-k", key, NULL};
    pid_t pid;
    if (posix_spawnp(&pid, "tolvend", NULL, &attributes, args, environ) != 0)
        return 2;
    server = pid;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 2;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}
