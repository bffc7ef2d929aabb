/* SPDX-License-Identifier: MIT */
/* The floor of the benchmark: a minimal C launcher that does the same work
 * as the launcher, with the same system calls, and nothing else. It holds
 * the closed standard streams with the null device, sets every signal's
 * disposition as the launcher does, looks for the key file, reads it whole
 * or makes a new one as the launcher does (an anonymous file linked under
 * its name, or a temporary name linked and removed; flushed the same way),
 * flushes a key file it read as the launcher does unless its change time is
 * ten minutes old, looks for leftovers by the launcher's rule, prints the
 * success line,
 * searches PATH by the launcher's rules, and spawns "tolvend -k KEY" with
 * the null device as standard input, the launcher's dispositions and mask,
 * and the environment with each variable once (in place, by the same
 * table). It waits as the launcher does. It keeps no error texts, checks
 * nothing beyond the system calls' results, and knows no other way of
 * making a key file; every failure ends it with status 2.
 * Usage: floor -output KEYFILE */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t server;
static volatile sig_atomic_t stop;
static int first;

static void dieBy(int signal)
{
    struct sigaction dfl = {0};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, NULL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    raise(signal);
    _exit(128 + signal);
}

static void onStop(int signal, siginfo_t *info, void *context)
{
    (void)info;
    (void)context;
    if (!first || server == 0)
        dieBy(signal);
    if (stop == 0)
        stop = signal;
    kill(server, signal);
}

static void onReport(int signal, siginfo_t *info, void *context)
{
    (void)signal;
    (void)info;
    (void)context;
    static const char line[] = "panic: signal\n";
    (void)!write(2, line, sizeof line - 1);
    _exit(2);
}

static void set(int signal, void (*handler)(int), void (*informed)(int, siginfo_t *, void *))
{
    struct sigaction action = {0};
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (informed != NULL) {
        action.sa_sigaction = informed;
        action.sa_flags |= SA_SIGINFO;
    } else {
        action.sa_handler = handler;
    }
    sigaction(signal, &action, NULL);
}

static sigset_t setUpSignals(void)
{
    first = getpid() == 1;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        switch (signal) {
        case SIGKILL: case SIGSTOP: case SIGCONT: case SIGTSTP: case SIGTTIN: case SIGTTOU:
            break;
        case SIGHUP: case SIGINT: {
            struct sigaction start;
            sigaction(signal, NULL, &start);
            if (start.sa_handler != SIG_IGN)
                set(signal, NULL, onStop);
            break;
        }
        case SIGTERM:
            set(signal, NULL, onStop);
            break;
        case SIGQUIT: case SIGABRT: case SIGSYS: case SIGILL: case SIGTRAP: case SIGBUS: case SIGFPE:
        case SIGSEGV: case SIGSTKFLT:
            set(signal, NULL, onReport);
            break;
        case SIGCHLD:
            set(signal, SIG_DFL, NULL);
            break;
        case 32: case 33: { /* kept by the C library: asked of the kernel directly */
            struct { void (*handler)(int); unsigned long flags; void (*restorer)(void); unsigned long mask; } action = {SIG_IGN, 0, NULL, 0};
            syscall(SYS_rt_sigaction, signal, &action, NULL, sizeof action.mask);
            break;
        }
        default:
            set(signal, SIG_IGN, NULL);
        }
    }
    sigset_t none, start;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, &start);
    return start;
}

static sigset_t ending(void)
{
    sigset_t set;
    sigemptyset(&set);
    static const int signals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGSYS, SIGILL,
                                  SIGTRAP, SIGBUS, SIGFPE, SIGSEGV, SIGSTKFLT};
    for (unsigned i = 0; i < sizeof signals / sizeof signals[0]; ++i)
        sigaddset(&set, signals[i]);
    return set;
}

static void hold(int how)
{
    sigset_t set = ending();
    sigprocmask(how, &set, NULL);
}

/* ".NAME.incomplete-" in `out`; yields its length. */
static size_t temporaryPrefix(char *out, const char *name)
{
    size_t length = strlen(name);
    out[0] = '.';
    memcpy(out + 1, name, length);
    memcpy(out + 1 + length, ".incomplete-", sizeof ".incomplete-");
    return length + sizeof ".incomplete-";
}

