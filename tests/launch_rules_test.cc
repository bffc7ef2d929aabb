// SPDX-License-Identifier: MIT
// The launch's rules that depend on nothing but their input: path cleaning,
// PATH entries, the server's environment and the texts of its outcomes.

#include "launch_rules.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

TEST(CleanPath, WorksLexically)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "."}, {".", "."}, {"/", "/"}, {"//", "/"}, {"a/b", "a/b"}, {"a//b/", "a/b"},
        {"./a/./b/.", "a/b"}, {"a/../b", "b"}, {"a/b/../../c", "c"}, {"a/..", "."},
        {"../a", "../a"}, {"../../a/../b", "../../b"}, {"/../a", "/a"}, {"/a/b/../../..", "/"},
        {"./tolvend", "tolvend"}, {"/usr//local/./bin/../bin/tolvend", "/usr/local/bin/tolvend"},
        {"a/.../b", "a/.../b"}, {"..a/.b", "..a/.b"}};
    for (auto [path, clean] : cases)
        EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(PathEntries, SplitsAtColonsWithEmptyEntriesAsCurrentDirectory)
{
    using V = std::vector<std::string_view>;
    EXPECT_EQ(pathEntries(""), V{});
    EXPECT_EQ(pathEntries("/bin"), V{"/bin"});
    EXPECT_EQ(pathEntries(":"), (V{".", "."}));
    EXPECT_EQ(pathEntries("/a::b:"), (V{"/a", ".", "b", "."}));
}

TEST(ServerEnvironment, KeepsTheFirstValueDropsEmptyEntriesKeepsTheRest)
{
    std::string storage[] = {"A=1", "", "B=2", "A=3", "NOEQUALS", "NOEQUALS", "=x", "=y", "B=", "C=a=b", "AB=4", "A"};
    std::vector<char*> env;
    for (auto& s : storage)
        env.push_back(s.data());
    std::vector<uint32_t> names(nameTableSize(env.size()));
    const size_t kept = keepFirstOfEach(env, names);
    std::vector<std::string> got(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(kept));
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "NOEQUALS", "NOEQUALS", "=x", "C=a=b", "AB=4", "A"}));
}

// Many variables, most of them repeated, in a table far fuller than the
// few above: each name once, with its first value, in the order of its
// first occurrence.
TEST(ServerEnvironment, KeepsTheFirstOfManyRepeatedNames)
{
    // "V<name>=<value>", appended piece by piece (GCC 12 warns wrongly of
    // overlapping copies where the pieces are added with "+").
    auto variable = [](int name, int value) {
        std::string entry = "V";
        entry.append(std::to_string(name)).append("=").append(std::to_string(value));
        return entry;
    };
    std::vector<std::string> storage;
    for (int i = 0; i < 3000; ++i)
        storage.push_back(variable(i % 1000, i));
    std::vector<char*> env;
    for (auto& s : storage)
        env.push_back(s.data());
    std::vector<uint32_t> names(nameTableSize(env.size()));
    ASSERT_EQ(keepFirstOfEach(env, names), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(std::string(env[static_cast<size_t>(i)]), variable(i, i));
}

TEST(OutcomeText, DescribesExitsAndSignals)
{
    auto exited = [](int code) { return code << 8; };
    auto signalled = [](int signal, bool core) { return signal | (core ? WCOREFLAG : 0); };
    const std::pair<int, std::string> cases[] = {
        {exited(0), ""},
        {exited(3), "exit status 3"},
        {exited(255), "exit status 255"},
        {signalled(9, false), "signal: killed"},
        {signalled(11, true), "signal: segmentation fault (core dumped)"},
        {signalled(1, false), "signal: hangup"},
        {signalled(5, false), "signal: trace/breakpoint trap"},
        {signalled(16, false), "signal: stack fault"},
        {signalled(31, false), "signal: bad system call"},
        {signalled(34, false), "signal: signal 34"},
        {signalled(64, true), "signal: signal 64 (core dumped)"}};
    for (auto& [status, text] : cases)
        EXPECT_EQ(outcomeText(status), text) << status;
}

} // namespace
