// SPDX-License-Identifier: MIT
#pragma once

// Thin wrappers of the system calls that the launcher repeats or must not
// get wrong. Each knows its call's error convention and yields the result
// or the system's error number; a call that a signal interrupted is made
// again, but close(2), whose descriptor is gone either way.
//
// The rule: every call whose failure the launcher reports or acts on goes
// through a wrapper here. Calls that cannot fail with the arguments given
// (signal masks and dispositions, process ids) and yes-or-no probes whose
// failure is the answer (the search of PATH) are made directly.

#include <ctime>
#include <expected>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// An open file descriptor that the launcher owns: it is closed when the
// owner goes out of scope, on every path, unless `closeChecked` closed it
// first. Move-only.
struct Fd {
    int fd = -1;

    Fd() = default;
    explicit Fd(int owned) : fd(owned) {}
    Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
};

// Whether `fd` is an open descriptor (fcntl(2) F_GETFD, whose failure is
// the answer).
[[nodiscard]] bool isOpen(int fd);

// open(2), close-on-exec. Yields the owned descriptor or the error number.
[[nodiscard]] std::expected<Fd, int> openFile(const std::string& path, int flags, mode_t mode = 0);

// openat(2) on `name` in the directory `dir`, close-on-exec.
[[nodiscard]] std::expected<Fd, int> openAt(int dir, const std::string& name, int flags, mode_t mode = 0);

// Closes `file` and yields the error of close(2), for the one file whose
// close may lose data: the new key file. Not retried: on Linux the
// descriptor is gone even when close fails.
[[nodiscard]] std::expected<void, int> closeChecked(Fd& file);

// read(2): the number of bytes read into `buffer`, 0 at the end of the file.
[[nodiscard]] std::expected<size_t, int> readSome(int fd, std::span<char> buffer);

// Reads until `buffer` is full; yields how many bytes came before the end
// of the file.
[[nodiscard]] std::expected<size_t, int> readFull(int fd, std::span<char> buffer);

// write(2) until all of `text` is written.
[[nodiscard]] std::expected<void, int> writeAll(int fd, std::string_view text);

// The size and count of names of the open file `fd` as the file system
// itself gives them now, not as the kernel keeps them: statx(2) with
// AT_STATX_FORCE_SYNC, which has a network or FUSE file system ask its
// server (fstat(2) where the kernel has no statx).
struct FreshStatus {
    off_t size = 0;
    nlink_t links = 0;
};
[[nodiscard]] std::expected<FreshStatus, int> freshStatus(int fd);

// flock(2) with `operation` (LOCK_EX or LOCK_SH, with LOCK_NB not to wait):
// a waiting lock is taken once no other start holds a lock that excludes it.
[[nodiscard]] std::expected<void, int> lockFile(int fd, int operation);

// fstatfs(2): the type of the file system that holds `fd` (its magic
// number, as <linux/magic.h> names them).
[[nodiscard]] std::expected<long, int> fileSystemType(int fd);

// fsync(2): the file's data and status on stable storage.
[[nodiscard]] std::expected<void, int> syncFile(int fd);

// syncfs(2): everything on the file system that holds `fd` on stable storage.
[[nodiscard]] std::expected<void, int> syncFileSystem(int fd);

// poll(2) on one descriptor; yields whether it became ready before
// `timeoutMs` milliseconds passed.
[[nodiscard]] std::expected<bool, int> pollOne(pollfd& what, int timeoutMs);

// renameat2(2) with RENAME_NOREPLACE: gives the file `from` in the directory
// `dir` the name `to` there, in one step, unless `to` exists already.
[[nodiscard]] std::expected<void, int> renameExclusive(int dir, const std::string& from, const std::string& to);

// fstat(2): the status of the open file `fd`.
[[nodiscard]] std::expected<struct stat, int> statusOf(int fd);

// fstatat(2): the status of `name` in the directory `dir` (AT_FDCWD: the
// working directory), with `flags` (AT_SYMLINK_NOFOLLOW: of a link itself).
[[nodiscard]] std::expected<struct stat, int> statusAt(int dir, const std::string& name, int flags);

// linkat(2): gives the file `from` in `fromDir` the new name `to` in `toDir`.
[[nodiscard]] std::expected<void, int> linkAt(int fromDir, const std::string& from, int toDir,
                                            const std::string& to, int flags);

// unlinkat(2) of the file `name` in the directory `dir`.
[[nodiscard]] std::expected<void, int> removeAt(int dir, const std::string& name);

// readlinkat(2): the number of bytes of the link `name` in `dir` written to
// `text` (all of `text`: the link may be longer).
[[nodiscard]] std::expected<size_t, int> readLinkAt(int dir, const std::string& name, std::span<char> text);

// The names in the directory `dir` (opened for reading), but "." and "..".
[[nodiscard]] std::expected<std::vector<std::string>, int> namesIn(int dir);

// getrandom(2): the number of random bytes written to `out`.
[[nodiscard]] std::expected<size_t, int> getRandom(std::span<unsigned char> out, unsigned flags);

// The number of bytes from which on the system refuses an argument of a new
// program: 32 pages, the terminating zero included.
[[nodiscard]] size_t argumentLimit();

// The time of day, in seconds since the epoch. The kernel is asked with a
// system call of its own: the C library's way without one (the vDSO) has to
// fault in the kernel's pages of time data first, which for one reading
// costs more than the call.
[[nodiscard]] time_t wallClock();

// Sleeps for `ms` milliseconds, or less when a signal handler ran.
void pauseFor(int ms);

// posix_spawn(3), which yields its error number rather than setting errno.
[[nodiscard]] std::expected<pid_t, int> spawn(const std::string& path, const posix_spawn_file_actions_t& actions,
                                              const posix_spawnattr_t& attributes, char* const argv[],
                                              char* const envp[]);

// waitid(2) with WNOWAIT for `which` (-1: any child): yields a child that
// has ended, without reaping it, so that its process id stays its own.
[[nodiscard]] std::expected<pid_t, int> waitEnded(pid_t which);

// waitpid(2) for `which`; yields the process that ended and sets `status`.
[[nodiscard]] std::expected<pid_t, int> waitChild(pid_t which, int& status);