/* Removes the leftovers of the key file `path` older than ten minutes.
 * (Neither this nor makeKey is inlined: their buffers would make the frame
 * of every start larger by pages, each probed and faulted in.) */
__attribute__((noinline)) static void removeLeftovers(const char *path, time_t now)
{
    char dir[4096];
    const char *slash = strrchr(path, '/');
    size_t length = slash == NULL ? 1 : slash == path ? 1 : (size_t)(slash - path);
    memcpy(dir, slash == NULL ? "." : path, length);
    dir[length] = '\0';
    const char *name = slash == NULL ? path : slash + 1;
    char prefix[300];
    size_t prefixLength = temporaryPrefix(prefix, name);
    DIR *stream = opendir(dir);
    if (stream == NULL)
        return;
    for (struct dirent *entry; (entry = readdir(stream)) != NULL;) {
        struct stat status;
        if (strncmp(entry->d_name, prefix, prefixLength) != 0 ||
            fstatat(dirfd(stream), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            now - (status.st_mtim.tv_sec <= now ? status.st_mtim.tv_sec : status.st_ctim.tv_sec) < 600)
            continue;
        unlinkat(dirfd(stream), entry->d_name, 0);
    }
    closedir(stream);
}

/* The launcher's rule for leftovers: they are looked for only from ten
 * minutes after the key file was made to an hour, then for an hour every
 * 25 hours. */
static void sweep(const char *path, const struct stat *key, time_t now)
{
    long age = now - key->st_mtim.tv_sec;
    if (S_ISREG(key->st_mode) && age >= 600 && age % (25 * 3600) < 3600)
        removeLeftovers(path, now);
}

/* Where a new key file `path` is made, as the launcher finds it: its
 * directory, opened O_PATH, and its name there in `name` (NAME_MAX + 1
 * bytes), the chain of symbolic links followed (40 at the most). -1 where
 * there is none. The text of a link goes on the heap, as the launcher's
 * does (on the stack it would fault in pages of its own). */
static int placeOf(const char *path, char *name)
{
    const char *last = strrchr(path, '/');
    size_t length = last == NULL ? 1 : last == path ? 1 : (size_t)(last - path);
    const char *base = last == NULL ? path : last + 1;
    char *link = malloc(4096);
    if (link == NULL || strlen(base) > NAME_MAX) {
        free(link);
        return -1;
    }
    strcpy(name, base);
    memcpy(link, last == NULL ? "." : path, length);
    link[length] = '\0';
    int at = open(link, O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int hop = 0; at >= 0 && hop <= 40; ++hop) {
        ssize_t n = readlinkat(at, name, link, 4096);
        if (n < 0 && (errno == EINVAL || errno == ENOENT)) {
            free(link);
            return at;
        }
        if (n <= 0 || n == 4096)
            break;
        link[n] = '\0';
        char *slash = strrchr(link, '/');
        if (strlen(slash == NULL ? link : slash + 1) > NAME_MAX)
            break;
        strcpy(name, slash == NULL ? link : slash + 1);
        if (name[0] == '\0')
            break;
        if (slash == NULL)
            continue;
        slash[slash == link ? 1 : 0] = '\0'; /* the directory part, "/" for the root */
        int next = openat(at, link, O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = next;
    }
    if (at >= 0)
        close(at);
    free(link);
    return -1;
}

/* The launcher's commit of a Btrfs that holds a key file just stored or
 * met, whose fsync may return early while another start's fsync of the same
 * file is on its way. */
static int commitBtrfs(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return -1;
    return fs.f_type == 0x9123683e ? syncfs(fd) : 0;
}

/* The launcher's flush of a key file it read and did not write, which its
 * status showed with `links` names: while it has a second name (its
 * writer's temporary one), asked again every 50 ms, 40 times at most; then
 * the place of its name found as for a new key file, the file flushed, and
 * the directory that holds its name; the whole file system where either
 * cannot be flushed or no place is found. */
__attribute__((noinline)) static int settle(const char *path, int fd, nlink_t links)
{
    for (int look = 0; links > 1 && look < 40; ++look) {
        const struct timespec pause = {0, 50000000};
        nanosleep(&pause, NULL);
        struct statx fresh;
        if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_NLINK, &fresh) != 0)
            return -1;
        links = fresh.stx_nlink;
    }
    char name[NAME_MAX + 1];
    int at = placeOf(path, name);
    if (fsync(fd) != 0 && (errno != EINVAL || syncfs(fd) != 0)) {
        if (at >= 0)
            close(at);
        return -1;
    }
    if (at < 0)
        return syncfs(fd);
    int directory = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flushed = directory < 0 ? -1 : fsync(directory);
    int refused = directory < 0 || (flushed != 0 && errno == EINVAL);
    if (directory >= 0)
        close(directory);
    if (refused)
        flushed = syncfs(fd);
    if (flushed == 0)
        flushed = commitBtrfs(fd);
    close(at);
    return flushed;
}

