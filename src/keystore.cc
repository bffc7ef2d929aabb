// SPDX-License-Identifier: MIT
// The ways a new key file is made so that it appears under its name only
// whole, each with the same signature, one clean-up path and one finishing
// path; and `storeKey`, the one place that chooses among them.

#include "keystore.h"

#include "keyplace.h"
#include "signals.h"
#include "syscalls.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The key file to be made: its path as given, for reports, and its place.
struct Target {
    const std::string& outputFile;
    const Place& place;
};

// A file that this start made for the key and has not finished: open, what
// it is, and the name this start gave it at the place (none for an
// anonymous file).
struct Draft {
    Fd file;
    struct stat made {};
    std::string name;
};

// How a way ended: this start gave its file the key file's name, or another
// start's key file was found there first, or the file system refuses this
// way (nothing of it stays but a leftover that could not be removed).
enum class Made { here, elsewhere, refused };

struct WayResult {
    Made made;
    std::optional<Error> leftover;
};

// Writes all of the key to the draft and flushes it to stable storage.
std::expected<void, Error> writeKey(const Target& target, const Draft& draft, const std::string& key)
{
    if (auto written = writeAll(draft.file.fd, key); !written)
        return std::unexpected(pathError("write", target.outputFile, written.error()));
    if (auto synced = syncFile(draft.file.fd); !synced)
        return std::unexpected(pathError("sync", target.outputFile, synced.error()));
    return {};
}

// The clean-up of a draft that did not become the whole key file: it is
// closed and its name removed, unless that name holds another start's file
// by now. Yields `failure`, with what stays behind where the removal failed.
Error abandon(const Target& target, Draft& draft, Error failure)
{
    draft.file = Fd();
    if (draft.name.empty())
        return failure;
    return withRemoval(std::move(failure), removeMade(target.place, draft.name, draft.made));
}

// The draft is of no use (another start's key file was there first, or the
// file system refuses to name it): it goes, and stays behind only where it
// cannot be removed.
WayResult dropped(const Target& target, Draft& draft, Made made)
{
    draft.file = Fd();
    if (draft.name.empty())
        return {made, std::nullopt};
    auto removed = removeMade(target.place, draft.name, draft.made);
    return {made, removed ? std::nullopt : std::optional<Error>(removed.error())};
}

// The directory of the key file, as reports name it.
std::string shownDirectory(const Place& place)
{
    return place.shownDir.empty() ? "." : place.shownDir;
}

// Flushes the directory entries of `place`, so that a new name there
// survives a power cut. A directory that may be written and searched but
// not read (mode 300) cannot be opened for its own flush, and some file
// systems cannot flush a directory at all: there the whole file system
// that holds the key file `fd` is flushed instead.
std::expected<void, int> syncEntry(const Place& place, int fd)
{
    if (auto directory = openAt(place.dir.fd, ".", O_RDONLY | O_DIRECTORY)) {
        auto synced = syncFile(directory->fd);
        if (synced || synced.error() != EINVAL)
            return synced;
    }
    return syncFileSystem(fd);
}

