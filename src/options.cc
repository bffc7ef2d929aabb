// SPDX-License-Identifier: MIT
// The command line: a parser from the argument vector to a verdict (run,
// help, or an error with its line), and the usage text.

#include "options.h"

namespace {

// A command line that asks for no run: help, or an error with its line.
CommandLine stop(Verdict verdict, std::string errorLine = {})
{
    CommandLine result;
    result.verdict = verdict;
    result.errorLine = std::move(errorLine);
    return result;
}

} // namespace

CommandLine parseOptions(std::span<const char* const> args)
{
    CommandLine result;
    result.outputFile = defaultOutput;
    size_t next = 0;
    while (next < args.size()) {
        std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            if (name.size() == 1) // "--" ends the options and is consumed
                break;
            name.remove_prefix(1);
        }
        if (name[0] == '-' || name[0] == '=')
            return stop(Verdict::error, "bad flag syntax: " + std::string(arg));
        ++next;

        std::string_view value;
        bool hasValue = false;
        if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        if (name == "h" || name == "help")
            return stop(Verdict::help);
        if (name != "output")
            return stop(Verdict::error, "flag provided but not defined: -" + std::string(name));
        if (!hasValue) {
            if (next == args.size())
                return stop(Verdict::error, "flag needs an argument: -output");
            value = args[next++];
        }
        result.outputFile.assign(value);
    }
    return result;
}

CommandLine readCommandLine(int argc, const char* const* argv)
{
    std::span<const char* const> args;
    if (argc > 1)
        args = {argv + 1, static_cast<size_t>(argc - 1)};
    CommandLine line = parseOptions(args);
    line.program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    return line;
}

std::string usageText(std::string_view program)
{
    std::string text = "Usage of ";
    text += program;
    text += ":\n  -output string\n    \tkey output file. (default \"";
    text += defaultOutput;
    text += "\")\n";
    return text;
}