/* A new key, stored as the launcher stores it. */
__attribute__((noinline)) static int makeKey(const char *path, char *key)
{
    char name[NAME_MAX + 1];
    int at = placeOf(path, name);
    if (at < 0)
        return -1;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char random[48];
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random)
        return -1;
    for (int i = 0; i < 16; ++i) {
        uint32_t group = (uint32_t)random[3 * i] << 16 | (uint32_t)random[3 * i + 1] << 8 | random[3 * i + 2];
        for (int j = 0; j < 4; ++j)
            key[4 * i + j] = alphabet[group >> (18 - 6 * j) & 63];
    }
    key[64] = '\0';

    struct stat status;
    hold(SIG_BLOCK);
    char temporary[300] = "";
    int fd = openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        unsigned char digits[8];
        if (getrandom(digits, sizeof digits, GRND_NONBLOCK) != sizeof digits)
            return -1;
        size_t used = temporaryPrefix(temporary, name);
        for (int i = 0; i < 8; ++i) {
            temporary[used++] = "0123456789abcdef"[digits[i] >> 4];
            temporary[used++] = "0123456789abcdef"[digits[i] & 15];
        }
        temporary[used] = '\0';
        fd = openat(at, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || fstat(fd, &status) != 0)
            return -1;
    }
    if (write(fd, key, 64) != 64 || fsync(fd) != 0)
        return -1;
    if (temporary[0] == '\0' ? linkat(fd, "", at, name, AT_EMPTY_PATH) : linkat(at, temporary, at, name, 0))
        return -1;
    if (fsync(fd) != 0)
        return -1;
    int directory = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || fsync(directory) != 0 || close(directory) != 0 || commitBtrfs(fd) != 0 || close(fd) != 0)
        return -1;
    if (temporary[0] != '\0') {
        struct stat named;
        if (fstatat(at, temporary, &named, AT_SYMLINK_NOFOLLOW) != 0 || unlinkat(at, temporary, 0) != 0)
            return -1;
    }
    hold(SIG_UNBLOCK);
    close(at);
    return 64;
}

/* The environment for the server, in place: each variable once, with its
 * first value; empty entries dropped. The launcher's table of names, and
 * its hash (FNV-1a, read in one pass with the name). */
static void keepFirstOfEach(void)
{
    size_t count = 0;
    while (environ[count] != NULL)
        ++count;
    size_t size = 16;
    while (size < 2 * count)
        size *= 2;
    uint32_t *names = calloc(size, sizeof *names);
    if (names == NULL)
        exit(2);
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t from = ((uintptr_t)names + (uintptr_t)page - 1) & ~((uintptr_t)page - 1);
    uintptr_t to = ((uintptr_t)names + size * sizeof *names) & ~((uintptr_t)page - 1);
    if (from < to)
        madvise((void *)from, to - from, MADV_POPULATE_WRITE);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        char *entry = environ[i];
        if (entry[0] == '\0')
            continue;
        uint64_t hash = 14695981039346656037u;
        size_t length = 0;
        for (; entry[length] != '=' && entry[length] != '\0'; ++length)
            hash = (hash ^ (unsigned char)entry[length]) * 1099511628211u;
        if (entry[length] == '=') {
            size_t slot = (size_t)(hash ^ hash >> 32) & (size - 1);
            int repeated = 0;
            for (; names[slot] != 0; slot = (slot + 1) & (size - 1)) {
                const char *other = environ[names[slot] - 1];
                if (strncmp(other, entry, length) == 0 && other[length] == '=') {
                    repeated = 1;
                    break;
                }
            }
            if (repeated)
                continue;
            names[slot] = (uint32_t)(kept + 1);
        }
        environ[kept++] = entry;
    }
    environ[kept] = NULL;
    free(names);
}

