// SPDX-License-Identifier: MIT
// The fatal report: the one way in which a failure ends the launcher.

#include "fatal.h"

#include "syscalls.h"

#include <unistd.h>

namespace {

// "std::expected<...> storeKey(const std::string&)" -> "storeKey"
std::string_view bareName(std::string_view signature)
{
    // Cutting at the first parenthesis comes first, because parameter types may hold spaces too:
    // "int main(int, char**)" becomes "int main", then "main".
    size_t open = signature.find('(');
    if (open == std::string_view::npos)
        return signature;
    std::string_view head = signature.substr(0, open);
    if (size_t space = head.rfind(' '); space != std::string_view::npos)
        head.remove_prefix(space + 1);
    if (head.starts_with("{anonymous}::"))
        head.remove_prefix(sizeof "{anonymous}::" - 1);
    return head;
}

void appendFrame(std::string& out, std::source_location where)
{
    out += bareName(where.function_name());
    out += "\n\t";
    out += where.file_name();
    out += ':';
    out += std::to_string(where.line());
    out += '\n';
}

} // namespace

std::string fatalReport(const Error& error, std::source_location where)
{
    std::string out = "panic: ";
    // A tab after each line feed keeps the later lines of a message indented under the "panic: "
    // line.
    for (char c : describe(error)) {
        out += c;
        if (c == '\n')
            out += '\t';
    }
    out += "\n\n";
    appendFrame(out, error.where);
    // One frame is enough when both locations are the same line of the same file; columns are not
    // compared.
    if (error.where.line() != where.line() || std::string_view(error.where.file_name()) != where.file_name())
        appendFrame(out, where);
    return out;
}

// This returns the status instead of exiting, so the caller must pass it on; a failed write does
// not change it.
int fatal(const Error& error, std::source_location where)
{
    (void)writeAll(STDERR_FILENO, fatalReport(error, where));
    return 2;
}
