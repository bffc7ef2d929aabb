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

// As many symbolic links as the kernel follows in one path lookup.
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

std::string directoryOf(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

std::string baseNameOf(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Who stored the key file: this start, or another start of the launcher
// that got there first.
enum class Stored { here, elsewhere };

// Writes all of the key to `fd` and flushes it to stable storage.
std::expected<void, Error> writeKey(int fd, const std::string& key, const std::string& outputFile)
{
    std::string_view rest = key;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(fileError("write", outputFile, errno));
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0)
        return std::unexpected(fileError("sync", outputFile, errno));
    return {};
}

// Flushes the directory entry of the new key file `fd` in `dir`, so that
// it survives a power cut. A directory that may be written and searched
// but not read (mode 300) cannot be opened for its own flush; the whole
// file system that holds the key file is flushed instead.
std::expected<void, Error> syncEntry(int fd, const std::string& dir)
{
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int failure = 0;
    if (dirFd >= 0) {
        if (::fsync(dirFd) != 0)
            failure = errno;
        ::close(dirFd);
    } else if (::syncfs(fd) != 0) {
        failure = errno;
    }
    if (failure != 0)
        return std::unexpected(fileError("sync", dir, failure));
    return {};
}

// Finishes a new key file whose key is written: flushes its directory
// entry in `dir` and closes `fd`. The first failure is the one reported.
std::expected<void, Error> finishStore(int fd, const std::string& outputFile, const std::string& dir)
{
    auto synced = syncEntry(fd, dir);
    int closed = ::close(fd);
    if (!synced)
        return synced;
    if (closed != 0)
        return std::unexpected(fileError("close", outputFile, errno));
    return {};
}

// Creates the key file under its own name and writes it there, where no
// anonymous file can be used. A file this leaves incomplete is removed
// again.
std::expected<Stored, Error> storeInPlace(const std::string& outputFile, const std::string& key)
{
    int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)
        return Stored::elsewhere;
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    auto stored = writeKey(fd, key, outputFile);
    if (!stored)
        ::close(fd);
    else
        stored = finishStore(fd, outputFile, directoryOf(outputFile));
    if (!stored) {
        ::unlink(outputFile.c_str());
        return std::unexpected(stored.error());
    }
    return Stored::here;
}

// Gives the anonymous file `fd` the name `path`; yields 0 or the error
// number. The kernel links a file by its descriptor alone for the process
// that opened it (since Linux 6.10) or one that may search every directory
// (CAP_DAC_READ_SEARCH); otherwise the file is named through /proc. ENOENT
// when neither works.
int linkAnonymous(int fd, const std::string& path)
{
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

// Stores a new key so that the key file appears under its name only once it
// holds the whole key on stable storage: the key is written to an anonymous
// file in the key's directory and then linked under the name, which fails
// when another start stored a key file meanwhile. Where the file system has
// no anonymous files, or the file cannot be linked, the key is written in
// place instead.
std::expected<Stored, Error> storeAnonymous(const std::string& outputFile, const std::string& key)
{
    const std::string dir = directoryOf(outputFile);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        return storeInPlace(outputFile, key);
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    if (auto written = writeKey(fd, key, outputFile); !written) {
        ::close(fd);
        return std::unexpected(written.error());
    }
    if (int failure = linkAnonymous(fd, outputFile); failure != 0) {
        ::close(fd);
        if (failure == EEXIST)
            return Stored::elsewhere;
        if (failure == ENOENT)
            return storeInPlace(outputFile, key);
        // The link is what creates the key file, so it fails as the creating open.
        return std::unexpected(fileError("open", outputFile, failure));
    }
    if (auto finished = finishStore(fd, outputFile, dir); !finished) {
        ::unlink(outputFile.c_str());
        return std::unexpected(finished.error());
    }
    return Stored::here;
}

// Removes the file `made` that a creating open through the symbolic link
// `path` created, wherever the chain of links put it. The links are followed
// by hand from directory to directory, and only a name that holds `made`
// itself is removed.
void removeThroughLink(const std::string& path, const struct stat& made)
{
    int dir = ::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string name = baseNameOf(path);
    for (int hop = 0; dir >= 0 && hop <= maxLinkHops; ++hop) {
        struct stat status;
        if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (status.st_dev == made.st_dev && status.st_ino == made.st_ino) {
            ::unlinkat(dir, name.c_str(), 0);
            break;
        }
        char text[PATH_MAX];
        ssize_t n = ::readlinkat(dir, name.c_str(), text, sizeof text);
        if (n <= 0 || static_cast<size_t>(n) == sizeof text)
            break;
        std::string_view linked(text, static_cast<size_t>(n));
        int next = ::openat(dir, directoryOf(linked).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
        name = baseNameOf(linked);
    }
    if (dir >= 0)
        ::close(dir);
}

// Stores a new key where the symbolic link `outputFile` leads: an open that
// follows the link creates the file wherever the kernel resolves it, and
// the key is written in place there. A file found there that is not empty
// was stored by another start meanwhile and is left as it is. A file this
// leaves incomplete is removed again.
std::expected<Stored, Error> storeThroughLink(const std::string& outputFile, const std::string& key)
{
    int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fileError("open", outputFile, errno));
    struct stat made;
    if (::fstat(fd, &made) != 0) {
        Error error = fileError("stat", outputFile, errno);
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    if (!S_ISREG(made.st_mode) || made.st_size != 0) {
        ::close(fd);
        return Stored::elsewhere;
    }
    auto stored = writeKey(fd, key, outputFile);
    // The directory that holds the new file is where the links lead; its
    // whole file system is flushed.
    if (stored && ::syncfs(fd) != 0)
        stored = std::unexpected(fileError("sync", outputFile, errno));
    int closed = ::close(fd);
    if (stored && closed != 0)
        stored = std::unexpected(fileError("close", outputFile, errno));
    if (!stored) {
        removeThroughLink(outputFile, made);
        return std::unexpected(stored.error());
    }
    return Stored::here;
}

// Stores a new key in the absent key file, owner-only, exactly where an
// ordinary creating open of the path would create it: the kernel resolves
// the path. A key file that another start stored meanwhile is never
// replaced.
std::expected<Stored, Error> storeKey(const std::string& outputFile, const std::string& key)
{
    struct stat status;
    if (::lstat(outputFile.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return storeThroughLink(outputFile, key);
    if (outputFile.empty() || outputFile.ends_with('/')) // the creation fails, and says why
        return storeInPlace(outputFile, key);
    return storeAnonymous(outputFile, key);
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

    auto status = runServer(*key, startMask);
    if (!status)
        fatal(status.error());
    return *status;
}
