// SPDX-License-Identifier: MIT
#pragma once

// The command line: a parser from the argument vector to a verdict (run,
// help, or an error with its line), and the usage text.

#include <span>
#include <string>
#include <string_view>

// The key file's path when the command line names none.
inline constexpr std::string_view defaultOutput = "/stevorn/var/vantorel.key";

enum class Verdict { run, help, error };

// What the command line asks for: run with `outputFile`, show the usage text,
// or stop with `errorLine` (without its line feed) and the usage text; and
// the `program` name for the usage text.
struct CommandLine {
    Verdict verdict = Verdict::run;
    std::string outputFile;
    std::string errorLine;
    std::string program;
};

// Parses the arguments that follow argument zero. Scanning stops at the first
// argument that is no option, at "-", and after "--"; the rest are ignored.
[[nodiscard]] CommandLine parseOptions(std::span<const char* const> args);

// Reads the process's argument vector: argument zero names the program (an
// empty name when there is none), and the arguments after it are parsed.
[[nodiscard]] CommandLine readCommandLine(int argc, const char* const* argv);

// The usage text, naming the program as `program`.
[[nodiscard]] std::string usageText(std::string_view program);
