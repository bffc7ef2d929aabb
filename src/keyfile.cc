#include "keyfile.h"

#include "keygen.h"
#include "launch.h"
#include "signals.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many symbolic links as the kernel follows in one path lookup.
constexpr int maxLinkHops = 40;

// How often a start looks again for a key file that another start removed
// while this one waited to read it, before it gives up.
constexpr int maxLooks = 16;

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

// Makes room for `size` bytes of key in `key`. Where memory runs short,
// this yields ENOMEM, so that the read that needed it is reported. The
// memory is asked of the C library first, which answers without an
// exception; the string then takes the same amount.
std::expected<void, int> makeRoom(std::string& key, size_t size)
{
    void* probe = std::malloc(size + 1); // with the string's terminating zero
    if (probe == nullptr)
        return std::unexpected(ENOMEM);
    std::free(probe);
    key.resize(size);
    return {};
}

// Reads the key file to its end, byte for byte. Reading stops once the
// content is too long to be passed as an argument at all, so that a path to
// an endless or enormous file keeps memory bounded; the launch then fails as
// for any over-long key.
//
// An empty key file may be one that another start is still writing in
// place, under its lock: the read waits for that lock first. Yields no key
// when the writer removed the file again because it could not finish it.
std::expected<std::optional<std::string>, Error> readKey(const std::string& outputFile)
{
    auto file = openFile(outputFile, O_RDONLY);
    if (!file)
        return std::unexpected(pathError("open", outputFile, file.error()));
    struct stat status;
    const bool regular = ::fstat(file->fd, &status) == 0 && S_ISREG(status.st_mode);
    if (regular && status.st_size == 0) {
        // Where locks are refused (a network volume without a lock
        // manager), there is nobody to wait for that could be told apart.
        (void)lockFile(file->fd, LOCK_SH);
        if (::fstat(file->fd, &status) == 0 && status.st_nlink == 0)
            return std::nullopt;
    }
    const size_t limit = argumentLimit();
    // A regular file fits its buffer whole, so one read takes it and a second
    // one sees its end.
    size_t size = regular ? static_cast<size_t>(std::min<off_t>(status.st_size + 1, static_cast<off_t>(limit)))
                          : 4096;
    std::string key;
    if (auto room = makeRoom(key, size); !room)
        return std::unexpected(pathError("read", outputFile, room.error()));
    size_t used = 0;
    for (;;) {
        if (used == key.size()) {
            if (used >= limit)
                break;
            if (auto room = makeRoom(key, std::min(2 * used, limit)); !room)
                return std::unexpected(pathError("read", outputFile, room.error()));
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

// Where a new key file is made: the directory that holds it, opened before
// anything is created there, and its name in that directory. Whatever this
// start creates there can be flushed and removed again through `dir`, even
// when no descriptor is left to open anything else.
struct Place {
    Fd dir;
    std::string name;
};

// The place of `path` itself: its directory as the path names it.
std::expected<Place, int> placeOf(const std::string& path)
{
    auto dir = openFile(directoryOf(path), O_PATH | O_DIRECTORY);
    if (!dir)
        return std::unexpected(dir.error());
    return Place{std::move(*dir), baseNameOf(path)};
}

// The place where a creating open of the symbolic link `path` creates its
// file, found by following the links from directory to directory as the
// kernel does. It is only ever used to flush and remove the file that the
// kernel created, and only once that file is known to be there. No place
// when the links cannot be followed to their end.
std::expected<Place, int> placeBehindLink(const std::string& path)
{
    auto start = placeOf(path);
    if (!start)
        return start;
    Place place = std::move(*start);
    for (int hop = 0; hop <= maxLinkHops; ++hop) {
        char text[PATH_MAX];
        ssize_t n = ::readlinkat(place.dir.fd, place.name.c_str(), text, sizeof text);
        if (n < 0 && errno == EINVAL) // no link: the end of the chain
            return place;
        if (n < 0 && errno == ENOENT) // nothing there yet: a creating open makes it here
            return place;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0 || static_cast<size_t>(n) == sizeof text)
            return std::unexpected(ENAMETOOLONG);
        std::string_view linked(text, static_cast<size_t>(n));
        place.name = baseNameOf(linked);
        if (linked.find('/') == std::string_view::npos)
            continue; // the same directory
        auto next = openAt(place.dir.fd, directoryOf(linked), O_PATH | O_DIRECTORY);
        if (!next)
            return std::unexpected(next.error());
        place.dir = std::move(*next);
        if (place.name.empty())
            return std::unexpected(EISDIR);
    }
    return std::unexpected(ELOOP);
}

// Removes the file `made` that this start created under `name` at `place`
// and could not finish, so that no later start hands on what it holds. A
// name that no longer holds that very file is left alone.
std::expected<void, int> discard(const Place& place, const std::string& name, const struct stat& made)
{
    struct stat status;
    if (::fstatat(place.dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, int>() : std::unexpected(errno);
    if (status.st_dev != made.st_dev || status.st_ino != made.st_ino)
        return {};
    if (::unlinkat(place.dir.fd, name.c_str(), 0) != 0)
        return std::unexpected(errno);
    return {};
}

// `failure`, after this start removed the name `name` at `place` that it
// created exclusively a moment ago and could not even look at.
Error discardedName(Error failure, const Place& place, const std::string& name)
{
    if (::unlinkat(place.dir.fd, name.c_str(), 0) != 0)
        failure.aside = "the incomplete key file could not be removed: " + reasonText(errno);
    return failure;
}

// `failure`, after this start removed the file `made` that it could not
// finish from `name` at `place`; where even that failed, the report says so.
Error discarded(Error failure, const Place& place, const std::string& name, const struct stat& made)
{
    if (auto removed = discard(place, name, made); !removed)
        failure.aside = "the incomplete key file could not be removed: " + reasonText(removed.error());
    return failure;
}

// The same where the place may not have been found, for the reason that
// it holds instead.
Error discarded(Error failure, const std::expected<Place, int>& place, const std::string& name,
                const struct stat& made)
{
    if (place)
        return discarded(std::move(failure), *place, name, made);
    failure.aside = "the incomplete key file could not be removed: " + reasonText(place.error());
    return failure;
}

// Whether the name `name` at `place` holds the file `made`.
bool holds(const Place& place, const std::string& name, const struct stat& made)
{
    struct stat status;
    return ::fstatat(place.dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           status.st_dev == made.st_dev && status.st_ino == made.st_ino;
}

// Who stored the key file: this start, or another start of the launcher
// that got there first; or nobody, because the file system refuses this
// way of making it, and nothing was made.
enum class Stored { here, elsewhere, refused };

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

// Flushes the directory entries of `place`, so that a new name there
// survives a power cut. A directory that may be written and searched but
// not read (mode 300) cannot be opened for its own flush, and some file
// systems cannot flush a directory at all: there the whole file system
// that holds the key file `fd` is flushed instead. Yields the error number.
std::expected<void, int> syncEntry(const Place& place, int fd)
{
    if (auto directory = openAt(place.dir.fd, ".", O_RDONLY | O_DIRECTORY)) {
        auto synced = syncFile(directory->fd);
        if (synced || synced.error() != EINVAL)
            return synced;
    }
    return syncFileSystem(fd);
}

// Finishes a key file that holds the whole key on stable storage under its
// name: flushes the name and closes the file. The file stays whatever fails
// now, since another start may already have handed its key on; the first
// failure is reported, and the next start reads the key.
std::expected<void, Error> finishNamed(Fd& file, const Place& place, const std::string& outputFile,
                                       const std::string& dirName)
{
    auto synced = syncEntry(place, file.fd);
    auto closed = closeChecked(file);
    if (!synced)
        return std::unexpected(pathError("sync", dirName, synced.error()));
    if (!closed)
        return std::unexpected(pathError("close", outputFile, closed.error()));
    return {};
}

// Takes the exclusive lock of a key file that is written in place, where
// another start may be writing it already. Signals that end the launcher
// are held back while this start owns a half-made file, but never while it
// waits for another start's lock.
std::expected<void, int> lockForWriting(int fd)
{
    auto locked = lockFile(fd, LOCK_EX | LOCK_NB);
    if (locked || locked.error() != EWOULDBLOCK)
        return locked;
    holdSignals(false);
    locked = lockFile(fd, LOCK_EX);
    holdSignals(true);
    return locked;
}

// Writes the key into the key file `file`, created in place under `name` at
// `place` and locked, and finishes it. A file this leaves incomplete is
// removed again.
std::expected<Stored, Error> writeInPlace(Fd& file, const struct stat& made, const std::string& key,
                                          const std::expected<Place, int>& place, const std::string& name,
                                          const std::string& outputFile, const std::string& dirName)
{
    if (auto written = writeKey(file.fd, key, outputFile); !written)
        return std::unexpected(discarded(written.error(), place, name, made));
    holdSignals(false); // the key is whole
    if (!place) { // not found behind the links: the whole file system is flushed
        auto synced = syncFileSystem(file.fd);
        auto closed = closeChecked(file);
        if (!synced)
            return std::unexpected(pathError("sync", dirName, synced.error()));
        if (!closed)
            return std::unexpected(pathError("close", outputFile, closed.error()));
        return Stored::here;
    }
    if (auto finished = finishNamed(file, *place, outputFile, dirName); !finished)
        return std::unexpected(finished.error());
    return Stored::here;
}

// Creates the key file under its own name and writes it there, where the
// file system refuses both anonymous files and a second name for a file.
// A start that finds the file empty waits for the writer's lock.
std::expected<Stored, Error> storeInPlace(const std::string& outputFile, const std::string& key, Place& here)
{
    const std::expected<Place, int> place(std::move(here));
    auto file = openAt(place->dir.fd, place->name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file) {
        if (file.error() == EEXIST)
            return Stored::elsewhere;
        return std::unexpected(pathError("open", outputFile, file.error()));
    }
    struct stat made;
    if (::fstat(file->fd, &made) != 0) {
        Error failure = pathError("stat", outputFile, errno);
        *file = Fd();
        return std::unexpected(discardedName(failure, *place, place->name));
    }
    if (auto locked = lockForWriting(file->fd); !locked) {
        // Taking the new file is part of creating it, and fails as the open.
        Error failure = pathError("open", outputFile, locked.error());
        *file = Fd();
        return std::unexpected(discarded(failure, place, place->name, made));
    }
    return writeInPlace(*file, made, key, place, place->name, outputFile, directoryOf(outputFile));
}

// A name for a file that holds a key being written: beside the key file,
// hidden, saying what it is, and unlike any other start's.
std::string temporaryName(const std::string& name)
{
    unsigned char random[8] = {};
    if (!getRandom(random, GRND_NONBLOCK)) {
        unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL;
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mix);
            mix >>= 8;
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string suffix = ".incomplete-";
    for (unsigned char byte : random) {
        suffix += hex[byte >> 4];
        suffix += hex[byte & 15];
    }
    // The whole name stays within the longest that a directory takes.
    std::string temporary(1, '.');
    temporary.append(name, 0, NAME_MAX - 1 - suffix.size());
    temporary.append(suffix);
    return temporary;
}

// Gives the file written under `temporary` the key file's name as a second
// name, which is atomic on local and network file systems alike and fails
// when a key file is there already. A network file system may lose the
// answer to a link that it made: the file's count of names tells.
std::expected<void, int> linkTemporary(const Place& place, const std::string& temporary, int fd)
{
    if (::linkat(place.dir.fd, temporary.c_str(), place.dir.fd, place.name.c_str(), 0) == 0)
        return {};
    int failure = errno;
    struct stat status;
    if (failure != EEXIST && ::fstat(fd, &status) == 0 && status.st_nlink == 2)
        return {};
    return std::unexpected(failure);
}

// Stores a new key where no anonymous file can be used: the key is written
// to a new file under a temporary name in the key's own directory, flushed,
// and then given the key file's name, so that the key file appears only
// whole. Refused where the file system refuses a second name for a file.
std::expected<Stored, Error> storeByTemporary(const std::string& outputFile, const std::string& key, Place& place)
{
    std::string temporary;
    std::expected<Fd, int> file = std::unexpected(EEXIST);
    for (int attempt = 0; attempt < 8 && !file && file.error() == EEXIST; ++attempt) {
        temporary = temporaryName(place.name);
        file = openAt(place.dir.fd, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (!file) {
        return std::unexpected(pathError("open", outputFile, file.error()));
    }
    struct stat made;
    if (::fstat(file->fd, &made) != 0) {
        Error failure = pathError("stat", outputFile, errno);
        *file = Fd();
        return std::unexpected(discardedName(failure, place, temporary));
    }
    if (auto written = writeKey(file->fd, key, outputFile); !written) {
        *file = Fd();
        return std::unexpected(discarded(written.error(), place, temporary, made));
    }
    auto linked = linkTemporary(place, temporary, file->fd);
    if (!linked) {
        *file = Fd();
        auto unnamed = discard(place, temporary, made);
        if (linked.error() == EEXIST)
            return Stored::elsewhere;
        if (linked.error() == EPERM || linked.error() == EOPNOTSUPP || linked.error() == ENOSYS)
            return Stored::refused;
        // The link is what creates the key file, so it fails as the creating open.
        Error failure = pathError("open", outputFile, linked.error());
        if (!unnamed)
            failure.aside = "the incomplete key file could not be removed: " + reasonText(unnamed.error());
        return std::unexpected(failure);
    }
    holdSignals(false); // the key file is whole
    // The temporary name goes once the file is closed: a network file
    // system would otherwise keep it under yet another name while it is open.
    auto finished = finishNamed(*file, place, outputFile, directoryOf(outputFile));
    auto unnamed = discard(place, temporary, made);
    if (!finished)
        return std::unexpected(finished.error());
    if (!unnamed)
        return std::unexpected(pathError("remove", directoryOf(outputFile) + "/" + temporary, unnamed.error()));
    return Stored::here;
}

// Gives the anonymous file `fd` the name of the key file. The kernel links a
// file by its descriptor alone for the process that opened it (since Linux
// 6.10) or one that may search every directory (CAP_DAC_READ_SEARCH);
// otherwise the file is named through /proc. ENOENT when neither works.
std::expected<void, int> linkAnonymous(int fd, const Place& place)
{
    if (::linkat(fd, "", place.dir.fd, place.name.c_str(), AT_EMPTY_PATH) == 0)
        return {};
    if (errno != ENOENT)
        return std::unexpected(errno);
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), place.dir.fd, place.name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    return std::unexpected(errno);
}

// Stores a new key so that the key file appears under its name only once it
// holds the whole key on stable storage: the key is written to an anonymous
// file in the key's directory and then linked under the name, which fails
// when another start stored a key file meanwhile. A start killed before
// the link leaves nothing behind. Refused where the file system has no
// anonymous files, or the file cannot be linked.
std::expected<Stored, Error> storeAnonymous(const std::string& outputFile, const std::string& key, Place& place)
{
    auto file = openAt(place.dir.fd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (!file && (file.error() == EOPNOTSUPP || file.error() == EISDIR || file.error() == EINVAL))
        return Stored::refused;
    if (!file)
        return std::unexpected(pathError("open", outputFile, file.error()));
    if (auto written = writeKey(file->fd, key, outputFile); !written)
        return std::unexpected(written.error());
    if (auto linked = linkAnonymous(file->fd, place); !linked) {
        *file = Fd();
        if (linked.error() == EEXIST)
            return Stored::elsewhere;
        if (linked.error() == ENOENT)
            return Stored::refused;
        // The link is what creates the key file, so it fails as the creating open.
        return std::unexpected(pathError("open", outputFile, linked.error()));
    }
    holdSignals(false); // the key file is whole
    if (auto finished = finishNamed(*file, place, outputFile, directoryOf(outputFile)); !finished)
        return std::unexpected(finished.error());
    return Stored::here;
}

// Stores a new key where the symbolic link `outputFile` leads: an open that
// follows the link creates the file wherever the kernel resolves it, and
// the key is written in place there under an exclusive lock, for which a
// start that finds the file empty waits. A file found there that is not
// empty (or no longer there) was stored by another start meanwhile and is
// left as it is. A file this leaves incomplete is removed again; what that
// needs is opened before the file is created.
std::expected<Stored, Error> storeThroughLink(const std::string& outputFile, const std::string& key)
{
    std::expected<Place, int> place = placeBehindLink(outputFile);
    if (!place && (place.error() == EMFILE || place.error() == ENFILE || place.error() == ENOMEM))
        return std::unexpected(pathError("open", outputFile, place.error()));
    const std::string name = place ? place->name : std::string();

    auto file = openFile(outputFile, O_WRONLY | O_CREAT, 0600);
    if (!file) {
        return std::unexpected(pathError("open", outputFile, file.error()));
    }
    struct stat made;
    if (::fstat(file->fd, &made) != 0) {
        // Nothing is known of the file: it is removed only while it is empty.
        Error failure = pathError("stat", outputFile, errno);
        struct stat there;
        if (place && ::fstatat(place->dir.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(there.st_mode) && there.st_size == 0)
            failure = discarded(failure, place, name, there);
        return std::unexpected(failure);
    }
    if (!S_ISREG(made.st_mode) || made.st_size != 0) {
        return Stored::elsewhere;
    }
    // Where the links were followed by hand to another file than the one
    // the kernel created, that place is of no use.
    if (place && !holds(*place, name, made))
        place = std::unexpected(ESTALE);
    // Two starts through the same link open the same file: the lock lets
    // one write its key and the other find it. Taking the file is part of
    // opening it, and fails as the open.
    if (auto locked = lockForWriting(file->fd); !locked) {
        Error failure = discarded(pathError("open", outputFile, locked.error()), place, name, made);
        return std::unexpected(failure);
    }
    if (::fstat(file->fd, &made) != 0) {
        Error failure = discarded(pathError("stat", outputFile, errno), place, name, made);
        return std::unexpected(failure);
    }
    if (made.st_size != 0 || made.st_nlink == 0) {
        return Stored::elsewhere;
    }
    auto stored = writeInPlace(*file, made, key, place, name, outputFile, outputFile);
    return stored;
}

// Stores a new key in the absent key file, owner-only, exactly where an
// ordinary creating open of the path would create it: the kernel resolves
// the path. A key file that another start stored meanwhile is never
// replaced. This is the one place that chooses how the file is made.
std::expected<Stored, Error> storeKey(const std::string& outputFile, const std::string& key)
{
    struct stat status;
    if (::lstat(outputFile.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return storeThroughLink(outputFile, key);
    if (outputFile.empty() || outputFile.ends_with('/')) {
        // No file can be made there: the creating open says why.
        auto file = openFile(outputFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
        return std::unexpected(pathError("open", outputFile, file ? EISDIR : file.error()));
    }
    auto place = placeOf(outputFile);
    if (!place)
        return std::unexpected(pathError("open", outputFile, place.error()));
    // The ways that make the key file appear only whole come first.
    for (auto store : {storeAnonymous, storeByTemporary, storeInPlace}) {
        auto stored = store(outputFile, key, *place);
        if (!stored || *stored != Stored::refused)
            return stored;
    }
    return std::unexpected(pathError("open", outputFile, EOPNOTSUPP));
}

// The key at hand when the key file is absent: a new key, stored in the
// key file; or the key that another start stored there first, read back.
// No key when that start removed its file again.
std::expected<std::optional<std::string>, Error> makeKey(const std::string& outputFile)
{
    auto fresh = generateKey();
    if (!fresh)
        return std::unexpected(fresh.error());
    // A signal that would end the launcher waits while this start may own a
    // half-made key file, until the file is whole or removed again; the
    // ways of making it let such signals through while they wait for
    // another start, and once the key is whole.
    holdSignals(true);
    auto stored = storeKey(outputFile, *fresh);
    holdSignals(false);
    if (!stored)
        return std::unexpected(stored.error());
    if (*stored == Stored::elsewhere)
        return readKey(outputFile);
    return std::move(*fresh);
}

} // namespace

std::expected<std::string, Error> keyAtHand(const std::string& outputFile)
{
    for (int look = 0; look < maxLooks; ++look) {
        auto exists = isExist(outputFile);
        if (!exists)
            return std::unexpected(exists.error());
        auto key = *exists ? readKey(outputFile) : makeKey(outputFile);
        if (!key)
            return std::unexpected(key.error());
        if (*key)
            return std::move(**key);
    }
    return std::unexpected(pathError("read", outputFile, ENOENT));
}
