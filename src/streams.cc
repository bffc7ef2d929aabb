#include "streams.h"

#include "signals.h"
#include "syscalls.h"

#include <cerrno>
#include <csignal>

void writeStream(int fd, std::string_view text)
{
    if (auto written = writeAll(fd, text); !written && written.error() == EPIPE)
        dieBySignal(SIGPIPE);
}
