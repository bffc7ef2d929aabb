// SPDX-License-Identifier: MIT
// Thin wrappers of the system calls that the launcher repeats or must not get
// wrong, and the owner of a descriptor.

#include "syscalls.h"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes `call` (a system call's C library function, which yields -1 and
// sets errno when it fails) again for as long as a signal interrupts it.
template <typename Call>
auto retried(Call call)
{
    // The loop has no limit on its rounds. `errno` counts only when the result is -1, since a call
    // that succeeds may leave an old value there.
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// The wrapper's answer for a call that yields 0 or -1.
std::expected<void, int> answer(int result)
{
    // `errno` has to be read before another library call can change it, so the wrappers pass the
    // result of `retried` straight in.
    if (result != 0)
        return std::unexpected(errno);
    return {};
}

// The wrapper's answer for a call that yields a count or -1.
std::expected<size_t, int> counted(ssize_t result)
{
    if (result < 0)
        return std::unexpected(errno);
    return static_cast<size_t>(result);
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    // Without this test, a move onto itself would close the descriptor and then forget its number.
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = other.fd;
        // The source is emptied, so that its destructor does not close the descriptor that now
        // belongs here.
        other.fd = -1;
    }
    return *this;
}

Fd::~Fd()
{
    // -1 marks an owner with nothing to close: never filled, moved from, or already closed by
    // `closeChecked`. An error of this close is dropped.
    if (fd >= 0)
        ::close(fd);
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

std::expected<Fd, int> openFile(const std::string& path, int flags, mode_t mode)
{
    // Setting close-on-exec in the call itself leaves no moment at which a program started
    // meanwhile could inherit the descriptor. `mode` counts only when `flags` ask for a file to be
    // made.
    const int fd = retried([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return std::unexpected(errno);
    return Fd(fd);
}

std::expected<Fd, int> openAt(int dir, const std::string& name, int flags, mode_t mode)
{
    const int fd = retried([&] { return ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0)
        return std::unexpected(errno);
    return Fd(fd);
}

std::expected<void, int> closeChecked(Fd& file)
{
    int fd = file.fd;
    // The owner is emptied before the close, whatever its outcome: a second close by the
    // destructor could hit an unrelated file that has since been given the same number.
    file.fd = -1;
    if (::close(fd) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<size_t, int> readSome(int fd, std::span<char> buffer)
{
    return counted(retried([&] { return ::read(fd, buffer.data(), buffer.size()); }));
}

std::expected<size_t, int> readFull(int fd, std::span<char> buffer)
{
    size_t got = 0;
    // One read may yield less than was asked for, so each round fills the rest. With a buffer of
    // 10 bytes and a file of 6, the rounds yield 6 and then 0, and the result is 6. An empty
    // buffer yields 0 without a read.
    while (got < buffer.size()) {
        auto n = readSome(fd, buffer.subspan(got));
        // The error replaces the count: how many bytes came before it is not told.
        if (!n)
            return n;
        if (*n == 0)
            break;
        got += *n;
    }
    return got;
}

std::expected<void, int> writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        auto n = counted(retried([&] { return ::write(fd, text.data(), text.size()); }));
        if (!n)
            return std::unexpected(n.error());
        // A write may take only part of the text: of 10 bytes with 4 written, the next round
        // offers the last 6. After a later failure the earlier bytes stay written.
        text.remove_prefix(*n);
    }
    return {};
}

std::expected<void, int> lockFile(int fd, int operation)
{
    return answer(retried([&] { return ::flock(fd, operation); }));
}

std::expected<long, int> fileSystemType(int fd)
{
    struct statfs status;
    if (retried([&] { return ::fstatfs(fd, &status); }) != 0)
        return std::unexpected(errno);
    return static_cast<long>(status.f_type);
}

std::expected<void, int> syncFile(int fd)
{
    return answer(retried([&] { return ::fsync(fd); }));
}

std::expected<void, int> syncFileSystem(int fd)
{
    return answer(retried([&] { return ::syncfs(fd); }));
}

std::expected<bool, int> pollOne(pollfd& what, int timeoutMs)
{
    // Each repeat after a signal starts with the full `timeoutMs` again.
    auto n = counted(retried([&] { return ::poll(&what, 1, timeoutMs); }));
    if (!n)
        return std::unexpected(n.error());
    // The count is 1 or, when the time ran out, 0. An error or hang-up on the descriptor counts as
    // ready too; `what.revents` tells which it was.
    return *n > 0;
}

std::expected<size_t, int> getRandom(std::span<unsigned char> out, unsigned flags)
{
    // The count may be smaller than `out`; unlike `readFull`, this makes no second call for the
    // rest.
    return counted(retried([&] { return ::getrandom(out.data(), out.size(), flags); }));
}

std::expected<void, int> renameExclusive(int dir, const std::string& from, const std::string& to)
{
    return answer(retried([&] { return ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE); }));
}

std::expected<struct stat, int> statusOf(int fd)
{
    struct stat status;
    if (retried([&] { return ::fstat(fd, &status); }) != 0)
        return std::unexpected(errno);
    return status;
}

std::expected<struct stat, int> statusAt(int dir, const std::string& name, int flags)
{
    struct stat status;
    if (retried([&] { return ::fstatat(dir, name.c_str(), &status, flags); }) != 0)
        return std::unexpected(errno);
    return status;
}

std::expected<void, int> linkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags)
{
    return answer(retried([&] { return ::linkat(fromDir, from.c_str(), toDir, to.c_str(), flags); }));
}

std::expected<void, int> removeAt(int dir, const std::string& name)
{
    // With flags of 0 a directory is refused, not removed.
    return answer(retried([&] { return ::unlinkat(dir, name.c_str(), 0); }));
}

std::expected<size_t, int> readLinkAt(int dir, const std::string& name, std::span<char> text)
{
    return counted(retried([&] { return ::readlinkat(dir, name.c_str(), text.data(), text.size()); }));
}

std::expected<std::vector<std::string>, int> namesIn(int dir)
{
    // The stream takes a descriptor of its own, which it closes.
    int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return std::unexpected(errno);
    DIR* stream = ::fdopendir(own);
    if (stream == nullptr) {
        // Saved first, because close may overwrite `errno`. The descriptor is still this
        // function's to close, as the stream took it over only on success.
        int failure = errno;
        ::close(own);
        return std::unexpected(failure);
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir yields null both at the end and on failure, and only `errno` tells them apart.
        // It is cleared each round because the work in between may set it.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr)
            break;
        std::string_view name = entry->d_name;
        // The entry's text lasts only until the next readdir, so the vector gets a copy.
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    int failure = errno;
    ::closedir(stream);
    if (failure != 0)
        return std::unexpected(failure);
    return names;
}

size_t argumentLimit()
{
    // With pages of 4096 bytes this is 131072.
    return 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::expected<FreshStatus, int> freshStatus(int fd)
{
    struct statx status;
    // With AT_EMPTY_PATH and an empty path, statx looks at `fd` itself.
    constexpr int flags = AT_EMPTY_PATH | AT_STATX_FORCE_SYNC;
    if (retried([&] { return ::statx(fd, "", flags, STATX_SIZE | STATX_NLINK, &status); }) == 0)
        return FreshStatus{static_cast<off_t>(status.stx_size), static_cast<nlink_t>(status.stx_nlink)};
    // Only a kernel without the call leads to fstat; any other error is the answer.
    if (errno != ENOSYS)
        return std::unexpected(errno);
    auto kept = statusOf(fd);
    if (!kept)
        return std::unexpected(kept.error());
    return FreshStatus{kept->st_size, kept->st_nlink};
}

time_t wallClock()
{
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void pauseFor(int ms)
{
    // The nanoseconds must stay below one second, hence the split: 1500 ms become 1 s and
    // 500000000 ns.
    const timespec interval{ms / 1000, (ms % 1000) * 1'000'000L};
    ::nanosleep(&interval, nullptr);
}

std::expected<pid_t, int> spawn(const std::string& path, const posix_spawn_file_actions_t& actions,
                                const posix_spawnattr_t& attributes, char* const argv[], char* const envp[])
{
    pid_t pid = 0;
    if (int failure = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp); failure != 0)
        return std::unexpected(failure);
    return pid;
}

std::expected<pid_t, int> waitEnded(pid_t which)
{
    siginfo_t info{};
    // Any negative `which` means any child here, and the id is then ignored.
    const idtype_t type = which < 0 ? P_ALL : P_PID;
    const auto id = static_cast<id_t>(which < 0 ? 0 : which);
    if (retried([&] { return ::waitid(type, id, &info, WEXITED | WNOWAIT); }) != 0)
        return std::unexpected(errno);
    return info.si_pid;
}

std::expected<pid_t, int> waitChild(pid_t which, int& status)
{
    // Waits until the child has ended and reaps it, after which its process id may be given to
    // another process. `status` is the raw value, to be taken apart with WIFEXITED and its kin.
    const pid_t ended = retried([&] { return ::waitpid(which, &status, 0); });
    if (ended < 0)
        return std::unexpected(errno);
    return ended;
}
