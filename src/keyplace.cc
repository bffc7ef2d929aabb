// SPDX-License-Identifier: MIT
// Where a new key file is made, and the removal of what earlier starts left
// behind there.

#include "keyplace.h"

#include <cerrno>
#include <memory>
#include <span>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// As many symbolic links as the kernel follows in one path lookup.
constexpr int maxLinkHops = 40;

// What follows a key file's name in the name of its temporary file.
constexpr std::string_view temporaryMark = ".incomplete-";
constexpr size_t temporaryDigits = 2 * temporaryRandomBytes;

// The directory part of `path`: "" when it has none, "/" for the root.
std::string directoryPart(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? "" : slash == 0 ? "/" : path.substr(0, slash));
}

std::string lastPart(std::string_view path)
{
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `part` reached from the directory `base`, both as paths.
std::string joined(const std::string& base, const std::string& part)
{
    if (base.empty() || part.starts_with('/'))
        return part;
    return base == "/" ? "/" + part : base + "/" + part;
}

// What a temporary file of the key file `name` is called up to its digits.
std::string temporaryPrefix(const std::string& name)
{
    // The whole name stays within the longest that a directory takes.
    std::string prefix(1, '.');
    prefix.append(name, 0, NAME_MAX - 1 - temporaryMark.size() - temporaryDigits);
    prefix.append(temporaryMark);
    return prefix;
}

// Since when a temporary file has been left as it is: its modification
// time, as its start's writes left it. A modification time ahead of the
// clock is no clock's: an NFS server keeps an exclusive create's verifier
// there until the client sets the new file's attributes, and a start cut
// off in between leaves a file decades ahead. There the change time, which
// the file system sets itself, tells.
time_t leftSince(const struct stat& status, time_t now)
{
    return status.st_mtim.tv_sec <= now ? status.st_mtim.tv_sec : status.st_ctim.tv_sec;
}

bool isTemporaryOf(const std::string& prefix, const std::string& candidate)
{
    if (candidate.size() != prefix.size() + temporaryDigits || !candidate.starts_with(prefix))
        return false;
    for (size_t i = prefix.size(); i < candidate.size(); ++i)
        if (!((candidate[i] >= '0' && candidate[i] <= '9') || (candidate[i] >= 'a' && candidate[i] <= 'f')))
            return false;
    return true;
}

} // namespace

std::string shownPath(const Place& place, const std::string& name)
{
    return joined(place.shownDir, name);
}

std::string shownDirectory(const Place& place)
{
    return place.shownDir.empty() ? "." : place.shownDir;
}

std::expected<void, int> syncEntry(const Place& place, int fd)
{
    if (auto directory = openAt(place.dir.fd, ".", O_RDONLY | O_DIRECTORY)) {
        auto synced = syncFile(directory->fd);
        if (synced || synced.error() != EINVAL)
            return synced;
    }
    return syncFileSystem(fd);
}

namespace {

// `placeOf`; where `absence` is not ENOENT, a path that is itself a symbolic
// link is one that the kernel did not follow (a loop, too many links, a link
// it may not follow), and its creating open fails with `absence` too.
std::expected<Place, int> placeAt(const std::string& path, int absence)
{
    const std::string first = directoryPart(path);
    auto dir = openFile(first.empty() ? "." : first, O_PATH | O_DIRECTORY);
    if (!dir)
        return std::unexpected(dir.error());
    Place place{std::move(*dir), lastPart(path), first};
    // (on the heap and not zeroed: only what readlinkat wrote is read)
    const auto buffer = std::make_unique_for_overwrite<char[]>(PATH_MAX);
    const std::span<char> text(buffer.get(), PATH_MAX);
    for (int hop = 0; hop <= maxLinkHops; ++hop) {
        auto n = readLinkAt(place.dir.fd, place.name, text);
        if (!n && (n.error() == EINVAL || n.error() == ENOENT)) // no link, or nothing yet: the end of the chain
            return place;
        if (!n)
            return std::unexpected(n.error());
        if (hop == 0 && absence != ENOENT)
            return std::unexpected(absence);
        if (*n == 0 || *n == text.size())
            return std::unexpected(ENAMETOOLONG);
        const std::string_view linked(text.data(), *n);
        place.name = lastPart(linked);
        if (place.name.empty()) // a link to a directory: no file can be made there
            return std::unexpected(EISDIR);
        const std::string next = directoryPart(linked);
        if (next.empty())
            continue; // the same directory
        auto nextDir = openAt(place.dir.fd, next, O_PATH | O_DIRECTORY);
        if (!nextDir)
            return std::unexpected(nextDir.error());
        place.dir = std::move(*nextDir);
        place.shownDir = joined(place.shownDir, next);
    }
    return std::unexpected(ELOOP);
}

} // namespace

