// SPDX-License-Identifier: MIT
// The key at hand: the key file found and read, or a new key made and
// stored, and what earlier starts left beside it cleared away.

#include "keyfile.h"

#include "keygen.h"
#include "keyplace.h"
#include "keystore.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often a start looks again for a key file that another start removed
// while this one waited to read it, before it gives up.
constexpr int maxLooks = 16;

// How often, and for how long, a start asks the file system again about a
// key file that reads empty (see `readEmptyAgain`): well past the second
// for which a GlusterFS client keeps what a listing returned.
constexpr int emptyLookMs = 50;
constexpr int emptyLookLimitMs = 2'000;

// How often, and how many times, a start that is to flush a key file it did
// not write asks whether the file's second name has gone (see
// `awaitOneName`): for two seconds where each answer comes at once.
constexpr int namesLookMs = 50;
constexpr int namesLooks = 40;

// What a look at the key path found: the key file, or nothing there, for
// the reason `absence` (an error number).
struct Look {
    bool found = false;
    int absence = 0;
};

// Looks whether the key file is there. A failed status query counts as
// absence only when it says that nothing can be found at the path (missing,
// not searchable, not a directory, a link loop, a name too long): the
// creation then fails for the same reason and says so. Any other failure
// (an I/O error, no kernel memory) may hide a stored key, so it is an error
// rather than a reason to make a new one.
std::expected<Look, Error> lookAt(const std::string& keyPath)
{
    auto status = statusAt(AT_FDCWD, keyPath, 0);
    if (status)
        return Look{true, 0};
    switch (status.error()) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case ELOOP:
    case ENAMETOOLONG:
        return Look{false, status.error()};
    default:
        return std::unexpected(pathError("stat", keyPath, status.error()));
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

// Reads `fd` from where it stands to the end of the file, byte for byte,
// into a buffer of `size` bytes at first (a regular file fits it whole, so
// one read takes it and a second one sees its end). Reading stops once the
// content is too long to be passed as an argument at all, so that a path to
// an endless or enormous file keeps memory bounded; the launch then fails
// as for any over-long key.
std::expected<std::string, Error> readToEnd(int fd, size_t size, const std::string& keyPath)
{
    const size_t limit = argumentLimit();
    std::string key;
    if (auto room = makeRoom(key, std::min(size, limit)); !room)
        return std::unexpected(pathError("read", keyPath, room.error()));
    size_t used = 0;
    for (;;) {
        if (used == key.size()) {
            if (used >= limit)
                break;
            if (auto room = makeRoom(key, std::min(2 * used, limit)); !room)
                return std::unexpected(pathError("read", keyPath, room.error()));
        }
        auto n = readSome(fd, std::span(key).subspan(used));
        if (!n)
            return std::unexpected(pathError("read", keyPath, n.error()));
        if (*n == 0)
            break;
        used += *n;
    }
    key.resize(used);
    return key;
}

// A regular key file that read empty, open as `fd`. The client of a network
// file system may show a file that another machine has just written as
// empty, from a status it noted while the file was being made: a GlusterFS
// client keeps the status of every file that a listing of the directory
// (`ls -l`, on any machine, through that client) returned for a second
// (its metadata cache), and answers with it also after a start through
// another client has written the key into the file and given it the key
// file's name; the kernel then keeps that answer for a second of its own.
// The file system itself is asked again, past the kernel's copy, every
// `emptyLookMs` and for at most `emptyLookLimitMs`, and the file is read
// again once it shows content. A file that stays empty that long is empty,
// and so is its key. No key when the file was removed meanwhile.
std::expected<std::optional<std::string>, Error> readEmptyAgain(int fd, const std::string& keyPath)
{
    for (int waited = 0; waited <= emptyLookLimitMs; waited += emptyLookMs) {
        if (waited > 0)
            pauseFor(emptyLookMs);
        auto fresh = freshStatus(fd);
        if (!fresh)
            return std::unexpected(pathError("stat", keyPath, fresh.error()));
        if (fresh->links == 0)
            return std::nullopt;
        if (fresh->size == 0)
            continue;
        auto key = readToEnd(fd, static_cast<size_t>(fresh->size) + 1, keyPath);
        if (!key || !key->empty())
            return key;
    }
    return std::string();
}

// A key file read whole: its content, the file still open, and its status
// as the read found it (all zero where it could not tell).
struct KeyRead {
    std::string key;
    Fd file;
    struct stat status {};
};

// Reads the key file's whole content, byte for byte.
//
// An empty key file may be one that another start is still writing in
// place, under its lock: the read waits for that lock first, and then asks
// whether the file still has its name. A key file that reads empty is
// looked at again for a moment (`readEmptyAgain`). Yields nothing when the
// file is gone, or its writer removed it again because it could not finish
// it.
std::expected<std::optional<KeyRead>, Error> readKey(const std::string& keyPath)
{
    auto file = openFile(keyPath, O_RDONLY);
    if (!file && file.error() == ENOENT) // removed since it was found: look again
        return std::nullopt;
    if (!file)
        return std::unexpected(pathError("open", keyPath, file.error()));
    KeyRead read{{}, std::move(*file), {}};
    if (auto status = statusOf(read.file.fd))
        read.status = *status;
    const bool regular = S_ISREG(read.status.st_mode);
    if (regular && read.status.st_size == 0) {
        // Where locks are refused (a network volume without a lock
        // manager), there is nobody to wait for that could be told apart.
        (void)lockFile(read.file.fd, LOCK_SH);
        if (auto status = statusOf(read.file.fd); status && status->st_nlink == 0)
            return std::nullopt;
    }
    auto key = readToEnd(read.file.fd, regular ? static_cast<size_t>(read.status.st_size) + 1 : 4096, keyPath);
    if (!key)
        return std::unexpected(key.error());
    if (key->empty() && regular) {
        auto again = readEmptyAgain(read.file.fd, keyPath);
        if (!again)
            return std::unexpected(again.error());
        if (!*again)
            return std::nullopt;
        key = std::move(**again);
    }
    read.key = std::move(*key);
    return read;
}

// Flushes the open file `fd`, or the whole file system that holds it where
// the file system cannot flush one file.
std::expected<void, int> syncWhole(int fd)
{
    auto flushed = syncFile(fd);
    if (flushed || flushed.error() != EINVAL)
        return flushed;
    return syncFileSystem(fd);
}

// Waits until the key file that this start read has one name left, where
// its read found more: a key file made under a temporary name keeps that
// name from its link until its writer's flushes have returned, and its
// writer then removes it. A flush of the file meanwhile would contend with
// that removal, and on GlusterFS the removal may then never end: the flush
// takes a lock on the file on every brick, a brick holds back the removal
// of a name of a file that another client has locked, and where that lock
// goes with its holder's connection (the holder's machine cut off, its
// client ended) the brick never lets the removal go on, nor any lock on the
// file after it; the writer, every start through the writer's client and
// every later flush of the key file would wait for ever. The file system
// itself is asked, past the kernel's copy, every `namesLookMs`, at most
// `namesLooks` times: a second name that stays (a writer killed before it
// removed it, a link an operator made) holds the start up no longer, and
// the flush follows either way.
std::expected<void, Error> awaitOneName(const std::string& keyPath, const KeyRead& read)
{
    if (!S_ISREG(read.status.st_mode))
        return {};
    nlink_t links = read.status.st_nlink;
    for (int look = 0; links > 1 && look < namesLooks; ++look) {
        pauseFor(namesLookMs);
        auto fresh = freshStatus(read.file.fd);
        if (!fresh)
            return std::unexpected(pathError("stat", keyPath, fresh.error()));
        links = fresh->links;
    }
    return {};
}

// Puts the key file that this start read, and its name, on stable storage,
// before its key is handed on: another start may have named it a moment ago
// and still be flushing it. Once the file's writer is done with it
// (`awaitOneName`), the same flushes as its writer's: the file, then the
// entries of the directory that holds it, at `place` (or, where no place
// could be found, the whole file system). A failure leaves the key file as
// it is (another start may have handed its key on) and stops this start.
std::expected<void, Error> settle(const std::string& keyPath, const KeyRead& read, const Place* place)
{
    if (auto alone = awaitOneName(keyPath, read); !alone)
        return std::unexpected(alone.error());
    auto flushed = syncWhole(read.file.fd);
    if (!flushed)
        return std::unexpected(pathError("sync", keyPath, flushed.error()));
    auto entry = place != nullptr ? syncEntry(*place, read.file.fd) : syncFileSystem(read.file.fd);
    if (!entry)
        return std::unexpected(pathError("sync", place != nullptr ? shownDirectory(*place) : keyPath, entry.error()));
    if (auto raced = syncWhereFlushesRace(read.file.fd); !raced)
        return std::unexpected(pathError("sync", keyPath, raced.error()));
    return {};
}

// What one look at the key path gave: the key, or none where the key file
// went away meanwhile (the start looks again), and the temporary files of
// the key file that the start met on the way.
struct Attempt {
    std::optional<std::string> key;
    std::vector<Leftover> leftovers;
};

// `failure`, with what stays behind of `leftovers` said after its reason.
Error withKept(Error failure, const std::vector<Leftover>& leftovers)
{
    for (const Leftover& leftover : leftovers)
        if (leftover.kept)
            failure = withAside(std::move(failure), *leftover.kept);
    return failure;
}

// The key at hand when the key file is absent for the reason `absence`: a
// new key, stored in a new key file; or the key that another start stored
// there first, read back and made sure of (it may have been named a moment
// ago and not be flushed yet, whatever its times say).
std::expected<Attempt, Error> keyMade(const std::string& keyPath, int absence)
{
    auto place = placeForNew(keyPath, absence);
    if (!place)
        return std::unexpected(place.error());
    auto fresh = generateKey();
    if (!fresh)
        return std::unexpected(fresh.error());
    auto stored = storeKey(keyPath, *place, *fresh);
    if (!stored)
        return std::unexpected(stored.error());
    Attempt attempt;
    if (stored->kept)
        attempt.leftovers.push_back({{}, std::move(stored->kept)});
    if (stored->by == StoredBy::thisStart) {
        attempt.key = std::move(*fresh);
        return attempt;
    }
    auto read = readKey(keyPath);
    if (!read)
        return std::unexpected(withKept(read.error(), attempt.leftovers));
    if (!*read)
        return attempt;
    if (auto settled = settle(keyPath, **read, &*place); !settled)
        return std::unexpected(withKept(settled.error(), attempt.leftovers));
    attempt.key = std::move((*read)->key);
    return attempt;
}

// The key at hand when the key file is there: its content. The key file is
// made sure of first unless it has long had its name (`isSettled`), and
// what earlier starts left beside it is removed now and then (`isSweepDue`);
// the place where it is, which both need, is found once.
std::expected<Attempt, Error> keyFound(const std::string& keyPath)
{
    auto read = readKey(keyPath);
    if (!read)
        return std::unexpected(read.error());
    Attempt attempt;
    if (!*read)
        return attempt;
    const struct stat& keyFile = (*read)->status;
    const time_t now = wallClock();
    const bool settled = isSettled(keyFile, now);
    const bool sweep = isSweepDue(keyFile, now);
    if (!settled || sweep) {
        const auto place = placeOf(keyPath);
        if (!settled)
            if (auto made = settle(keyPath, **read, place ? &*place : nullptr); !made)
                return std::unexpected(made.error());
        if (sweep && place && !place->name.empty())
            attempt.leftovers = removeLeftovers(*place, now);
    }
    attempt.key = std::move((*read)->key);
    return attempt;
}

} // namespace

std::expected<KeyInHand, Error> keyAtHand(const std::string& keyPath)
{
    KeyInHand hand;
    for (int look = 0; look < maxLooks; ++look) {
        auto found = lookAt(keyPath);
        if (!found)
            return std::unexpected(withKept(found.error(), hand.leftovers));
        auto attempt = found->found ? keyFound(keyPath) : keyMade(keyPath, found->absence);
        if (!attempt)
            return std::unexpected(withKept(attempt.error(), hand.leftovers));
        for (Leftover& leftover : attempt->leftovers)
            hand.leftovers.push_back(std::move(leftover));
        if (attempt->key) {
            hand.key = std::move(*attempt->key);
            return hand;
        }
    }
    return std::unexpected(withKept(pathError("read", keyPath, ENOENT), hand.leftovers));
}
