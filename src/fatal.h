// SPDX-License-Identifier: MIT
#pragma once

// The fatal report: the one way in which a failure ends the launcher.

#include "error.h"

#include <source_location>
#include <string>
#include <string_view>

// Writes a fatal report to standard error: "panic: " and `text` (a tab
// after each line feed in it), a blank line, and `trace` with a line feed
// after it; in one write where it fits in a kilobyte. It takes no memory from
// the heap, so that a report of memory run short, or of a signal, is
// written the same way. A failure to write is ignored.
void writeFatal(std::string_view text, std::string_view trace);

// The trace of a fatal report of `error` that reached the fatal report at
// `where`: where it arose and where it ended the launcher (once where both
// are one place), one function and its place in the source a line each,
// without a line feed at the end.
[[nodiscard]] std::string traceOf(const Error& error, std::source_location where);

// Writes the fatal report of `error`: its text, and its trace (`traceOf`).
// Yields the launcher's exit status after a failure, 2.
[[nodiscard]] int fatal(const Error& error, std::source_location where = std::source_location::current());
