// SPDX-License-Identifier: MIT
#pragma once

// The error value of the launcher (operation, subject, error number or detail)
// and the one function that renders it for the user.

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

// The shapes in which an error reaches the user.
enum class ErrorKind {
    path,    // "open /var/key: permission denied": an operation on a path
    call,    // "wait: no child processes": an operation on nothing named
    lookup,  // "exec: \"tolvend\": executable file not found in $PATH"
    outcome, // "exit status 3": how the server ended, in its own words
};

// The one error value of the launcher: what failed (the operation and its
// subject), why (the system's error number, or a detail where there is none),
// and `where` the error arose, for the trace of the fatal report. Call sites
// never format texts themselves; `describe` renders every one.
struct Error {
    ErrorKind kind = ErrorKind::outcome;
    std::string op;
    std::string subject;
    int code = 0;
    std::string detail;
    std::source_location where;
    // What else went wrong while the launcher gave up (a file that stays
    // behind), said after the reason, each in its own words.
    std::vector<Error> asides;
};

// An error of operation `op` on `path`, with the system's error number `code`
// or with `detail` as the reason.
[[nodiscard]] Error pathError(std::string_view op, std::string_view path, int code,
                              std::source_location where = std::source_location::current());
[[nodiscard]] Error pathError(std::string_view op, std::string_view path, std::string detail,
                              std::source_location where = std::source_location::current());

// An error of operation `op` with the system's error number `code`.
[[nodiscard]] Error callError(std::string_view op, int code,
                              std::source_location where = std::source_location::current());

// A failure of `op` to find `name`, for the reason `detail`.
[[nodiscard]] Error lookupError(std::string_view op, std::string_view name, std::string detail,
                                std::source_location where = std::source_location::current());

// How the server ended, in the words of `text`.
[[nodiscard]] Error outcomeError(std::string text, std::source_location where = std::source_location::current());

// `failure`, with `more` said after its reason, and after what was said
// there already.
[[nodiscard]] Error withAside(Error failure, Error more);

// The system's description of an error number, in lower case
// ("no such file or directory"); "errno N" for a number it does not know.
[[nodiscard]] std::string reasonText(int code);

// The error's text as the user reads it.
[[nodiscard]] std::string describe(const Error& error);
