// SPDX-License-Identifier: MIT
#pragma once

// The log of the kernel's dm-log-writes target, read and replayed onto disk
// images. The target writes to its log device a header in the first sector
// (magic, version, the number of entries, the sector size) and then, for
// each write, flush, FUA, discard or mark in the order the device completed
// them, one sector that describes it (the sector written, how many, flags,
// and the length of a mark's text, which follows in the same sector) and,
// but for a discard or a mark, the data written. Ordinary writes are logged
// only once a flush that covers them has completed, just before that flush,
// so that the log shows what the disk holds rather than its cache.

#include <cstdint>
#include <string>
#include <vector>

struct LogEntry {
    uint64_t sector = 0;  // where it wrote, in the log's sectors
    uint64_t sectors = 0; // how many
    uint64_t flags = 0;
    std::string mark;     // a mark's text
    uint64_t data = 0;    // where its data starts in the log, in bytes

    bool flush() const { return (flags & 1) != 0; }
    bool fua() const { return (flags & 2) != 0; }
    bool discard() const { return (flags & 4) != 0; }
    bool isMark() const { return (flags & 8) != 0; }
    // A write that only the next flush makes durable.
    bool ordinary() const { return !flush() && !fua() && !isMark() && sectors > 0; }
    bool writes() const { return sectors > 0 && !isMark(); }
};

struct WriteLog {
    std::string path;
    uint32_t sectorSize = 512;
    std::vector<LogEntry> entries;
    bool ok = false;
    std::string why;
    // The index of the first mark with the text `text` (or that begins
    // with it, where `prefix`); entries.size() when none.
    size_t find(const std::string& text, bool prefix = false) const;
};

WriteLog readWriteLog(const std::string& path);

// Writes `entry` (a write or discard; anything else writes nothing) onto
// the image open as `image`, from the log open as `log`. False with `why` on
// failure.
bool replay(const WriteLog& log, const LogEntry& entry, int logFd, int image, std::string& why);

// Makes `to` a copy of the image `from`, its holes kept (only the data that
// `from` holds is copied). False with `why` on failure.
bool copyImage(const std::string& from, const std::string& to, std::string& why);

// A short description of `entry`: "write 8 sectors at 1234", "flush",
// "mark starts".
std::string describe(const LogEntry& entry);