// The finish of a draft that holds the whole key on stable storage under
// the key file's name: the name is flushed and the file closed, and a
// temporary name it had goes. The key file stays whatever fails now, since
// another start may already have handed its key on; the first failure is
// reported, and the next start reads the key.
std::expected<WayResult, Error> finish(const Target& target, Draft& draft)
{
    // The file's own flush after its new name makes that name durable where
    // a directory's flush does not reach the disk: a FUSE file system passes
    // a file's flush on, but often not a directory's, and ext4, XFS and Btrfs
    // commit the new name with the file.
    auto flushed = syncFile(draft.file.fd);
    auto entry = syncEntry(target.place, draft.file.fd);
    auto closed = closeChecked(draft.file);
    // The temporary name goes once the file is closed: a network file
    // system would otherwise keep it under yet another name while it is open.
    std::expected<void, Error> unnamed;
    if (draft.name != target.place.name)
        unnamed = removeMade(target.place, draft.name, draft.made);
    if (!flushed)
        return std::unexpected(withRemoval(pathError("sync", target.outputFile, flushed.error()), unnamed));
    if (!entry)
        return std::unexpected(withRemoval(pathError("sync", shownDirectory(target.place), entry.error()), unnamed));
    if (!closed)
        return std::unexpected(withRemoval(pathError("close", target.outputFile, closed.error()), unnamed));
    return WayResult{Made::here, unnamed ? std::nullopt : std::optional<Error>(unnamed.error())};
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

// The key is written to an anonymous file in the key's directory and then
// linked under the key file's name, which fails when another start stored
// a key file meanwhile. A start ended before the link leaves nothing
// behind. Refused where the file system has no anonymous files, or the file
// cannot be linked.
std::expected<WayResult, Error> storeAnonymous(const Target& target, const std::string& key)
{
    auto file = openAt(target.place.dir.fd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (!file && (file.error() == EOPNOTSUPP || file.error() == EISDIR || file.error() == EINVAL))
        return WayResult{Made::refused, std::nullopt};
    if (!file)
        return std::unexpected(pathError("open", target.outputFile, file.error()));
    Draft draft{std::move(*file), {}, {}};
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(abandon(target, draft, written.error()));
    auto linked = linkAnonymous(draft.file.fd, target.place);
    if (!linked && linked.error() == EEXIST)
        return dropped(target, draft, Made::elsewhere);
    if (!linked && linked.error() == ENOENT)
        return dropped(target, draft, Made::refused);
    if (!linked) // the link is what creates the key file, so it fails as the creating open
        return std::unexpected(abandon(target, draft, pathError("open", target.outputFile, linked.error())));
    draft.name = target.place.name;
    return finish(target, draft);
}

// Gives the whole file under its temporary name the key file's name.
// link() gives it a second name in one step, on local and network file
// systems alike, and fails when a key file is there already; where link()
// is refused, renameat2() moves it there unless a key file is there. Either
// finds the temporary name gone where a start that found the key file there
// removed it as left behind. A network file system may lose the answer to
// a link that it made: the file's count of names tells.
std::expected<Made, int> nameTemporary(const Place& place, Draft& draft)
{
    if (::linkat(place.dir.fd, draft.name.c_str(), place.dir.fd, place.name.c_str(), 0) == 0)
        return Made::here;
    const int failure = errno;
    struct stat status;
    if (failure != EEXIST && ::fstat(draft.file.fd, &status) == 0 && status.st_nlink == 2)
        return Made::here;
    if (failure == EEXIST || failure == ENOENT)
        return Made::elsewhere;
    if (failure != EPERM && failure != EOPNOTSUPP && failure != ENOSYS)
        return std::unexpected(failure);
    auto renamed = renameExclusive(place.dir.fd, draft.name, place.name);
    if (renamed) {
        draft.name = place.name;
        return Made::here;
    }
    if (renamed.error() == EEXIST || renamed.error() == ENOENT)
        return Made::elsewhere;
    if (renamed.error() == EINVAL || renamed.error() == EOPNOTSUPP || renamed.error() == ENOSYS)
        return Made::refused;
    return std::unexpected(renamed.error());
}

// Where no anonymous file can be used: the key is written to a new file
// under a temporary name in the key's own directory, flushed, and then
// given the key file's name, so that the key file appears only whole.
// Refused where the file system neither gives a file a second name nor
// renames it without replacing.
std::expected<WayResult, Error> storeByTemporary(const Target& target, const std::string& key)
{
    const Place& place = target.place;
    Draft draft;
    std::expected<Fd, int> file = std::unexpected(EEXIST);
    for (int attempt = 0; attempt < 8 && !file && file.error() == EEXIST; ++attempt) {
        draft.name = temporaryName(place.name);
        file = openAt(place.dir.fd, draft.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (!file)
        return std::unexpected(pathError("open", target.outputFile, file.error()));
    draft.file = std::move(*file);
    if (::fstat(draft.file.fd, &draft.made) != 0) {
        Error failure = pathError("stat", target.outputFile, errno);
        draft.file = Fd();
        return std::unexpected(withRemoval(failure, removeJustMade(place, draft.name)));
    }
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(abandon(target, draft, written.error()));
    auto named = nameTemporary(place, draft);
    if (!named) // naming it is what creates the key file, so it fails as the creating open
        return std::unexpected(abandon(target, draft, pathError("open", target.outputFile, named.error())));
    if (*named != Made::here)
        return dropped(target, draft, *named);
    return finish(target, draft);
}

// Takes the exclusive lock of a key file that is written in place. A start
// that opened the new file in the instant before may hold a shared lock on
// it for a moment, and is waited for; a signal that would end the launcher
// ends the wait (false), so that the file is removed before the launcher
// ends.
std::expected<bool, int> lockForWriting(int fd)
{
    for (;;) {
        auto locked = lockFile(fd, LOCK_EX | LOCK_NB);
        if (locked)
            return true;
        if (locked.error() != EWOULDBLOCK)
            return std::unexpected(locked.error());
        if (endingSignalPending())
            return false;
        pauseFor(10);
    }
}

// Where the file system refuses every way of naming a whole file: the key
// file is created under its own name and written there, under an exclusive
// lock from just after its creation until the key is flushed. A start that
// finds the file empty waits for that lock before it reads.
std::expected<WayResult, Error> storeInPlace(const Target& target, const std::string& key)
{
    const Place& place = target.place;
    auto file = openAt(place.dir.fd, place.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file && file.error() == EEXIST)
        return WayResult{Made::elsewhere, std::nullopt};
    if (!file)
        return std::unexpected(pathError("open", target.outputFile, file.error()));
    Draft draft{std::move(*file), {}, place.name};
    if (::fstat(draft.file.fd, &draft.made) != 0) {
        Error failure = pathError("stat", target.outputFile, errno);
        draft.file = Fd();
        return std::unexpected(withRemoval(failure, removeJustMade(place, draft.name)));
    }
    // Taking the new file is part of creating it, and fails as the open.
    auto locked = lockForWriting(draft.file.fd);
    if (!locked)
        return std::unexpected(abandon(target, draft, pathError("open", target.outputFile, locked.error())));
    if (!*locked) // the launcher ends as soon as the hold ends, without this report
        return std::unexpected(abandon(target, draft, pathError("open", target.outputFile, EINTR)));
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(abandon(target, draft, written.error()));
    return finish(target, draft);
}

} // namespace

std::expected<Stored, Error> storeKey(const std::string& outputFile, int absence, const std::string& key)
{
    struct stat status;
    const bool link = ::lstat(outputFile.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    // Where the kernel found nothing through a link for a reason of its own
    // (a loop, too many links, a link it may not follow), its creating open
    // fails for the same reason.
    if (link && absence != ENOENT)
        return std::unexpected(pathError("open", outputFile, absence));
    if (!link && (outputFile.empty() || outputFile.ends_with('/'))) {
        // No file can be made there: the creating open says why.
        auto file = openFile(outputFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
        return std::unexpected(pathError("open", outputFile, file ? EISDIR : file.error()));
    }
    auto place = placeOf(outputFile);
    if (!place)
        return std::unexpected(pathError("open", outputFile, place.error()));
    const Target target{outputFile, *place};
    std::optional<Error> leftover;
    // The ways that make the key file appear only whole come first.
    for (auto way : {storeAnonymous, storeByTemporary, storeInPlace}) {
        // A start that ended while it owns a file it has not finished would
        // leave it behind: from the creation of its file until that file is
        // whole under the key file's name and its temporary name gone, or
        // removed again, the signals that would end the launcher wait. The
        // one wait for another start meanwhile ends when one comes.
        SignalHold held;
        auto result = way(target, key);
        if (!result)
            return std::unexpected(result.error());
        if (result->leftover)
            leftover = std::move(result->leftover);
        if (result->made == Made::here)
            return Stored{StoredBy::thisStart, std::move(leftover)};
        if (result->made == Made::elsewhere)
            return Stored{StoredBy::anotherStart, std::move(leftover)};
    }
    return std::unexpected(pathError("open", outputFile, EOPNOTSUPP));
}
