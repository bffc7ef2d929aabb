#pragma once

#include "error.h"

#include <source_location>
#include <string_view>

// Writes all of `text` to standard output or standard error (`fd` 1 or 2).
// When the reading end of that stream is closed, the process ends by the
// broken-pipe signal at once; any other failure is ignored.
void writeStream(int fd, std::string_view text);

// Ends the process by `signal`, as if its default action had run. Where the
// default action cannot end the process (the first process of a PID
// namespace), it ends with status 128 plus the signal's number.
[[noreturn]] void dieBySignal(int signal);

// The fatal report: "panic: " and the error's text, a blank line, and a trace
// of where the error arose and where it reached `fatal`; then exit status 2.
// A failure to write the report is ignored.
[[noreturn]] void fatal(const Error& error,
                        std::source_location where = std::source_location::current());

// The report's text, without writing it.
[[nodiscard]] std::string fatalReport(const Error& error, std::source_location where);
