/* SPDX-License-Identifier: MIT */
/* The floor of the benchmark: the least a launcher can do. It reads the key
 * file, prints the success line, spawns "tolvend -k KEY" through PATH and
 * waits for it. No key generation, no checks beyond the system calls. */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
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
    char *args[] = {"tolvend", "-k", key, NULL};
    pid_t pid;
    if (posix_spawnp(&pid, "tolvend", NULL, NULL, args, environ) != 0)
        return 2;
    int status;
    if (waitpid(pid, &status, 0) < 0)
        return 2;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
}
