#include "keyfile.h"

#include "keygen.h"
#include "launch.h"
#include "signals.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many symbolic links as the kernel follows in one path lookup.
constexpr int maxLinkHops = 40;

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
        return std::unexpected(pathError("stat", outputFile, errno));
    }
}

// Reads the key file to its end, byte for byte. Reading stops once the
// content is too long to be passed as an argument at all, so that a path to
// an endless or enormous file keeps memory bounded; the launch then fails as
// for any over-long key.
std::expected<std::string, Error> readKey(const std::string& outputFile)
{
    auto file = openFile(outputFile, O_RDONLY);
    if (!file)
        return std::unexpected(pathError("open", outputFile, file.error()));
    const size_t limit = argumentLimit();
    struct stat status;
    // A regular file fits its buffer whole, so one read takes it and a second
    // one sees its end.
    size_t size = ::fstat(file->fd, &status) == 0 && S_ISREG(status.st_mode)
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
        auto n = readSome(file->fd, std::span(key).subspan(used));
        if (!n)
            return std::unexpected(pathError("read", outputFile, n.error()));
        if (*n == 0)
            break;
        used += *n;
    }
    key.resize(used);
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

// Writes all of the key to the new key file `fd` and flushes it to stable
// storage.
std::expected<void, Error> writeKey(int fd, const std::string& key, const std::string& outputFile)
{
    if (auto written = writeAll(fd, key); !written)
        return std::unexpected(pathError("write", outputFile, written.error()));
    if (auto synced = syncFile(fd); !synced)
        return std::unexpected(pathError("sync", outputFile, synced.error()));
    return {};
}

// Flushes the directory entry of the new key file `fd` in `dir`, so that it
// survives a power cut. A directory that may be written and searched but
// not read (mode 300) cannot be opened for its own flush, and the directory
// of a file created through symbolic links is not known (no `dir`): there
// the whole file system that holds the key file is flushed instead. Yields
// the error number.
std::expected<void, int> syncEntry(int fd, const std::optional<std::string>& dir)
{
    if (dir) {
        if (auto directory = openFile(*dir, O_RDONLY | O_DIRECTORY))
            return syncFile(directory->fd);
    }
    return syncFileSystem(fd);
}

// Finishes a new key file whose key is written: flushes its directory entry
// in `dir` and closes it. The first failure is the one reported.
std::expected<void, Error> finishStore(Fd& file, const std::string& outputFile,
                                       const std::optional<std::string>& dir)
{
    auto synced = syncEntry(file.fd, dir);
    auto closed = closeChecked(file);
    if (!synced)
        return std::unexpected(pathError("sync", dir.value_or(outputFile), synced.error()));
    if (!closed)
        return std::unexpected(pathError("close", outputFile, closed.error()));
    return {};
}

// Creates the key file under its own name and writes it there, where no
// anonymous file can be used. A file this leaves incomplete is removed
// again.
std::expected<Stored, Error> storeInPlace(const std::string& outputFile, const std::string& key)
{
    auto file = openFile(outputFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file && file.error() == EEXIST)
        return Stored::elsewhere;
    if (!file)
        return std::unexpected(pathError("open", outputFile, file.error()));
    auto stored = writeKey(file->fd, key, outputFile);
    if (stored)
        stored = finishStore(*file, outputFile, directoryOf(outputFile));
    if (!stored) {
        ::unlink(outputFile.c_str());
        return std::unexpected(stored.error());
    }
    return Stored::here;
}

// Gives the anonymous file `fd` the name `path`. The kernel links a file by
// its descriptor alone for the process that opened it (since Linux 6.10) or
// one that may search every directory (CAP_DAC_READ_SEARCH); otherwise the
// file is named through /proc. ENOENT when neither works.
std::expected<void, int> linkAnonymous(int fd, const std::string& path)
{
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)
        return {};
    if (errno != ENOENT)
        return std::unexpected(errno);
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    return std::unexpected(errno);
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
    auto file = openFile(dir, O_TMPFILE | O_WRONLY, 0600);
    if (!file && (file.error() == EOPNOTSUPP || file.error() == EISDIR || file.error() == EINVAL))
        return storeInPlace(outputFile, key);
    if (!file)
        return std::unexpected(pathError("open", outputFile, file.error()));
    if (auto written = writeKey(file->fd, key, outputFile); !written)
        return std::unexpected(written.error());
    if (auto linked = linkAnonymous(file->fd, outputFile); !linked) {
        *file = Fd();
        if (linked.error() == EEXIST)
            return Stored::elsewhere;
        if (linked.error() == ENOENT)
            return storeInPlace(outputFile, key);
        // The link is what creates the key file, so it fails as the creating open.
        return std::unexpected(pathError("open", outputFile, linked.error()));
    }
    if (auto finished = finishStore(*file, outputFile, dir); !finished) {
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
    Fd dir = openFile(directoryOf(path), O_PATH | O_DIRECTORY).value_or(Fd());
    std::string name = baseNameOf(path);
    for (int hop = 0; dir.fd >= 0 && hop <= maxLinkHops; ++hop) {
        struct stat status;
        if (::fstatat(dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (status.st_dev == made.st_dev && status.st_ino == made.st_ino) {
            ::unlinkat(dir.fd, name.c_str(), 0);
            return;
        }
        char text[PATH_MAX];
        ssize_t n = ::readlinkat(dir.fd, name.c_str(), text, sizeof text);
        if (n <= 0 || static_cast<size_t>(n) == sizeof text)
            return;
        std::string_view linked(text, static_cast<size_t>(n));
        dir = Fd(::openat(dir.fd, directoryOf(linked).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        name = baseNameOf(linked);
    }
}

// Stores a new key where the symbolic link `outputFile` leads: an open that
// follows the link creates the file wherever the kernel resolves it, and
// the key is written in place there. A file found there that is not empty
// (or no longer there) was stored by another start meanwhile and is left
// as it is. A file this leaves incomplete is removed again.
std::expected<Stored, Error> storeThroughLink(const std::string& outputFile, const std::string& key)
{
    auto file = openFile(outputFile, O_WRONLY | O_CREAT, 0600);
    if (!file)
        return std::unexpected(pathError("open", outputFile, file.error()));
    // Two starts through the same link open the same file: the lock lets
    // one write its key and the other find it. Taking the file is part of
    // opening it, and fails as the open.
    if (auto locked = lockExclusive(file->fd); !locked)
        return std::unexpected(pathError("open", outputFile, locked.error()));
    struct stat made;
    if (::fstat(file->fd, &made) != 0)
        return std::unexpected(pathError("stat", outputFile, errno));
    if (!S_ISREG(made.st_mode) || made.st_size != 0 || made.st_nlink == 0)
        return Stored::elsewhere;
    auto stored = writeKey(file->fd, key, outputFile);
    if (stored)
        stored = finishStore(*file, outputFile, std::nullopt);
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
    // A signal that would end the launcher waits until the key file is
    // whole or removed again; where the key is written in place, it would
    // otherwise leave the file half written.
    holdSignals(true);
    auto stored = storeKey(outputFile, *fresh);
    holdSignals(false);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored == Stored::elsewhere)
        return readKey(outputFile);
    return fresh;
}

} // namespace

std::expected<std::string, Error> keyAtHand(const std::string& outputFile)
{
    auto exists = isExist(outputFile);
    if (!exists)
        return std::unexpected(exists.error());
    return *exists ? readKey(outputFile) : makeKey(outputFile);
}
