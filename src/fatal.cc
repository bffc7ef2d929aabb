// SPDX-License-Identifier: MIT
// The fatal report: the one way in which a failure ends the launcher.

#include "fatal.h"

#include "syscalls.h"

#include <unistd.h>

namespace {

// "std::expected<Place, Error> placeForNew(const std::string&, int)" -> "placeForNew"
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

// Text on the stack, written to standard error whenever its kilobyte is full
// and once more at the end (a frame of the launcher's stays well within a
// page, so that no stack probe is needed).
struct Page {
    char text[1024];
    size_t used = 0;
    void flush()
    {
        (void)writeAll(STDERR_FILENO, {text, used});
        used = 0;
    }
    void add(char c)
    {
        if (used == sizeof text)
            flush();
        text[used++] = c;
    }
    void add(std::string_view s)
    {
        for (char c : s)
            add(c);
    }
};

} // namespace

void writeFatal(std::string_view text, std::string_view trace)
{
    Page page;
    page.add("panic: ");
    for (char c : text) {
        page.add(c);
        if (c == '\n')
            page.add('\t');
    }
    page.add("\n\n");
    page.add(trace);
    page.add('\n');
    page.flush();
}

std::string traceOf(const Error& error, std::source_location where)
{
    std::string trace;
    appendFrame(trace, error.where);
    if (error.where.line() != where.line() || std::string_view(error.where.file_name()) != where.file_name())
        appendFrame(trace, where);
    trace.pop_back();
    return trace;
}

int fatal(const Error& error, std::source_location where)
{
    writeFatal(describe(error), traceOf(error, where));
    return 2;
}
