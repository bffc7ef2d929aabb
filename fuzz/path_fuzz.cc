// SPDX-License-Identifier: MIT
// PATH entries and the lexical cleaning of candidate paths, on any bytes.

#include "launch_rules.h"
#include "require.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What a cleaned path looks like: no empty or "." elements, ".." only in
// front of a relative path, no trailing "/" but for the root.
bool isClean(const std::string& path, bool rooted)
{
    if (path.empty() || (path[0] == '/') != rooted)
        return false;
    if (path == "/" || path == ".")
        return true;
    bool leading = !rooted;
    size_t start = rooted ? 1 : 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string element = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (element.empty() || element == ".")
            return false;
        if (element == "..") {
            if (!leading)
                return false;
        } else {
            leading = false;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Lexical cleaning written the plain way, as a model: split at "/", keep a
// stack of elements, drop "." and empty ones, let ".." take back the last
// element, or stay in front of a relative path, or vanish at the root.
std::string modelClean(const std::string& path)
{
    const bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string element = path.substr(start, end - start);
        if (element == "..") {
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!rooted)
                kept.push_back(element);
        } else if (!element.empty() && element != ".") {
            kept.push_back(element);
        }
        start = end + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i)
        out += (i ? "/" : "") + kept[i];
    return out.empty() ? "." : out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);

    std::string clean = cleanPath(input);
    require(clean == modelClean(input));
    require(isClean(clean, !input.empty() && input[0] == '/'));
    require(cleanPath(clean) == clean);
    require(clean.size() <= std::max<size_t>(input.size(), 1));
    if (!input.empty()) {
        require(cleanPath(input + "/") == clean);
        require(cleanPath(input + "/tolvend") == cleanPath(clean + "/tolvend"));
    }

    auto entries = pathEntries(input);
    if (input.empty()) {
        require(entries.empty());
    } else {
        std::string joined;
        size_t colons = 0;
        for (char c : input)
            colons += c == ':';
        require(entries.size() == colons + 1);
        for (size_t i = 0; i < entries.size(); ++i) {
            require(!entries[i].empty() && entries[i].find(':') == std::string::npos);
            joined += (i ? ":" : "") + std::string(entries[i]);
        }
        // Empty entries came back as ".", the others as they were.
        std::string expected;
        size_t start = 0;
        for (;;) {
            size_t colon = input.find(':', start);
            std::string entry = input.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            expected += (start ? ":" : "") + (entry.empty() ? std::string(".") : entry);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        require(joined == expected);
    }
    return 0;
}
