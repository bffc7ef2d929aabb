// SPDX-License-Identifier: MIT
// The error value of the launcher (operation, subject, error number or detail)
// and the one function that renders it for the user.

#include "error.h"

#include <string.h>

// The declaration's default for `where` is evaluated at the call site, so the error records the
// caller's line, not this one.
Error pathError(std::string_view op, std::string_view path, int code, std::source_location where)
{
    return Error{ErrorKind::path, std::string(op), std::string(path), code, {}, where, {}};
}

// Code 0 is what makes `describe` take `detail` as the reason.
Error pathError(std::string_view op, std::string_view path, std::string detail, std::source_location where)
{
    return Error{ErrorKind::path, std::string(op), std::string(path), 0, std::move(detail), where, {}};
}

Error callError(std::string_view op, int code, std::source_location where)
{
    return Error{ErrorKind::call, std::string(op), {}, code, {}, where, {}};
}

Error lookupError(std::string_view op, std::string_view name, std::string detail, std::source_location where)
{
    return Error{ErrorKind::lookup, std::string(op), std::string(name), 0, std::move(detail), where, {}};
}

Error outcomeError(std::string text, std::source_location where)
{
    return Error{ErrorKind::outcome, {}, {}, 0, std::move(text), where, {}};
}

Error withAside(Error failure, Error more)
{
    failure.asides.push_back(std::move(more));
    return failure;
}

std::string reasonText(int code)
{
    // strerrordesc_np gives the English text whatever the locale.
    const char* desc = strerrordesc_np(code);
    if (desc == nullptr)
        return "errno " + std::to_string(code);
    std::string reason(desc);
    // Only ASCII capitals change, by arithmetic rather than `tolower`, so the locale has no
    // influence here either.
    for (char& c : reason)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return reason;
}

std::string describe(const Error& error)
{
    std::string reason = error.code != 0 ? reasonText(error.code) : error.detail;
    for (const Error& aside : error.asides)
        reason += "; " + describe(aside);
    switch (error.kind) {
    case ErrorKind::path:
        return error.op + " " + error.subject + ": " + reason;
    case ErrorKind::call:
        return error.op + ": " + reason;
    case ErrorKind::lookup:
        return error.op + ": \"" + error.subject + "\": " + reason;
    case ErrorKind::outcome:
        break;
    }
    return error.detail;
}
