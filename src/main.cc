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

// Reads the key file to its end, byte for byte. Reading stops once the
// content is too long to be passed as an argument at all, so that a path to
// an endless or enormous file keeps memory bounded; the launch then fails as
// for any over-long key.
std::expected<std::string, Error> readKey(const std::string& outputFile)
{
    int fd = ::open(outputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    const size_t limit = argumentLimit();
    struct stat status;
    // A regular file fits its buffer whole, so one read takes it and a second
    // one sees its end.
    size_t size = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
                      ? static_cast<size_t>(std::min<off_t>(status.st_size + 1, static_cast<off_t>(limit)))
                      : 4096;
    std::string key(size, '\0');
    size_t used = 0;
    for (;;) {
        if (used == key.size()) {
            if (used >= limit)
                break;
            key.resize(std::min(2 * used, limit));
        }
        ssize_t n = ::read(fd, key.data() + used, key.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error error = fileError("read", outputFile, errno);
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    key.resize(used);
    ::close(fd);
    return key;
}

// The name under which the key file is created: `path`, or where the chain
// of symbolic links that starts there ends, as an ordinary creating open
// would follow it.
std::expected<std::string, Error> linkTarget(const std::string& path)
{
    std::string target = path;
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        char link[PATH_MAX];
        ssize_t n = ::readlink(target.c_str(), link, sizeof link);
        if (n < 0 || static_cast<size_t>(n) == sizeof link) // no link: the creation says what is wrong
            return target;
        std::string_view linked(link, static_cast<size_t>(n));
        if (linked.starts_with('/') || target.find('/') == std::string::npos)
            target.assign(linked);
        else
            target = target.substr(0, target.rfind('/') + 1) + std::string(linked);
    }
    return std::unexpected(fileError("open", path, ELOOP));
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the directory that holds `created`, so that its new entry survives
// a power cut.
std::expected<void, Error> syncDirectory(const std::string& created)
{
    std::string dir = directoryOf(created);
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

// Writes all of the key to `fd` and flushes it to stable storage; closes
// `fd` on failure.
std::expected<void, Error> writeKey(int fd, const std::string& key, const std::string& outputFile)
{
    std::string_view rest = key;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            Error error = fileError("write", outputFile, errno);
            ::close(fd);
            return std::unexpected(std::move(error));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) {
        Error error = fileError("sync", outputFile, errno);
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return {};
}

// Who stored the key file: this start, or another start of the launcher
// that got there first.
enum class Stored { here, elsewhere };

// Closes the new key file and flushes its directory entry; a failure
// removes the file again.
std::expected<Stored, Error> finishStore(int fd, const std::string& target, const std::string& outputFile)
{
    if (::close(fd) != 0) {
        Error error = fileError("close", outputFile, errno);
        ::unlink(target.c_str());
        return std::unexpected(std::move(error));
    }
    if (auto synced = syncDirectory(target); !synced) {
        ::unlink(target.c_str());
        return std::unexpected(synced.error());
    }
    return Stored::here;
}

// Creates the key file under its own name and writes it there, where the
// file system has no anonymous files. A file this leaves incomplete is
// removed again.
std::expected<Stored, Error> storeInPlace(const std::string& outputFile, const std::string& target,
                                          const std::string& key)
{
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
        return Stored::elsewhere;
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    if (auto written = writeKey(fd, key, outputFile); !written) {
        ::unlink(target.c_str());
        return std::unexpected(written.error());
    }
    return finishStore(fd, target, outputFile);
}

// Stores a new key in the absent key file, owner-only. The key is written
// and flushed to stable storage in an anonymous file first, which is then
// given the key file's name, so that no start ever sees the key file empty
// or incomplete, and a key file that another start stored meanwhile is
// never replaced. Where the file system has no anonymous files, the key is
// written in place instead.
std::expected<Stored, Error> storeKey(const std::string& outputFile, const std::string& key)
{
    auto target = linkTarget(outputFile);
    if (!target)
        return std::unexpected(target.error());
    if (target->empty() || target->ends_with('/'))
        return storeInPlace(outputFile, *target, key);

    int fd = ::open(directoryOf(*target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        return storeInPlace(outputFile, *target, key);
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    if (auto written = writeKey(fd, key, outputFile); !written)
        return std::unexpected(written.error());

    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target->c_str(), AT_SYMLINK_FOLLOW) != 0) {
        int code = errno;
        ::close(fd);
        if (code == EEXIST)
            return Stored::elsewhere;
        if (code == ENOENT) // no /proc to name the file by
            return storeInPlace(outputFile, *target, key);
        return std::unexpected(fileError("open", outputFile, code));
    }
    return finishStore(fd, *target, outputFile);
}

// A new key, stored in the absent key file; or the key that another start
// stored there first.
std::expected<std::string, Error> makeKey(const std::string& outputFile)
{
    auto fresh = generateKey();
    if (!fresh)
        return std::unexpected(fresh.error());
    auto stored = storeKey(outputFile, *fresh);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored == Stored::elsewhere)
        return readKey(outputFile);
    return fresh;
}

} // namespace

int main(int argc, char** argv)
{
    sigset_t startMask = setUpSignals();
    std::string outputFile = readCommandLine(argc, argv);

    auto exists = isExist(outputFile);
    if (!exists)
        fatal(exists.error());

    auto key = *exists ? readKey(outputFile) : makeKey(outputFile);
    if (!key)
        fatal(key.error());

    writeStream(STDOUT_FILENO, successLine);

    if (auto ran = runServer(*key, startMask); !ran)
        fatal(ran.error());
    return 0;
}