int main(int argc, char **argv)
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR | O_CLOEXEC);
    sigset_t startMask = setUpSignals();

    const char *path = argc > 2 && strcmp(argv[1], "-output") == 0 ? argv[2] : "/stevorn/var/vantorel.key";
    struct stat status;
    char *key;
    if (stat(path, &status) == 0) {
        /* (a key of more than 131,071 bytes is no argument the system takes) */
        size_t room = status.st_size < 131072 ? (size_t)status.st_size + 1 : 131072, size = 0;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (key = malloc(room + 1)) == NULL)
            return 2;
        for (ssize_t n; size < room && (n = read(fd, key + size, room - size)) != 0; size += (size_t)n)
            if (n < 0)
                return 2;
        key[size] = '\0';
        /* Another start may have named the key file a moment ago and not
         * yet flushed it; a change time ten minutes back, or more, says it
         * has long been on the disk. */
        struct timespec now;
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
        if (S_ISREG(status.st_mode) && now.tv_sec - status.st_ctim.tv_sec < 600 && settle(path, fd, status.st_nlink) != 0)
            return 2;
        sweep(path, &status, now.tv_sec);
        close(fd);
    } else if ((key = malloc(65)) == NULL || makeKey(path, key) < 0) {
        return 2;
    }
    static const char line[] = "read vantorel key success!\n";
    if (write(1, line, sizeof line - 1) < 0 && errno == EPIPE)
        dieBy(SIGPIPE);

    /* PATH by the launcher's rules: the first entry holding an executable
     * "tolvend" that is no directory; none under a relative entry. */
    const char *pathValue = getenv("PATH");
    char *candidate = malloc(pathValue == NULL ? 1 : strlen(pathValue) + sizeof "/tolvend");
    int found = 0;
    for (const char *entry = pathValue; entry != NULL && *pathValue != '\0' && !found;) {
        const char *colon = strchr(entry, ':');
        size_t length = colon == NULL ? strlen(entry) : (size_t)(colon - entry);
        if (length == 0)
            memcpy(candidate, ".", length = 1);
        else
            memcpy(candidate, entry, length);
        memcpy(candidate + length, "/tolvend", sizeof "/tolvend");
        struct stat executable;
        found = stat(candidate, &executable) == 0 && !S_ISDIR(executable.st_mode) &&
                faccessat(AT_FDCWD, candidate, X_OK, AT_EACCESS) == 0;
        entry = colon == NULL ? NULL : colon + 1;
    }
    if (!found || candidate[0] != '/')
        return 2;

    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0)
        return 2;
    hold(SIG_BLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    sigset_t defaults;
    memset(&defaults, 0xff, sizeof defaults);
    static const int inherited[] = {SIGHUP, SIGINT, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};
    for (unsigned i = 0; i < sizeof inherited / sizeof inherited[0]; ++i)
        sigdelset(&defaults, inherited[i]);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &startMask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char *args[] = {"tolvend", "-k", key, NULL};
    keepFirstOfEach();
    pid_t pid;
    if (posix_spawn(&pid, candidate, &actions, &attributes, args, environ) != 0)
        return 2;
    server = pid;
    hold(SIG_UNBLOCK);
    close(null);

    for (;;) {
        siginfo_t info = {0};
        if (waitid(first ? P_ALL : P_PID, first ? 0 : (id_t)pid, &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return 2;
        }
        if (info.si_pid == pid)
            server = 0;
        int ended;
        while (waitpid(info.si_pid, &ended, 0) < 0)
            if (errno != EINTR)
                return 2;
        if (info.si_pid == pid)
            return stop != 0 ? 128 + stop : WIFEXITED(ended) && WEXITSTATUS(ended) == 0 ? 0 : 2;
    }
}
