#pragma once

#include <source_location>
#include <string>
#include <string_view>

// The one error value of the launcher. A file or system error carries the
// operation, the path it was applied to and the error number; any other error
// carries its whole text. `where` records the place the error arose, for the
// trace of the fatal report.
struct Error {
    std::string op;
    std::string path;
    int code = 0;
    std::string text;
    std::source_location where;
};

// An error of operation `op` on `path` with error number `code`, rendered as
// "op path: reason".
[[nodiscard]] Error fileError(std::string_view op, std::string_view path, int code,
                              std::source_location where = std::source_location::current());

// An error whose rendering is `text` as it stands.
[[nodiscard]] Error textError(std::string text,
                              std::source_location where = std::source_location::current());

// The system's description of an error number, in lower case
// ("no such file or directory"); "errno N" for a number it does not know.
[[nodiscard]] std::string reasonText(int code);

// The error's text as the user reads it.
[[nodiscard]] std::string describe(const Error& error);
