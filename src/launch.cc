#include "launch.h"

#include "signals.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

std::string quotedServer()
{
    return "exec: \"" + std::string(serverName) + "\": ";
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
            return std::unexpected(textError(quotedServer() + "cannot run executable found relative to current directory"));
        return candidate;
    }
    return std::unexpected(textError(quotedServer() + "executable file not found in $PATH"));
}

// Starts the server on `path` and yields its process id. The file actions
// give it the null device as standard input; every other descriptor of the
// launcher's own is marked close-on-exec already.
std::expected<pid_t, Error> spawnServer(const std::string& path, const std::string& key, int nullFd,
                                        const sigset_t& startMask)
{
    // Refused here rather than by the system: an argument holding a zero
    // byte would be cut short there, and a long one might then fit.
    if (key.size() >= argumentLimit())
        return std::unexpected(fileError("fork/exec", path, E2BIG));
    if (key.find('\0') != std::string::npos)
        return std::unexpected(fileError("fork/exec", path, EINVAL));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, nullFd, STDIN_FILENO);
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults = serverDefaultSignals();
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &startMask);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string name(serverName);
    char dashK[] = "-k";
    char* argv[] = {name.data(), dashK, const_cast<char*>(key.c_str()), nullptr};
    std::vector<char*> env = serverEnvironment(environ);

    pid_t pid = 0;
    int failure = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failure != 0)
        return std::unexpected(fileError("fork/exec", path, failure));
    return pid;
}

// Waits for the server to end and yields its status. As the first process
// of a PID namespace the launcher is the parent of every orphan there too,
// and reaps them as they end.
std::expected<int, Error> waitFor(pid_t pid)
{
    const pid_t which = isFirstProcess() ? -1 : pid;
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(which, &status, 0);
        if (ended == pid) {
            noteServer(0);
            return status;
        }
        if (ended < 0 && errno != EINTR)
            return std::unexpected(textError("wait: " + reasonText(errno)));
    }
}

} // namespace

size_t argumentLimit()
{
    return 32 * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::expected<int, Error> runServer(const std::string& key, const sigset_t& startMask)
{
    const char* pathValue = ::getenv("PATH");
    auto path = findServer(pathValue != nullptr ? pathValue : "");
    if (!path)
        return std::unexpected(path.error());

    int nullFd = ::open(nullDevice.data(), O_RDONLY | O_CLOEXEC);
    if (nullFd < 0)
        return std::unexpected(fileError("open", nullDevice, errno));
    holdStopSignals(true);
    auto pid = spawnServer(*path, key, nullFd, startMask);
    if (pid)
        noteServer(*pid);
    holdStopSignals(false);
    ::close(nullFd);
    if (!pid)
        return std::unexpected(pid.error());

    auto status = waitFor(*pid);
    if (!status)
        return std::unexpected(status.error());
    // A server stopped on request ends the launcher as the request asked.
    if (int stop = stopRequested(); stop != 0)
        return 128 + stop;
    if (std::string text = outcomeText(*status); !text.empty())
        return std::unexpected(textError(std::move(text)));
    return 0;
}
