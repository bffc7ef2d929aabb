// SPDX-License-Identifier: MIT
// The text of how a process ended, for any wait status, against the texts
// written out here once more, apart from the launcher's own table.

#include "launch_rules.h"
#include "require.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

namespace {

// How each of the signals 1 to 31 is described, by number.
constexpr const char* descriptions[32] = {
    nullptr,
    "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap", "aborted",
    "bus error", "floating point exception", "killed", "user defined signal 1", "segmentation fault",
    "user defined signal 2", "broken pipe", "alarm clock", "terminated", "stack fault", "child exited",
    "continued", "stopped (signal)", "stopped", "stopped (tty input)", "stopped (tty output)",
    "urgent I/O condition", "CPU time limit exceeded", "file size limit exceeded",
    "virtual timer expired", "profiling timer expired", "window changed", "I/O possible",
    "power failure", "bad system call"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int status = 0;
    std::memcpy(&status, data, std::min(size, sizeof status));
    std::string text = outcomeText(status);

    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        require(code == 0 ? text.empty() : text == "exit status " + std::to_string(code));
    } else if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        std::string expected = "signal: ";
        expected += signal >= 1 && signal <= 31 ? descriptions[signal] : "signal " + std::to_string(signal);
        if (WCOREDUMP(status))
            expected += " (core dumped)";
        require(text == expected);
    } else {
        require(!text.empty() && text.find("core dumped") == std::string::npos);
    }
    return 0;
}
