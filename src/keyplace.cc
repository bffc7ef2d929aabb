// SPDX-License-Identifier: MIT
// Where a new key file is made, and the removal of what a start made there.

#include "keyplace.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// As many symbolic links as the kernel follows in one path lookup.
constexpr int maxLinkHops = 40;

// What follows a key file's name in the name of its temporary file.
constexpr std::string_view temporaryMark = ".incomplete-";
constexpr size_t temporaryDigits = 16;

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

std::expected<Place, int> placeOf(const std::string& path)
{
    const std::string first = directoryPart(path);
    auto dir = openFile(first.empty() ? "." : first, O_PATH | O_DIRECTORY);
    if (!dir)
        return std::unexpected(dir.error());
    Place place{std::move(*dir), lastPart(path), first};
    std::string text(PATH_MAX, '\0');
    for (int hop = 0; hop <= maxLinkHops; ++hop) {
        ssize_t n = ::readlinkat(place.dir.fd, place.name.c_str(), text.data(), text.size());
        if (n < 0 && (errno == EINVAL || errno == ENOENT)) // no link, or nothing yet: the end of the chain
            return place;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0 || static_cast<size_t>(n) == text.size())
            return std::unexpected(ENAMETOOLONG);
        const std::string_view linked(text.data(), static_cast<size_t>(n));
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

std::string temporaryName(const std::string& name)
{
    unsigned char random[temporaryDigits / 2] = {};
    if (!getRandom(random, GRND_NONBLOCK)) {
        unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL;
        for (unsigned char& byte : random) {
            byte = static_cast<unsigned char>(mix);
            mix >>= 8;
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string temporary = temporaryPrefix(name);
    for (unsigned char byte : random) {
        temporary += hex[byte >> 4];
        temporary += hex[byte & 15];
    }
    return temporary;
}

Error removalError(const Place& place, const std::string& name, int code)
{
    return pathError("remove", shownPath(place, name), code);
}

Error withRemoval(Error failure, const std::expected<void, Error>& removal)
{
    if (!removal)
        failure.aside += (failure.aside.empty() ? "" : "; ") + describe(removal.error());
    return failure;
}

std::expected<void, Error> removeMade(const Place& place, const std::string& name, const struct stat& made)
{
    struct stat status;
    if (::fstatat(place.dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(removalError(place, name, errno));
    }
    if (status.st_dev != made.st_dev || status.st_ino != made.st_ino)
        return {};
    return removeJustMade(place, name);
}

std::expected<void, Error> removeJustMade(const Place& place, const std::string& name)
{
    if (::unlinkat(place.dir.fd, name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(removalError(place, name, errno));
    return {};
}

bool isSweepDue(const struct stat& key, time_t now)
{
    if (!S_ISREG(key.st_mode))
        return false;
    // While the key file is young, starts of the same moment may still be at
    // work beside it. A listing of the directory then could have the client
    // of a network file system note their files while they are still empty,
    // and later report that size for the one of them that became the key
    // file, to a start that reads the key through the same client.
    const time_t age = now - key.st_mtim.tv_sec;
    return age >= leftoverAgeSeconds && age % sweepPeriodSeconds < sweepWindowSeconds;
}

std::vector<std::string> removeLeftovers(const Place& place, time_t now)
{
    std::vector<std::string> lines;
    // Where the directory may not be read (mode 300), no leftover can be seen.
    auto directory = openAt(place.dir.fd, ".", O_RDONLY | O_DIRECTORY);
    if (!directory)
        return lines;
    auto names = namesIn(directory->fd);
    if (!names)
        return lines;
    const std::string prefix = temporaryPrefix(place.name);
    for (const std::string& name : *names) {
        if (!isTemporaryOf(prefix, name))
            continue;
        // Another start may still be writing a file younger than that, or
        // have removed this one a moment ago.
        struct stat status;
        if (::fstatat(place.dir.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            now - status.st_mtim.tv_sec < leftoverAgeSeconds)
            continue;
        if (::unlinkat(place.dir.fd, name.c_str(), 0) == 0)
            lines.push_back("removed " + shownPath(place, name) + ", left behind by an earlier start");
        else if (errno != ENOENT)
            lines.push_back(describe(removalError(place, name, errno)));
    }
    return lines;
}
