// SPDX-License-Identifier: MIT
// The ways a new key file is made so that it appears under its name only
// whole, each with the same signature, one clean-up path and one finishing
// path; and `storeKey`, the one place that chooses among them.

#include "keystore.h"

#include "keygen.h"
#include "signals.h"
#include "syscalls.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The key file to be made: its path as given, for reports, and its place.
struct Target {
    const std::string& keyPath;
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

// Writes all of the key to the draft and flushes it to stable storage.
std::expected<void, Error> writeKey(const Target& target, const Draft& draft, const std::string& key)
{
    if (auto written = writeAll(draft.file.fd, key); !written)
        return std::unexpected(pathError("write", target.keyPath, written.error()));
    if (auto synced = syncFile(draft.file.fd); !synced)
        return std::unexpected(pathError("sync", target.keyPath, synced.error()));
    return {};
}

// Removes `name` at `place`, which this start created exclusively a moment
// ago and could not even look at.
std::expected<void, Error> removeJustMade(const Place& place, const std::string& name)
{
    if (auto removed = removeAt(place.dir.fd, name); !removed && removed.error() != ENOENT)
        return std::unexpected(removalError(place, name, removed.error()));
    return {};
}

// Removes the file `made`, which this start created under `name` at
// `place`, so that no later start hands on what it holds. A name that no
// longer holds that very file (another start's by now) is left alone.
std::expected<void, Error> removeMade(const Place& place, const std::string& name, const struct stat& made)
{
    auto status = statusAt(place.dir.fd, name, AT_SYMLINK_NOFOLLOW);
    if (!status && status.error() == ENOENT)
        return {};
    if (!status)
        return std::unexpected(removalError(place, name, status.error()));
    if (status->st_dev != made.st_dev || status->st_ino != made.st_ino)
        return {};
    return removeJustMade(place, name);
}

// `failure`, with what stays behind said after its reason where the removal
// that went with it failed too.
Error withRemoval(Error failure, const std::expected<void, Error>& removal)
{
    return removal ? failure : withAside(std::move(failure), describe(removal.error()));
}

// The one clean-up of a draft that does not become the key file: it is
// closed and its name removed, unless that name holds another start's file
// by now.
std::expected<void, Error> discard(const Target& target, Draft& draft)
{
    draft.file = Fd();
    if (draft.name.empty())
        return {};
    return removeMade(target.place, draft.name, draft.made);
}

// A draft that failed: `failure`, with what stays behind where the clean-up
// failed too.
Error abandon(const Target& target, Draft& draft, Error failure)
{
    return withRemoval(std::move(failure), discard(target, draft));
}

// What stays behind where `removal` failed: its error.
std::optional<Error> leftoverOf(const std::expected<void, Error>& removal)
{
    return removal ? std::nullopt : std::optional<Error>(removal.error());
}

// A draft of no use (another start's key file was there first, or the file
// system refuses to name it): `by` stored the key file, and the draft stays
// behind only where it cannot be removed.
Stored dropped(const Target& target, Draft& draft, StoredBy by)
{
    return {by, leftoverOf(discard(target, draft))};
}

// The finish of a draft that holds the whole key on stable storage under
// the key file's name: the name is flushed and the file closed, and a
// temporary name it had goes. The key file stays whatever fails now, since
// another start may already have handed its key on; the first failure is
// reported, and the next start reads the key.
std::expected<Stored, Error> finish(const Target& target, Draft& draft)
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
        return std::unexpected(withRemoval(pathError("sync", target.keyPath, flushed.error()), unnamed));
    if (!entry)
        return std::unexpected(withRemoval(pathError("sync", shownDirectory(target.place), entry.error()), unnamed));
    if (!closed)
        return std::unexpected(withRemoval(pathError("close", target.keyPath, closed.error()), unnamed));
    return Stored{StoredBy::thisStart, leftoverOf(unnamed)};
}

// Gives the anonymous file `fd` the name of the key file. The kernel links a
// file by its descriptor alone for the process that opened it (since Linux
// 6.10) or one that may search every directory (CAP_DAC_READ_SEARCH);
// otherwise the file is named through /proc. ENOENT when neither works.
std::expected<void, int> linkAnonymous(int fd, const Place& place)
{
    auto linked = linkAt(fd, "", place.dir.fd, place.name, AT_EMPTY_PATH);
    if (linked || linked.error() != ENOENT)
        return linked;
    return linkAt(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd), place.dir.fd, place.name, AT_SYMLINK_FOLLOW);
}