std::expected<void, int> syncWhereFlushesRace(int fd)
{
    constexpr long btrfs = 0x9123683e; // BTRFS_SUPER_MAGIC
    auto type = fileSystemType(fd);
    if (!type)
        return std::unexpected(type.error());
    if (*type != btrfs)
        return {};
    return syncFileSystem(fd);
}

std::expected<Place, int> placeOf(const std::string& path)
{
    return placeAt(path, ENOENT);
}

std::expected<Place, Error> placeForNew(const std::string& keyPath, int absence)
{
    // No file can be made at a path without a name: the creating open says why.
    if (keyPath.empty() || keyPath.ends_with('/')) {
        auto file = openFile(keyPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
        return std::unexpected(pathError("open", keyPath, file ? EISDIR : file.error()));
    }
    auto place = placeAt(keyPath, absence);
    if (!place)
        return std::unexpected(pathError("open", keyPath, place.error()));
    return std::move(*place);
}

std::string temporaryName(const std::string& name, std::span<const uint8_t, temporaryRandomBytes> random)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string temporary = temporaryPrefix(name);
    for (uint8_t byte : random) {
        temporary += hex[byte >> 4];
        temporary += hex[byte & 15];
    }
    return temporary;
}

Error removalError(const Place& place, const std::string& name, int code)
{
    return pathError("remove", shownPath(place, name), code);
}

bool isSettled(const struct stat& keyFile, time_t now)
{
    if (keyFile.st_mode != 0 && !S_ISREG(keyFile.st_mode))
        return true;
    return keyFile.st_mode != 0 && now - keyFile.st_ctim.tv_sec >= settledAgeSeconds;
}

bool isSweepDue(const struct stat& keyFile, time_t now)
{
    if (!S_ISREG(keyFile.st_mode))
        return false;
    // While the key file is young, starts of the same moment may still be at
    // work beside it. A listing of the directory then could have the client
    // of a network file system note their files while they are still empty,
    // and later report that size for the one of them that became the key
    // file, to a start that reads the key through the same client.
    const time_t age = now - keyFile.st_mtim.tv_sec;
    return age >= leftoverAgeSeconds && age % sweepPeriodSeconds < sweepWindowSeconds;
}

std::vector<Leftover> removeLeftovers(const Place& place, time_t now)
{
    std::vector<Leftover> met;
    // Where the directory may not be read (mode 300), no leftover can be seen.
    auto directory = openAt(place.dir.fd, ".", O_RDONLY | O_DIRECTORY);
    if (!directory)
        return met;
    auto names = namesIn(directory->fd);
    if (!names)
        return met;
    const std::string prefix = temporaryPrefix(place.name);
    for (const std::string& name : *names) {
        if (!isTemporaryOf(prefix, name))
            continue;
        // Another start may still be writing a file younger than that, or
        // have removed this one a moment ago.
        auto status = statusAt(place.dir.fd, name, AT_SYMLINK_NOFOLLOW);
        if (!status || !S_ISREG(status->st_mode) || now - leftSince(*status, now) < leftoverAgeSeconds)
            continue;
        if (auto removed = removeAt(place.dir.fd, name))
            met.push_back({shownPath(place, name), std::nullopt});
        else if (removed.error() != ENOENT)
            met.push_back({{}, removalError(place, name, removed.error())});
    }
    return met;
}
