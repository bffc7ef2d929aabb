// SPDX-License-Identifier: MIT
// The option parser on argument vectors of any bytes (split at zero bytes).

#include "options.h"
#include "require.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The pointers borrow the strings' own buffers, so `args` must outlive the parser call; a braced
// list passed as a temporary lives until the end of the full expression.
CommandLine parse(const std::vector<std::string>& args)
{
    std::vector<const char*> pointers;
    for (auto& arg : args)
        pointers.push_back(arg.c_str());
    return parseOptions(pointers);
}

bool sameVerdict(const CommandLine& a, const CommandLine& b)
{
    return a.verdict == b.verdict && a.outputFile == b.outputFile && a.errorLine == b.errorLine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Starting with one element means n zero bytes give n + 1 arguments: empty input is one empty
    // argument, and "a", 0, 0, "b" is "a", "", "b".
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    CommandLine line = parse(args);
    // A second parse of the same arguments must agree, which catches state carried over between
    // calls.
    require(sameVerdict(line, parse(args)));

    switch (line.verdict) {
    case Verdict::run: {
        require(line.errorLine.empty());
        // The same path, given either way, is the whole verdict.
        require(sameVerdict(parse({"-output=" + line.outputFile}), line));
        // As a separate argument the path must be taken as it stands, even when it is empty or
        // begins with a dash.
        require(sameVerdict(parse({"--output", line.outputFile}), line));
        break;
    }
    case Verdict::help:
        require(line.outputFile.empty() && line.errorLine.empty());
        break;
    case Verdict::error: {
        const std::string& e = line.errorLine;
        const std::string bad = "bad flag syntax: ", undefined = "flag provided but not defined: -";
        if (e.starts_with(bad)) {
            // The whole argument, which alone gives the same error.
            require(sameVerdict(parse({e.substr(bad.size())}), line));
        } else if (e.starts_with(undefined)) {
            std::string name = e.substr(undefined.size());
            // The reported name ends before any "=", and the known flags must never be reported as
            // undefined.
            require(!name.empty() && name.find('=') == std::string::npos && name != "output" && name != "h" &&
                    name != "help");
            // Rebuilt with a single dash and no value, the name must give the identical error.
            require(sameVerdict(parse({"-" + name}), line));
        } else {
            require(e == "flag needs an argument: -output");
        }
        break;
    }
    }
    return 0;
}
