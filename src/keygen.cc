// SPDX-License-Identifier: MIT
// The key generator: 48 bytes from the kernel's random source, written as 64
// characters of standard Base64.

#include "keygen.h"

#include "streams.h"
#include "syscalls.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr int warnAfterMs = 60'000;
constexpr int retryMs = 100;
constexpr std::string_view warning = "still waiting for random data from the kernel\n";

// Waits for the kernel's random pool to be ready when it is not yet, and
// warns once when that takes more than a minute. Waiting on /dev/random
// keeps the launcher free of timers and threads of its own; where it does
// not open or cannot be waited on, the pool is asked again without
// blocking at short intervals until the minute is over. The blocking
// system call then waits on.
void awaitRandomPool()
{
    if (auto device = openFile("/dev/random", O_RDONLY)) {
        pollfd ready{device->fd, POLLIN, 0};
        if (auto polled = pollOne(ready, warnAfterMs)) {
            if (!*polled)
                writeStream(STDERR_FILENO, warning);
            return;
        }
    }
    // The minute is counted in pauses, which no step of the wall clock can
    // cut short or stretch.
    for (int waited = 0; waited < warnAfterMs; waited += retryMs) {
        pauseFor(retryMs);
        if (getRandom({}, GRND_NONBLOCK))
            return;
    }
    writeStream(STDERR_FILENO, warning);
}

// Fills `out` from the getrandom system call; false when the call is missing
// or fails, so that the caller falls back to /dev/urandom.
bool fillFromSystemCall(std::span<uint8_t> out)
{
    size_t got = 0;
    unsigned flags = GRND_NONBLOCK;
    while (got < out.size()) {
        auto n = getRandom(out.subspan(got), flags);
        if (n) {
            got += *n;
        } else if (n.error() == EAGAIN && flags == GRND_NONBLOCK) {
            awaitRandomPool();
            flags = 0;
        } else {
            return false;
        }
    }
    return true;
}

std::expected<void, Error> fillFromDevice(std::span<uint8_t> out)
{
    constexpr const char* device = "/dev/urandom";
    auto file = openFile(device, O_RDONLY);
    if (!file)
        return std::unexpected(pathError("open", device, file.error()));
    auto got = readFull(file->fd, {reinterpret_cast<char*>(out.data()), out.size()});
    if (!got)
        return std::unexpected(pathError("read", device, got.error()));
    if (*got < out.size())
        return std::unexpected(pathError("read", device, "unexpected end of file"));
    return {};
}

} // namespace

std::string encodeBase64(std::span<const uint8_t> bytes)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2)
            group |= uint32_t{bytes[i + 1]} << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<void, Error> fillRandom(std::span<uint8_t> out)
{
    if (fillFromSystemCall(out))
        return {};
    return fillFromDevice(out);
}

std::expected<std::string, Error> generateKey()
{
    std::array<uint8_t, keyBytes> random{};
    if (auto filled = fillRandom(random); !filled)
        return std::unexpected(filled.error());
    return encodeBase64(random);
}
