// SPDX-License-Identifier: MIT
#pragma once

// The fatal report: the one way in which a failure ends the launcher.

#include "error.h"

#include <source_location>
#include <string>

// The fatal report: "panic: " and the error's text (a tab after each line
// feed in it), a blank line, and a trace of where the error arose and where
// it reached `fatal`, one function and its place in the source a line.
[[nodiscard]] std::string fatalReport(const Error& error, std::source_location where);

// Writes the fatal report to standard error, ignoring a failure to write it,
// and yields the launcher's exit status after a failure, 2.
[[nodiscard]] int fatal(const Error& error, std::source_location where = std::source_location::current());
