#include "keygen.h"

#include "report.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <ctime>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr int warnAfterMs = 60'000;
constexpr int retryMs = 100;

// Waits for the kernel's random pool to be ready when it is not yet, and
// warns once when that takes more than a minute. Waiting on /dev/random
// keeps the launcher free of timers and threads of its own; where it does
// not open, the pool is asked again without blocking at short intervals
// until the minute is over. The blocking system call then waits on.
void awaitRandomPool()
{
    int fd = ::open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        pollfd ready{fd, POLLIN, 0};
        int n;
        do
            n = ::poll(&ready, 1, warnAfterMs);
        while (n < 0 && errno == EINTR);
        ::close(fd);
        if (n != 0)
            return;
    } else {
        // The minute is counted in pauses; the launcher reads no clock.
        const timespec interval{0, retryMs * 1'000'000L};
        for (int waited = 0; waited < warnAfterMs; waited += retryMs) {
            ::nanosleep(&interval, nullptr);
            if (::getrandom(nullptr, 0, GRND_NONBLOCK) == 0)
                return;
        }
    }
    writeStream(STDERR_FILENO, "still waiting for random data from the kernel\n");
}

// Fills `out` from the getrandom system call; false when the call is missing
// or fails, so that the caller falls back to /dev/urandom.
bool fillFromSystemCall(std::span<uint8_t> out)
{
    size_t got = 0;
    int flags = GRND_NONBLOCK;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, static_cast<unsigned>(flags));
        if (n >= 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && flags == GRND_NONBLOCK) {
            awaitRandomPool();
            flags = 0;
            continue;
        }
        return false;
    }
    return true;
}

std::expected<void, Error> fillFromDevice(std::span<uint8_t> out)
{
    constexpr const char* device = "/dev/urandom";
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fileError("open", device, errno));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int code = n < 0 ? errno : EIO;
            ::close(fd);
            if (n == 0)
                return std::unexpected(textError("read " + std::string(device) + ": unexpected end of file"));
            return std::unexpected(fileError("read", device, code));
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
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

std::expected<std::string, Error> generateKey()
{
    std::array<uint8_t, keyBytes> random{};
    if (!fillFromSystemCall(random)) {
        if (auto filled = fillFromDevice(random); !filled)
            return std::unexpected(filled.error());
    }
    return encodeBase64(random);
}
