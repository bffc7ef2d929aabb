// SPDX-License-Identifier: MIT
// The dm-log-writes log read from its device's image, each entry replayed
// onto a disk image, and images copied with their holes.

#include "write_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t logMagic = 0x6a736677736872ULL;
constexpr uint64_t logVersion = 1;

// Built from the highest byte down, so the result does not depend on the host's byte order: bytes
// 01 02 followed by six zeros give 0x0201, or 513.
uint64_t little64(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// Each byte is widened to uint32_t before its shift; left as a promoted int, a top byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t little32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// True only when all `size` bytes were read. pread may return fewer than asked, so the loop
// continues from where it stopped; end of file (0) counts as failure, as the loop would otherwise
// never finish.
bool readAt(int fd, void* buffer, size_t size, uint64_t at)
{
    auto* into = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, into, size, static_cast<off_t>(at));
        if (n <= 0)
            return false;
        into += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

bool writeAt(int fd, const char* data, size_t size, uint64_t at)
{
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

size_t WriteLog::find(const std::string& text, bool prefix) const
{
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].isMark() && (prefix ? entries[i].mark.starts_with(text) : entries[i].mark == text))
            return i;
    return entries.size();
}

// On failure the log comes back with `ok` false and `why` set, and may still hold the entries read
// before the bad one, so `ok` must be checked first.
WriteLog readWriteLog(const std::string& path)
{
    WriteLog log;
    log.path = path;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log.why = "open " + path + ": " + std::strerror(errno);
        return log;
    }
    unsigned char super[32] = {};
    if (!readAt(fd, super, sizeof super, 0) || little64(super) != logMagic || little64(super + 8) != logVersion) {
        log.why = path + " holds no dm-log-writes log (magic and version)";
        ::close(fd);
        return log;
    }
    const uint64_t count = little64(super + 16);
    log.sectorSize = little32(super + 24);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
    // not. The minimum of 512 also keeps the 32 bytes of fixed fields inside the header buffer and
    // `sectorSize - 32` from wrapping below.
    if (log.sectorSize < 512 || (log.sectorSize & (log.sectorSize - 1)) != 0) {
        log.why = path + ": sector size " + std::to_string(log.sectorSize);
        ::close(fd);
        return log;
    }
    uint64_t at = log.sectorSize; // the entries begin in the sector after the header
    std::string header(log.sectorSize, '\0');
    for (uint64_t i = 0; i < count; ++i) {
        if (!readAt(fd, header.data(), header.size(), at)) {
            log.why = path + ": entry " + std::to_string(i) + " of " + std::to_string(count) + " cannot be read";
            ::close(fd);
            return log;
        }
        const auto* raw = reinterpret_cast<const unsigned char*>(header.data());
        LogEntry entry;
        entry.sector = little64(raw);
        entry.sectors = little64(raw + 8);
        entry.flags = little64(raw + 16);
        const uint64_t length = little64(raw + 24);
        at += log.sectorSize;
        if (entry.isMark()) {
            // The text shares the sector with the 32 bytes before it, so 512-byte sectors leave
            // room for 480.
            if (length > log.sectorSize - 32) {
                log.why = path + ": entry " + std::to_string(i) + " has a mark of " + std::to_string(length) + " bytes";
                ::close(fd);
                return log;
            }
            entry.mark = header.substr(32, length);
        }
        entry.data = at;
        // The next entry's place is known only from this one's size. With 512-byte sectors, an
        // entry at 512 that wrote 8 sectors has its data at 1024 and its successor at 5120. A
        // discard also counts sectors but logged no data, so adding them would skip over entries.
        if (!entry.discard() && !entry.isMark())
            at += entry.sectors * log.sectorSize;
        log.entries.push_back(entry);
    }
    ::close(fd);
    log.ok = true;
    return log;
}

bool replay(const WriteLog& log, const LogEntry& entry, int logFd, int image, std::string& why)
{
    if (!entry.writes())
        return true;
    const uint64_t at = entry.sector * log.sectorSize;
    const uint64_t size = entry.sectors * log.sectorSize;
    // Handled before the log is read, because a discard's `data` is already the position of the
    // next entry.
    if (entry.discard()) {
        // What a discarded range reads as is the device's affair; a hole reads as zeros.
        if (::fallocate(image, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                        static_cast<off_t>(size)) != 0) {
            why = std::string("discard: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // The whole entry is read into memory first, so a failed log read leaves the image untouched.
    std::string data(size, '\0');
    if (!readAt(logFd, data.data(), data.size(), entry.data) || !writeAt(image, data.data(), data.size(), at)) {
        why = "replay of " + describe(entry) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool copyImage(const std::string& from, const std::string& to, std::string& why)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat status {};
    // Extending the emptied file to full size makes it one hole; only data ranges are filled in
    // afterwards, and a hole at the end survives.
    bool done = in >= 0 && out >= 0 && ::fstat(in, &status) == 0 && ::ftruncate(out, status.st_size) == 0;
    for (off_t data = 0; done;) {
        data = ::lseek(in, data, SEEK_DATA);
        if (data < 0)
            break; // no more data
        // The end of the file counts as a hole, so the last data range has an end too.
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t at = data; done && at < hole;) {
            // copy_file_range advances the offsets it is given, so it gets copies and `at` moves
            // only by `n`.
            off_t source = at;
            off_t target = at;
            ssize_t n = ::copy_file_range(in, &source, out, &target, static_cast<size_t>(hole - at), 0);
            done = n > 0;
            at += n;
        }
        data = hole;
    }
    // The message is made before the closes, which could change errno.
    if (!done)
        why = "copy " + from + " to " + to + ": " + std::strerror(errno);
    if (in >= 0)
        ::close(in);
    // close can report a late write error, which fails the copy; an earlier failure keeps its own
    // message.
    if (out >= 0 && ::close(out) != 0 && done) {
        why = "close " + to + ": " + std::strerror(errno);
        done = false;
    }
    return done;
}

std::string describe(const LogEntry& entry)
{
    if (entry.isMark())
        return "mark " + entry.mark;
    std::string text;
    if (entry.sectors > 0)
        text = std::string(entry.discard() ? "discard " : "write ") + std::to_string(entry.sectors) +
               " sectors at " + std::to_string(entry.sector);
    // The joining words appear only after a write or discard, as in "write 8 sectors at 1234 with
    // flush (FUA)".
    if (entry.flush())
        text += std::string(text.empty() ? "" : " with ") + "flush";
    if (entry.fua())
        text += std::string(text.empty() ? "" : " ") + "(FUA)";
    return text;
}
