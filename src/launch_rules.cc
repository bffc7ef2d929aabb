// SPDX-License-Identifier: MIT
// The launch's rules that depend on nothing but their input: PATH entries,
// path cleaning, the server's environment and the texts of its outcomes.

#include "launch_rules.h"

#include "signal_table.h"

#include <cstdint>
#include <functional>
#include <sys/wait.h>


std::vector<std::string_view> pathEntries(std::string_view pathValue)
{
    std::vector<std::string_view> entries;
    if (pathValue.empty())
        return entries;
    for (;;) {
        size_t colon = pathValue.find(':');
        std::string_view entry = pathValue.substr(0, colon);
        entries.push_back(entry.empty() ? std::string_view(".") : entry);
        if (colon == std::string_view::npos)
            return entries;
        pathValue.remove_prefix(colon + 1);
    }
}

std::string cleanPath(std::string_view path)
{
    if (path.empty())
        return ".";
    const bool rooted = path[0] == '/';
    std::string out;
    out.reserve(path.size());
    size_t r = 0;
    size_t dotdot = 0; // where backtracking over ".." must stop
    if (rooted) {
        out += '/';
        r = dotdot = 1;
    }
    const size_t n = path.size();
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty())
                    out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
                out += '/';
            while (r < n && path[r] != '/')
                out += path[r++];
        }
    }
    if (out.empty())
        return ".";
    return out;
}

std::vector<char*> serverEnvironment(char* const* env)
{
    size_t count = 0;
    while (env[count] != nullptr)
        ++count;
    std::vector<char*> out;
    out.reserve(count + 1);

    // The variables passed on so far, by name, in an open-addressing table
    // at most half full. A slot holds the entry's index plus one (0: free),
    // which keeps the table small: one allocation and one probe sequence
    // per variable, whatever the size of the environment.
    size_t capacity = 16;
    while (capacity < 2 * count)
        capacity *= 2;
    std::vector<uint32_t> seen(capacity);
    const size_t mask = capacity - 1;

    for (size_t i = 0; i < count; ++i) {
        std::string_view entry = env[i];
        if (entry.empty())
            continue;
        if (size_t eq = entry.find('='); eq != std::string_view::npos) {
            std::string_view name = entry.substr(0, eq);
            size_t slot = std::hash<std::string_view>{}(name) & mask;
            bool repeated = false;
            for (; seen[slot] != 0; slot = (slot + 1) & mask) {
                std::string_view other = env[seen[slot] - 1];
                if (other.starts_with(name) && other[eq] == '=') {
                    repeated = true;
                    break;
                }
            }
            if (repeated)
                continue; // a later value of a variable already passed on
            seen[slot] = static_cast<uint32_t>(i + 1);
        }
        out.push_back(env[i]);
    }
    out.push_back(nullptr);
    return out;
}

std::string outcomeText(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
    if (!WIFSIGNALED(status))
        return "wait status " + std::to_string(status);
    int signal = WTERMSIG(status);
    const SignalFacts* facts = signalFacts(signal);
    std::string text = "signal: ";
    text += facts != nullptr ? facts->description : "signal " + std::to_string(signal);
    if (WCOREDUMP(status))
        text += " (core dumped)";
    return text;
}

