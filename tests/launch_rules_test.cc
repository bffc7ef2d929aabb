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
    std::string storage[] = {"A=1", "", "B=2", "A=3", "NOEQUALS", "NOEQUALS", "=x", "=y", "B=", "C=a=b"};
    std::vector<char*> env;
    for (auto& s : storage)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<char*> out = serverEnvironment(env.data());
    std::vector<std::string> got;
    for (char* e : out)
        if (e != nullptr)
            got.emplace_back(e);
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "B=2", "NOEQUALS", "NOEQUALS", "=x", "C=a=b"}));
    EXPECT_EQ(out.back(), nullptr);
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