// The key is written to an anonymous file in the key's directory and then
// linked under the key file's name, which fails when another start stored
// a key file meanwhile. A start ended before the link leaves nothing
// behind. Refused where the file system has no anonymous files, or the file
// cannot be linked.
std::expected<Stored, Error> storeAnonymous(const Target& target, const std::string& key)
{
    auto file = openAt(target.place.dir.fd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (!file && (file.error() == EOPNOTSUPP || file.error() == EISDIR || file.error() == EINVAL))
        return Stored{StoredBy::nobody, std::nullopt};
    if (!file)
        return std::unexpected(pathError("open", target.keyPath, file.error()));
    Draft draft{std::move(*file), {}, {}};
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(abandon(target, draft, written.error()));
    auto linked = linkAnonymous(draft.file.fd, target.place);
    if (!linked && linked.error() == EEXIST)
        return dropped(target, draft, StoredBy::anotherStart);
    if (!linked && linked.error() == ENOENT)
        return dropped(target, draft, StoredBy::nobody);
    if (!linked) // the link is what creates the key file, so it fails as the creating open
        return std::unexpected(abandon(target, draft, pathError("open", target.keyPath, linked.error())));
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
std::expected<StoredBy, int> nameTemporary(const Place& place, Draft& draft)
{
    auto linked = linkAt(place.dir.fd, draft.name, place.dir.fd, place.name, 0);
    if (linked)
        return StoredBy::thisStart;
    const int failure = linked.error();
    if (auto status = statusOf(draft.file.fd); failure != EEXIST && status && status->st_nlink == 2)
        return StoredBy::thisStart;
    if (failure == EEXIST || failure == ENOENT)
        return StoredBy::anotherStart;
    if (failure != EPERM && failure != EOPNOTSUPP && failure != ENOSYS)
        return std::unexpected(failure);
    auto renamed = renameExclusive(place.dir.fd, draft.name, place.name);
    if (renamed) {
        draft.name = place.name;
        return StoredBy::thisStart;
    }
    if (renamed.error() == EEXIST || renamed.error() == ENOENT)
        return StoredBy::anotherStart;
    if (renamed.error() == EINVAL || renamed.error() == EOPNOTSUPP || renamed.error() == ENOSYS)
        return StoredBy::nobody;
    return std::unexpected(renamed.error());
}

// Creates a new file under a temporary name at `place` for `draft`, with a
// fresh name for each attempt, taken from the key's own random source: the
// names of starts on different machines, each of them process 1 of its
// container, differ even where the system call is refused.
std::expected<Fd, Error> createTemporary(const Target& target, Draft& draft)
{
    std::expected<Fd, int> file = std::unexpected(EEXIST);
    for (int attempt = 0; attempt < 8 && !file && file.error() == EEXIST; ++attempt) {
        std::array<uint8_t, temporaryRandomBytes> random;
        if (auto filled = fillRandom(random); !filled)
            return std::unexpected(filled.error());
        draft.name = temporaryName(target.place.name, random);
        file = openAt(target.place.dir.fd, draft.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (!file && file.error() != EEXIST) // a network file system may have made it and lost the answer
        return std::unexpected(withRemoval(pathError("open", target.keyPath, file.error()),
                                           removeJustMade(target.place, draft.name)));
    if (!file)
        return std::unexpected(pathError("open", target.keyPath, file.error()));
    return std::move(*file);
}

// Takes what the new file `draft` is, so that its clean-up removes that very
// file and no other start's; a draft that cannot be looked at goes at once.
std::expected<void, Error> takeStatus(const Target& target, Draft& draft)
{
    auto made = statusOf(draft.file.fd);
    if (made) {
        draft.made = *made;
        return {};
    }
    draft.file = Fd();
    return std::unexpected(withRemoval(pathError("stat", target.keyPath, made.error()),
                                       removeJustMade(target.place, draft.name)));
}

// Where no anonymous file can be used: the key is written to a new file
// under a temporary name in the key's own directory, flushed, and then
// given the key file's name, so that the key file appears only whole.
// Refused where the file system neither gives a file a second name nor
// renames it without replacing.
std::expected<Stored, Error> storeByTemporary(const Target& target, const std::string& key)
{
    Draft draft;
    auto file = createTemporary(target, draft);
    if (!file)
        return std::unexpected(file.error());
    draft.file = std::move(*file);
    if (auto taken = takeStatus(target, draft); !taken)
        return std::unexpected(taken.error());
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(abandon(target, draft, written.error()));
    auto named = nameTemporary(target.place, draft);
    if (!named) // naming it is what creates the key file, so it fails as the creating open
        return std::unexpected(abandon(target, draft, pathError("open", target.keyPath, named.error())));
    if (*named != StoredBy::thisStart)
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
std::expected<Stored, Error> storeInPlace(const Target& target, const std::string& key)
{
    auto file = openAt(target.place.dir.fd, target.place.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file && file.error() == EEXIST)
        return Stored{StoredBy::anotherStart, std::nullopt};
    if (!file)
        return std::unexpected(pathError("open", target.keyPath, file.error()));
    Draft draft{std::move(*file), {}, target.place.name};
    if (auto taken = takeStatus(target, draft); !taken)
        return std::unexpected(taken.error());
    // Taking the new file is part of creating it, and fails as the open.
    auto locked = lockForWriting(draft.file.fd);
    if (!locked)
        return std::unexpected(abandon(target, draft, pathError("open", target.keyPath, locked.error())));
    if (!*locked) // the launcher ends as soon as the hold ends, without this report
        return std::unexpected(abandon(target, draft, pathError("open", target.keyPath, EINTR)));
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(abandon(target, draft, written.error()));
    return finish(target, draft);
}

} // namespace

std::expected<Stored, Error> storeKey(const std::string& keyPath, const Place& place, const std::string& key)
{
    const Target target{keyPath, place};
    std::optional<Error> leftover;
    // The ways that make the key file appear only whole come first.
    for (auto way : {storeAnonymous, storeByTemporary, storeInPlace}) {
        // A start that ended while it owns a file it has not finished would
        // leave it behind: from the creation of its file until that file is
        // whole under the key file's name and its temporary name gone, or
        // removed again, the signals that would end the launcher wait. The
        // one wait for another start meanwhile ends when one comes.
        SignalHold held;
        auto stored = way(target, key);
        if (!stored)
            return std::unexpected(stored.error());
        if (stored->leftover)
            leftover = std::move(stored->leftover);
        if (stored->by != StoredBy::nobody)
            return Stored{stored->by, std::move(leftover)};
    }
    return std::unexpected(pathError("open", keyPath, EOPNOTSUPP));
}
