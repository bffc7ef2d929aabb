// SPDX-License-Identifier: MIT
// tolvend-launcher: makes sure the access key exists in the key file, then
// runs the server with it. The start-up sequence, from here downwards:
// standard streams and signals, command line, key, success line, server.

#include "fatal.h"
#include "keyfile.h"
#include "launch.h"
#include "options.h"
#include "signals.h"
#include "streams.h"

#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view successLine = "read vantorel key success!\n";

} // namespace

int main(int argc, char** argv)
{
    holdStandardStreams();
    const SignalStart start = setUpSignals();

    const CommandLine line = readCommandLine(argc, argv);
    switch (line.verdict) {
    case Verdict::help:
        writeStream(STDERR_FILENO, usageText(line.program));
        return 0;
    case Verdict::error:
        writeStream(STDERR_FILENO, line.errorLine + "\n" + usageText(line.program));
        return 2;
    case Verdict::run:
        break;
    }

    auto key = keyAtHand(line.outputFile);
    if (!key)
        return fatal(key.error());
    for (const Leftover& leftover : key->leftovers)
        writeStream(STDERR_FILENO, leftover.kept ? "warning: " + describe(*leftover.kept) + "\n"
                                                 : "warning: removed " + leftover.removed +
                                                       ", left behind by an earlier start\n");

    writeStream(STDOUT_FILENO, successLine);

    auto status = runServer(key->key, start);
    if (!status)
        return fatal(status.error());
    return *status;
}
