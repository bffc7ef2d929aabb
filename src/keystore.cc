// SPDX-License-Identifier: MIT
// The ways a new key file is made so that it appears under its name only
// whole, each with the same signature, one draft, one clean-up and one
// finish; and `storeKey`, the one place that chooses among them.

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
#include <variant>

namespace {

// Where the file system refuses a way, so that the next way is tried: what
// of this way's stays behind where it could not be removed.
struct Refused {
    std::optional<Error> kept;
};

// What a way yields: the store (who stored the key file, what stays
// behind), or the refusal of the file system, or the error that stops the
// start.
using WayResult = std::expected<std::variant<Stored, Refused>, Error>;

// The key file to be made: its path as given, for reports, and its place.
struct Target {
    const std::string& keyPath;
    const Place& place;
};

// A file that this start made for the key and has not finished: open (or
// closed again), what it is (all zero where it could not be looked at), and
// the name this start gave it at the place (none for an anonymous file).
struct Draft {
    Fd file;
    struct stat made {};
    std::string name;
};

// The one clean-up of a draft that does not become the key file, or of a
// temporary name once the key file has its own: the draft is closed and its
// name removed, unless that name holds another start's file by now. A draft
// that could not be looked at goes by its name alone: this start created it
// exclusively a moment ago. Yields the error that says what stays behind
// where the removal fails.
std::optional<Error> discard(const Target& target, Draft& draft)
{
    draft.file = Fd();
    if (draft.name.empty())
        return std::nullopt;
    if (draft.made.st_ino != 0) {
        auto status = statusAt(target.place.dir.fd, draft.name, AT_SYMLINK_NOFOLLOW);
        if (!status && status.error() == ENOENT)
            return std::nullopt;
        if (!status)
            return removalError(target.place, draft.name, status.error());
        if (status->st_dev != draft.made.st_dev || status->st_ino != draft.made.st_ino)
            return std::nullopt;
    }
    if (auto removed = removeAt(target.place.dir.fd, draft.name); !removed && removed.error() != ENOENT)
        return removalError(target.place, draft.name, removed.error());
    return std::nullopt;
}

// A draft that failed with `failure`: discarded, and the failure says what
// stays behind where the clean-up failed too.
Error failed(const Target& target, Draft& draft, Error failure)
{
    if (auto kept = discard(target, draft))
        return withAside(std::move(failure), std::move(*kept));
    return failure;
}

// A draft of no use, since another start's key file was there first: `by`
// stored the key file, and the draft stays behind only where it cannot be
// removed.
Stored dropped(const Target& target, Draft& draft)
{
    return {StoredBy::anotherStart, discard(target, draft)};
}

// Writes all of the key to the draft and flushes it to stable storage.
std::expected<void, Error> writeKey(const Target& target, const Draft& draft, const std::string& key)
{
    if (auto written = writeAll(draft.file.fd, key); !written)
        return std::unexpected(pathError("write", target.keyPath, written.error()));
    if (auto synced = syncFile(draft.file.fd); !synced)
        return std::unexpected(pathError("sync", target.keyPath, synced.error()));
    return {};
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
    // Another start may flush the key file at the same moment, having met it.
    auto raced = syncWhereFlushesRace(draft.file.fd);
    auto closed = closeChecked(draft.file);
    // The temporary name goes once the file is closed: a network file
    // system would otherwise keep it under yet another name while it is open.
    std::optional<Error> kept;
    if (draft.name != target.place.name)
        kept = discard(target, draft);
    std::optional<Error> failure;
    if (!flushed)
        failure = pathError("sync", target.keyPath, flushed.error());
    else if (!entry)
        failure = pathError("sync", shownDirectory(target.place), entry.error());
    else if (!raced)
        failure = pathError("sync", target.keyPath, raced.error());
    else if (!closed)
        failure = pathError("close", target.keyPath, closed.error());
    if (failure)
        return std::unexpected(kept ? withAside(std::move(*failure), std::move(*kept)) : std::move(*failure));
    return Stored{StoredBy::thisStart, std::move(kept)};
}

// A new draft under `name` at the place, created exclusively, or none where
// the name is taken; its status taken, so that its clean-up removes that
// very file and no other start's (a draft that cannot be looked at goes at
// once). A creating open that fails may still have made its file, where a
// network file system lost the answer: a `temporary` name is removed then,
// the key file's own name never (another start's key may stand there).
std::expected<std::optional<Draft>, Error> createDraft(const Target& target, std::string name, bool temporary)
{
    auto file = openAt(target.place.dir.fd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file && file.error() == EEXIST)
        return std::nullopt;
    if (!file) {
        Draft lost{Fd(), {}, temporary ? std::move(name) : std::string()};
        return std::unexpected(failed(target, lost, pathError("open", target.keyPath, file.error())));
    }
    Draft draft{std::move(*file), {}, std::move(name)};
    auto made = statusOf(draft.file.fd);
    if (!made)
        return std::unexpected(failed(target, draft, pathError("stat", target.keyPath, made.error())));
    draft.made = *made;
    return draft;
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
WayResult storeAnonymous(const Target& target, const std::string& key)
{
    auto file = openAt(target.place.dir.fd, ".", O_TMPFILE | O_WRONLY, 0600);
    if (!file && (file.error() == EOPNOTSUPP || file.error() == EISDIR || file.error() == EINVAL))
        return Refused{};
    if (!file)
        return std::unexpected(pathError("open", target.keyPath, file.error()));
    Draft draft{std::move(*file), {}, {}};
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(failed(target, draft, written.error()));
    auto linked = linkAnonymous(draft.file.fd, target.place);
    if (!linked && linked.error() == EEXIST)
        return dropped(target, draft);
    if (!linked && linked.error() == ENOENT)
        return Refused{discard(target, draft)};
    if (!linked) // the link is what creates the key file, so it fails as the creating open
        return std::unexpected(failed(target, draft, pathError("open", target.keyPath, linked.error())));
    draft.name = target.place.name;
    return finish(target, draft);
}

// Who holds the key file's name once a temporary file was to be given it.
enum class Naming { thisStart, anotherStart, refused };

// Gives the whole file under its temporary name the key file's name.
// link() gives it a second name in one step, on local and network file
// systems alike, and fails when a key file is there already; where link()
// is refused, renameat2() moves it there unless a key file is there. Either
// finds the temporary name gone where a start that found the key file there
// removed it as left behind. A network file system may lose the answer to
// a link that it made: the file's count of names tells.
std::expected<Naming, int> nameTemporary(const Place& place, Draft& draft)
{
    auto linked = linkAt(place.dir.fd, draft.name, place.dir.fd, place.name, 0);
    if (linked)
        return Naming::thisStart;
    const int failure = linked.error();
    if (auto status = statusOf(draft.file.fd); failure != EEXIST && status && status->st_nlink == 2)
        return Naming::thisStart;
    if (failure == EEXIST || failure == ENOENT)
        return Naming::anotherStart;
    if (failure != EPERM && failure != EOPNOTSUPP && failure != ENOSYS)
        return std::unexpected(failure);
    auto renamed = renameExclusive(place.dir.fd, draft.name, place.name);
    if (renamed) {
        draft.name = place.name;
        return Naming::thisStart;
    }
    if (renamed.error() == EEXIST || renamed.error() == ENOENT)
        return Naming::anotherStart;
    if (renamed.error() == EINVAL || renamed.error() == EOPNOTSUPP || renamed.error() == ENOSYS)
        return Naming::refused;
    return std::unexpected(renamed.error());
}

// Where no anonymous file can be used: the key is written to a new file
// under a temporary name in the key's own directory, flushed, and then
// given the key file's name, so that the key file appears only whole. Each
// attempt at the temporary file takes a fresh name from the key's own
// random source: the names of starts on different machines, each of them
// process 1 of its container, differ even where the system call is refused.
// Refused where the file system neither gives a file a second name nor
// renames it without replacing.
WayResult storeByTemporary(const Target& target, const std::string& key)
{
    std::optional<Draft> created;
    for (int attempt = 0; attempt < 8 && !created; ++attempt) {
        std::array<uint8_t, temporaryRandomBytes> random;
        if (auto filled = fillRandom(random); !filled)
            return std::unexpected(filled.error());
        auto draft = createDraft(target, temporaryName(target.place.name, random), true);
        if (!draft)
            return std::unexpected(std::move(draft.error()));
        created = std::move(*draft);
    }
    if (!created)
        return std::unexpected(pathError("open", target.keyPath, EEXIST));
    Draft& draft = *created;
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(failed(target, draft, written.error()));
    auto named = nameTemporary(target.place, draft);
    if (!named) // naming it is what creates the key file, so it fails as the creating open
        return std::unexpected(failed(target, draft, pathError("open", target.keyPath, named.error())));
    switch (*named) {
    case Naming::thisStart:
        return finish(target, draft);
    case Naming::anotherStart:
        return dropped(target, draft);
    case Naming::refused:
        break;
    }
    return Refused{discard(target, draft)};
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
WayResult storeInPlace(const Target& target, const std::string& key)
{
    auto created = createDraft(target, target.place.name, false);
    if (!created)
        return std::unexpected(std::move(created.error()));
    if (!*created) // the name is taken
        return Stored{StoredBy::anotherStart, std::nullopt};
    Draft& draft = **created;
    // Taking the new file is part of creating it, and fails as the open.
    auto locked = lockForWriting(draft.file.fd);
    if (!locked)
        return std::unexpected(failed(target, draft, pathError("open", target.keyPath, locked.error())));
    if (!*locked) // the launcher ends as soon as the hold ends, without this report
        return std::unexpected(failed(target, draft, pathError("open", target.keyPath, EINTR)));
    if (auto written = writeKey(target, draft, key); !written)
        return std::unexpected(failed(target, draft, written.error()));
    return finish(target, draft);
}

} // namespace

std::expected<Stored, Error> storeKey(const std::string& keyPath, const Place& place, const std::string& key)
{
    const Target target{keyPath, place};
    // What a way that the file system refused left behind: said with the
    // store's outcome, whatever it is.
    std::optional<Error> kept;
    auto withKept = [&](Error failure) { return kept ? withAside(std::move(failure), std::move(*kept)) : failure; };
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
            return std::unexpected(withKept(std::move(stored.error())));
        if (auto* done = std::get_if<Stored>(&*stored)) {
            if (!done->kept)
                done->kept = std::move(kept);
            return std::move(*done);
        }
        if (auto& refused = std::get<Refused>(*stored); refused.kept)
            kept = std::move(refused.kept);
    }
    return std::unexpected(withKept(pathError("open", keyPath, EOPNOTSUPP)));
}
