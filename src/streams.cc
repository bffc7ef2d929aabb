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
        if (!isOpen(fd))
            if (auto held = openFile("/dev/null", O_RDWR)) // the lowest free descriptor: `fd`
                held->fd = -1;                             // held for the launcher's whole life
}
