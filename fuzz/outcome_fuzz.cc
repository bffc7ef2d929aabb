// SPDX-License-Identifier: MIT
// The text of how a process ended, for any wait status.

#include "launch_rules.h"
#include "require.h"
#include "signal_table.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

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
        const SignalFacts* facts = signalFacts(signal);
        require((facts != nullptr) == (signal >= 1 && signal <= 31));
        const char* description = facts != nullptr ? facts->description : nullptr;
        std::string expected = "signal: " + (description ? std::string(description) : "signal " + std::to_string(signal));
        if (WCOREDUMP(status))
            expected += " (core dumped)";
        require(text == expected);
    } else {
        require(!text.empty() && text.find("core dumped") == std::string::npos);
    }
    return 0;
}
