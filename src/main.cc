// tolvend-launcher: makes sure the access key exists in the key file, then
// runs the server with it.

#include "error.h"
#include "keygen.h"
#include "launch.h"
#include "options.h"
#include "report.h"
#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <expected>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view successLine = "read vantorel key success!\n";

// Symbolic links followed by hand while creating the key file, as many as
// the kernel follows in one path lookup.
constexpr int maxLinkHops = 40;

// Reading the command line is the one step that ends the process itself:
// the usage text after a help request (status 0) or after a malformed
// command line (status 2).
std::string readCommandLine(int argc, char** argv)
{
    std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    std::span<const char* const> args;
    if (argc > 1)
        args = {argv + 1, static_cast<size_t>(argc - 1)};
    CommandLine line = parseOptions(args);
    switch (line.verdict) {
    case Verdict::run:
        return std::move(line.outputFile);
    case Verdict::help:
        writeStream(STDERR_FILENO, usageText(program));
        _exit(0);
    case Verdict::error:
        writeStream(STDERR_FILENO, line.errorLine + "\n" + usageText(program));
        _exit(2);
    }
    _exit(2);
}

// Whether the key file is there. A failed status query counts as absence
// only when it says that nothing can be found at the path (missing, not
// searchable, not a directory, a link loop, a name too long): the creation
// then fails for the same reason and says so. Any other failure (an I/O
// error, no kernel memory) may hide a stored key, so it is an error rather
// than a reason to make a new one.
std::expected<bool, Error> isExist(const std::string& outputFile)
{
    struct stat status;
    if (::stat(outputFile.c_str(), &status) == 0)
        return true;
    switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case ELOOP:
    case ENAMETOOLONG:
        return false;
    default:
        return std::unexpected(fileError("stat", outputFile, errno));
    }
}

std::expected<std::string, Error> readKey(const std::string& outputFile)
{
    int fd = ::open(outputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    std::string key;
    struct stat status;
    // One read of the file's size plus one that sees the end, for a regular file.
    size_t chunk = ::fstat(fd, &status) == 0 && status.st_size > 0
                       ? static_cast<size_t>(status.st_size) + 1 : 512;
    for (;;) {
        size_t used = key.size();
        key.resize(used + chunk);
        ssize_t n = ::read(fd, key.data() + used, chunk);
        if (n < 0 && errno == EINTR) {
            key.resize(used);
            continue;
        }
        if (n < 0) {
            Error error = fileError("read", outputFile, errno);
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        key.resize(used + static_cast<size_t>(n));
        if (n == 0)
            break;
        chunk = std::max<size_t>(chunk, 512);
    }
    ::close(fd);
    return key;
}

// Creates the file that `path` names, failing when something is there
// already. A symbolic link whose target is missing is followed, and its
// target is created, as an ordinary creating open would; unlike that open
// this never truncates a file that appeared since the status query. Yields
// the descriptor and the path of the file that was created.
std::expected<std::pair<int, std::string>, Error> createExclusive(const std::string& path)
{
    std::string target = path;
    for (int hop = 0; hop <= maxLinkHops; ++hop) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            return std::pair{fd, target};
        if (errno != EEXIST)
            return std::unexpected(fileError("open", path, errno));
        char link[PATH_MAX];
        ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0) // not a link: a file that appeared since the status query
            return std::unexpected(fileError("open", path, errno == EINVAL ? EEXIST : errno));
        std::string_view linked(link, static_cast<size_t>(n));
        if (linked.starts_with('/') || target.find('/') == std::string::npos)
            target.assign(linked);
        else
            target = target.substr(0, target.rfind('/') + 1) + std::string(linked);
    }
    return std::unexpected(fileError("open", path, ELOOP));
}

// Flushes the directory that holds `created`, so that its new entry survives
// a power cut.
std::expected<void, Error> syncDirectory(const std::string& created)
{
    size_t slash = created.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : created.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fileError("sync", dir, errno));
    if (::fsync(fd) != 0) {
        Error error = fileError("sync", dir, errno);
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    ::close(fd);
    return {};
}

// Writes the key to a new key file, owner-only, and flushes it to stable
// storage. A file that this leaves incomplete is removed again, so that a
// later start makes a whole new key instead of handing on a broken one.
std::expected<void, Error> storeKey(const std::string& outputFile, const std::string& key)
{
    auto created = createExclusive(outputFile);
    if (!created)
        return std::unexpected(created.error());
    auto [fd, createdPath] = *created;

    auto fail = [&](Error error) {
        ::unlink(createdPath.c_str());
        return std::unexpected(std::move(error));
    };
    std::string_view rest = key;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error error = fileError("write", outputFile, errno);
            ::close(fd);
            return fail(std::move(error));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) {
        Error error = fileError("sync", outputFile, errno);
        ::close(fd);
        return fail(std::move(error));
    }
    if (::close(fd) != 0)
        return fail(fileError("close", outputFile, errno));
    if (auto synced = syncDirectory(createdPath); !synced)
        return fail(synced.error());
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    sigset_t startMask = setUpSignals();
    std::string outputFile = readCommandLine(argc, argv);

    auto exists = isExist(outputFile);
    if (!exists)
        fatal(exists.error());

    std::string key;
    if (*exists) {
        auto stored = readKey(outputFile);
        if (!stored)
            fatal(stored.error());
        key = std::move(*stored);
    } else {
        auto fresh = generateKey();
        if (!fresh)
            fatal(fresh.error());
        if (auto stored = storeKey(outputFile, *fresh); !stored)
            fatal(stored.error());
        key = std::move(*fresh);
    }

    writeStream(STDOUT_FILENO, successLine);

    if (auto ran = runServer(key, startMask); !ran)
        fatal(ran.error());
    return 0;
}
