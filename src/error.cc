#include "error.h"

#include <string.h>

Error fileError(std::string_view op, std::string_view path, int code, std::source_location where)
{
    return Error{std::string(op), std::string(path), code, {}, where};
}

Error textError(std::string text, std::source_location where)
{
    return Error{{}, {}, 0, std::move(text), where};
}

std::string reasonText(int code)
{
    // strerrordesc_np gives the English text whatever the locale.
    const char* desc = strerrordesc_np(code);
    if (desc == nullptr)
        return "errno " + std::to_string(code);
    std::string reason(desc);
    for (char& c : reason)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return reason;
}

std::string describe(const Error& error)
{
    if (error.op.empty())
        return error.text;
    return error.op + " " + error.path + ": " + reasonText(error.code);
}
