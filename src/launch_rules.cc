// SPDX-License-Identifier: MIT
// The launch's rules that depend on nothing but their input: PATH entries,
// path cleaning, the server's environment and the texts of its outcomes.

#include "launch_rules.h"

#include "signal_table.h"

#include <cstdint>
#include <cstring>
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

size_t nameTableSize(size_t count)
{
    // At most half full: a power of two, so that a name's slot is its hash's
    // low bits.
    size_t size = 16;
    while (size < 2 * count)
        size *= 2;
    return size;
}

size_t keepFirstOfEach(std::span<char*> env, std::span<uint32_t> names)
{
    // The variables kept so far, by name, in an open-addressing table: a
    // slot holds the kept entry's place plus one (0: free). Each entry is
    // read once for its name and the name's hash (FNV-1a), then one probe
    // sequence, and no memory is needed beyond the table: the entries kept
    // move to the front of `env` itself, to places that no later comparison
    // reads before they are written.
    const size_t mask = names.size() - 1;
    size_t kept = 0;
    for (char* entry : env) {
        if (entry[0] == '\0')
            continue;
        uint64_t hash = 14695981039346656037u;
        size_t length = 0;
        for (; entry[length] != '=' && entry[length] != '\0'; ++length)
            hash = (hash ^ static_cast<unsigned char>(entry[length])) * 1099511628211u;
        if (entry[length] == '=') {
            size_t slot = static_cast<size_t>(hash ^ hash >> 32) & mask;
            bool repeated = false;
            for (; names[slot] != 0; slot = (slot + 1) & mask) {
                const char* other = env[names[slot] - 1];
                if (std::strncmp(other, entry, length) == 0 && other[length] == '=') {
                    repeated = true;
                    break;
                }
            }
            if (repeated)
                continue; // a later value of a variable already kept
            names[slot] = static_cast<uint32_t>(kept + 1);
        }
        env[kept++] = entry;
    }
    return kept;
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

