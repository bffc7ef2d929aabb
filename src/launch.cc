// SPDX-License-Identifier: MIT
// The server launch: `tolvend` found through PATH, started with the key in
// the foreground, and waited for.

#include "launch.h"

#include "launch_rules.h"
#include "signals.h"
#include "syscalls.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr std::string_view nullDevice = "/dev/null";

bool isExecutableFile(const std::string& candidate)
{
    struct stat status;
    if (::stat(candidate.c_str(), &status) != 0 || S_ISDIR(status.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
}

// The server's executable: the first entry of `pathValue` (a PATH value)
// that holds a "tolvend" that is no directory and may be executed. Fails
// when none does, or when the first match lies under a relative entry.
std::expected<std::string, Error> findServer(std::string_view pathValue)
{
    for (std::string_view entry : pathEntries(pathValue)) {
        std::string candidate = cleanPath(std::string(entry) + "/" + std::string(serverName));
        if (!isExecutableFile(candidate))
            continue;
        if (!candidate.starts_with('/'))
            return std::unexpected(
                lookupError("exec", serverName, "cannot run executable found relative to current directory"));
        return candidate;
    }
    return std::unexpected(lookupError("exec", serverName, "executable file not found in $PATH"));
}

// The number of entries of the launcher's environment.
size_t environmentSize()
{
    size_t count = 0;
    while (environ[count] != nullptr)
        ++count;
    return count;
}

struct FreeMemory {
    void operator()(void* memory) const { std::free(memory); }
};

// Makes the pages within `bytes` at `start` present and writable in one
// call, where the kernel can (Linux 5.14 and later), in place of a page
// fault on the first use of each. Only whole pages within are touched; where
// the call fails, the pages come by their faults as ever.
void makePresent(void* start, size_t bytes)
{
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes) & ~(page - 1);
    if (first < end)
        (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// A zeroed table of `size` entries, for the environment's names, or none
// where memory runs short. A large one the C library maps afresh, zeroed
// by the kernel; its pages are made present in one call, which costs far
// less than a page fault on the first use of each.
std::unique_ptr<uint32_t[], FreeMemory> nameTable(size_t size)
{
    std::unique_ptr<uint32_t[], FreeMemory> table(static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t))));
    if (table)
        makePresent(table.get(), size * sizeof(uint32_t));
    return table;
}

// Makes the launcher's own environment the server's, in place: each
// variable once, with its first value, empty entries dropped. ENOMEM where
// memory runs short.
std::expected<void, int> keepFirstOfEachVariable()
{
    const std::span<char*> env(environ, environmentSize());
    const size_t tableSize = nameTableSize(env.size());
    auto names = nameTable(tableSize);
    if (!names)
        return std::unexpected(ENOMEM);
    environ[keepFirstOfEach(env, {names.get(), tableSize})] = nullptr;
    return {};
}

// The settings of a spawn, owned: posix_spawn's file actions and attributes,
// destroyed with it.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool made = false;
    SpawnSettings() = default;
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings()
    {
        if (made) {
            ::posix_spawn_file_actions_destroy(&actions);
            ::posix_spawnattr_destroy(&attributes);
        }
    }
};

// Sets `settings` for the server: the null device `nullFd` as its standard
// input (every other descriptor of the launcher's own is marked
// close-on-exec already), its default signal dispositions and the signal
// mask the launcher started with. Yields the error number of the step that
// failed.
std::expected<void, int> setUpSpawn(SpawnSettings& settings, int nullFd, const sigset_t& startMask)
{
    if (int failure = ::posix_spawn_file_actions_init(&settings.actions); failure != 0)
        return std::unexpected(failure);
    if (int failure = ::posix_spawnattr_init(&settings.attributes); failure != 0) {
        ::posix_spawn_file_actions_destroy(&settings.actions);
        return std::unexpected(failure);
    }
    settings.made = true;
    const sigset_t defaults = serverDefaultSignals();
    for (int failure : {::posix_spawn_file_actions_adddup2(&settings.actions, nullFd, STDIN_FILENO),
                        ::posix_spawnattr_setsigdefault(&settings.attributes, &defaults),
                        ::posix_spawnattr_setsigmask(&settings.attributes, &startMask),
                        ::posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)})
        if (failure != 0)
            return std::unexpected(failure);
    return {};
}

// Starts the server on `path` with the arguments "-k" and `key`, and yields
// its process id. A failure of any step of the set-up fails the start.
std::expected<pid_t, Error> spawnServer(const std::string& path, const std::string& key, int nullFd,
                                        const sigset_t& startMask)
{
    // Refused here rather than by the system: an argument holding a zero
    // byte would be cut short there, and a long one might then fit.
    if (key.size() >= argumentLimit())
        return std::unexpected(pathError("fork/exec", path, E2BIG));
    if (key.find('\0') != std::string::npos)
        return std::unexpected(pathError("fork/exec", path, EINVAL));
    SpawnSettings settings;
    if (auto set = setUpSpawn(settings, nullFd, startMask); !set)
        return std::unexpected(pathError("fork/exec", path, set.error()));
    if (auto kept = keepFirstOfEachVariable(); !kept)
        return std::unexpected(pathError("fork/exec", path, kept.error()));
    std::string name(serverName);
    char dashK[] = "-k";
    char* argv[] = {name.data(), dashK, const_cast<char*>(key.c_str()), nullptr};
    auto pid = spawn(path, settings.actions, settings.attributes, argv, environ);
    if (!pid)
        return std::unexpected(pathError("fork/exec", path, pid.error()));
    return *pid;
}

// Starts the server with the null device as its standard input, and notes
// it for the reactions to signals.
std::expected<pid_t, Error> startServer(const std::string& path, const std::string& key, const sigset_t& startMask)
{
    auto null = openFile(std::string(nullDevice), O_RDONLY);
    if (!null)
        return std::unexpected(pathError("open", nullDevice, null.error()));
    SignalHold held;
    auto pid = spawnServer(path, key, null->fd, startMask);
    if (pid)
        noteServer(*pid);
    return pid;
}

// Waits for the server to end and yields its status. As the first process
// of a PID namespace (`firstProcess`) the launcher is the parent of every
// orphan there too, and reaps them as they end. The server's end is seen
// before it is reaped, so that no stop signal is handed on to its process
// id once that is free.
std::expected<int, Error> waitFor(pid_t pid, bool firstProcess)
{
    const pid_t which = firstProcess ? -1 : pid;
    for (;;) {
        auto ended = waitEnded(which);
        if (!ended)
            return std::unexpected(callError("wait", ended.error()));
        if (*ended == pid)
            noteServer(0);
        int status = 0;
        if (auto reaped = waitChild(*ended, status); !reaped)
            return std::unexpected(callError("wait", reaped.error()));
        if (*ended == pid)
            return status;
    }
}

} // namespace


std::expected<int, Error> runServer(const std::string& key, const SignalStart& start)
{
    const char* pathValue = ::getenv("PATH");
    auto path = findServer(pathValue != nullptr ? pathValue : "");
    if (!path)
        return std::unexpected(path.error());

    auto pid = startServer(*path, key, start.mask);
    if (!pid)
        return std::unexpected(pid.error());
    auto status = waitFor(*pid, start.firstProcess);
    if (!status)
        return std::unexpected(status.error());
    // A server stopped on request ends the launcher as the request asked.
    if (int stop = stopRequested(); stop != 0)
        return 128 + stop;
    if (std::string text = outcomeText(*status); !text.empty())
        return std::unexpected(outcomeError(std::move(text)));
    return 0;
}
