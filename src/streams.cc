// SPDX-License-Identifier: MIT
// Writes to standard output and standard error, with the broken-pipe rule,
// and the standard streams held open while the launcher runs.

#include "streams.h"

#include "signals.h"
#include "syscalls.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

void writeStream(int fd, std::string_view text)
{
    if (auto written = writeAll(fd, text); !written && written.error() == EPIPE)
        dieBySignal(SIGPIPE);
}

void holdStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)::open("/dev/null", O_RDWR | O_CLOEXEC); // the lowest free descriptor: `fd`
}
