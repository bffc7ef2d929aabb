// SPDX-License-Identifier: MIT
#pragma once

// Where a new key file is made: the key's directory, opened before anything
// is created in it, the chain of symbolic links that leads there, and the
// temporary names of key files being written; and the removal of what
// earlier starts left behind there.

#include "error.h"
#include "syscalls.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

// Where a key file is made: the directory that holds it, opened before
// anything is created there, and its name in that directory. Whatever a
// start creates there can be flushed and removed again through `dir`, even
// when no descriptor is left to open anything else. `shownDir` names the
// directory in reports, as a path that leads there ("" for the working
// directory).
struct Place {
    Fd dir;
    std::string name;
    std::string shownDir;
};

// `name` in the place's directory, as reports show it.
[[nodiscard]] std::string shownPath(const Place& place, const std::string& name);

// The place's directory, as reports show it ("." for the working directory).
[[nodiscard]] std::string shownDirectory(const Place& place);

// Flushes the directory entries of `place`, so that a new name there
// survives a power cut. A directory that may be written and searched but
// not read (mode 300) cannot be opened for its own flush, and some file
// systems cannot flush a directory at all: there the whole file system
// that holds the key file `fd` is flushed instead. Yields the error number
// of the flush that failed.
[[nodiscard]] std::expected<void, int> syncEntry(const Place& place, int fd);

// The place of the key file `path`: where an ordinary creating open of the
// path creates its file. The kernel resolves every directory on the way;
// where the path itself is a symbolic link, the chain of links is followed
// from directory to directory, as the kernel follows it for a creating open
// that found nothing at its end. Yields the error number of the directory
// that could not be opened, or of a chain that cannot be followed.
[[nodiscard]] std::expected<Place, int> placeOf(const std::string& path);

// The place of the key file `keyPath`, at which a look found nothing for
// the reason `absence` (an error number): `placeOf`, or the error with
// which an ordinary creating open of the path fails where it can make no
// file (no name, a directory's path, a symbolic link that the kernel did not
// follow for a reason of its own: `absence` is then the kernel's reason).
[[nodiscard]] std::expected<Place, Error> placeForNew(const std::string& keyPath, int absence);

// The random bytes of a temporary name.
inline constexpr size_t temporaryRandomBytes = 8;

// A name for a new file that holds a key being written for the key file
// `name`: beside it, hidden, saying what it is, unlike any other start's by
// its `random` bytes: "." NAME ".incomplete-" and 16 hexadecimal digits.
[[nodiscard]] std::string temporaryName(const std::string& name,
                                        std::span<const uint8_t, temporaryRandomBytes> random);

// The removal of `name` at `place` failed with `code`: the error that says
// which file stays behind.
[[nodiscard]] Error removalError(const Place& place, const std::string& name, int code);

// How long a start may take from creating its temporary file to naming it
// the key file, at the most: a temporary file older than this that belongs
// to the key file can be of use to no start any more.
inline constexpr long leftoverAgeSeconds = 10 * 60;

// Where the file system that holds the key file `fd` may let one process's
// flush of a file return while another process's flush of that file is
// still on its way, before the disk has either, the whole file system is
// flushed too: Btrfs does so (seen on Linux 6.1, where starts at once flush
// one key file: a start's fsync of the file and of its directory returned
// before any of the round's writes had reached the disk), and its syncfs
// commits its transaction, which holds every change made before it.
// Elsewhere nothing is done. Yields the error number of the flush or of the
// file system's status that failed.
[[nodiscard]] std::expected<void, int> syncWhereFlushesRace(int fd);

// How long a key file may have had its name without being on stable storage
// yet, at the most: a start takes well under a second from naming its key
// file to the return of its flush, a network file system fails a call to an
// unreachable server long before ten minutes, and the kernel writes a file
// and its name to the disk by itself within a minute (dirty pages after 30
// seconds, a journal's commit every 5 to 30 seconds), also where the start
// that wrote them was killed before its flush.
inline constexpr long settledAgeSeconds = 10 * 60;

// Whether a key file that a start read with the status `keyFile` at the time
// `now` (seconds since the epoch) is on stable storage with its name for
// sure, so that the start may hand its key on without a flush of its own.
// A start that meets a key file that another start has just named must not
// hand that key on before the other start's flush has returned: a power cut
// in between would take away a key that a server holds. The judge is the
// file's change time, which the file system sets itself whenever the file
// gets or loses a name, and which no tool can set back: a key file restored
// from a backup, whose modification time is old, counts as new again. A
// change time less than `settledAgeSeconds` before `now`, or after it (the
// clock of the machine that named the file is ahead of this one's), is not
// settled. Only a regular file holds data that a flush could still make
// durable; one whose status is not known (all zero) counts as unsettled.
[[nodiscard]] bool isSettled(const struct stat& keyFile, time_t now);

// When a start looks for what earlier starts left behind. A temporary file
// can only be left behind while the key file is first made (by a start
// killed before it named or removed its file), and a later start reads the
// key file on every restart of every replica: a listing of the directory
// on each start would cost every one of them, on a network file system
// too. The directory is therefore listed only by a start whose read found
// a regular key file that is at least `leftoverAgeSeconds` old (younger,
// starts of its first moment may still be at work beside it), and only
// while its age is in the first `sweepWindowSeconds` of a period of
// `sweepPeriodSeconds`: from ten minutes to an hour after the key file was
// made, and then for an hour every 25 hours. A period of a day and an hour
// moves that hour around the clock, one hour earlier each day, so that
// starts at a fixed time of the day, or of the week, meet it too.
inline constexpr long sweepPeriodSeconds = 25 * 60 * 60;
inline constexpr long sweepWindowSeconds = 60 * 60;

// Whether a start that read the key file with the status `keyFile` at the
// time `now` (seconds since the epoch) looks for what earlier starts left
// behind.
[[nodiscard]] bool isSweepDue(const struct stat& keyFile, time_t now);

// A temporary file of the key file that a start met: one that an earlier
// start left and this one removed (`removed`, its path as reports name it),
// or one that stays, with the error of its removal (`kept`).
struct Leftover {
    std::string removed;
    std::optional<Error> kept;
};

// Removes the temporary files of the key file at `place` that an earlier
// start left behind and that are older than `leftoverAgeSeconds` at the
// time `now`, by their modification time (by their change time where the
// modification time lies ahead of `now`). Yields each that it removed, or
// could not remove, in the order the directory lists them.
[[nodiscard]] std::vector<Leftover> removeLeftovers(const Place& place, time_t now);
