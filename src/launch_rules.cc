#include "launch_rules.h"

#include <sys/wait.h>
#include <unordered_set>

namespace {

constexpr const char* descriptions[] = {
    nullptr, "hangup", "interrupt", "quit", "illegal instruction", "trace/breakpoint trap",
    "aborted", "bus error", "floating point exception", "killed", "user defined signal 1",
    "segmentation fault", "user defined signal 2", "broken pipe", "alarm clock", "terminated",
    "stack fault", "child exited", "continued", "stopped (signal)", "stopped", "stopped (tty input)",
    "stopped (tty output)", "urgent I/O condition", "CPU time limit exceeded",
    "file size limit exceeded", "virtual timer expired", "profiling timer expired",
    "window changed", "I/O possible", "power failure", "bad system call"};

} // namespace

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
    std::vector<char*> out;
    std::unordered_set<std::string_view> seen;
    size_t count = 0;
    while (env[count] != nullptr)
        ++count;
    out.reserve(count + 1);
    seen.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string_view entry = env[i];
        if (entry.empty())
            continue;
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && !seen.insert(entry.substr(0, eq)).second)
            continue;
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
    const char* description = signalDescription(signal);
    std::string text = "signal: ";
    text += description != nullptr ? description : "signal " + std::to_string(signal);
    if (WCOREDUMP(status))
        text += " (core dumped)";
    return text;
}

const char* signalDescription(int signal)
{
    if (signal < 1 || signal > 31)
        return nullptr;
    return descriptions[signal];
}

