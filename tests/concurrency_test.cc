// SPDX-License-Identifier: MIT
// Two launchers started at the same moment on one absent key path.

#include "support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(SimultaneousFirstStarts, BothSucceedAndBothServersGetTheOneStoredKey)
{
    FakeServer first, second;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        std::string key = dir / "key";
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        Running a = start(launcher({"-output", key}), {.env = first.env(), .gate = {gate[0], gate[1]}});
        Running b = start(launcher({"-output", key}), {.env = second.env(), .gate = {gate[0], gate[1]}});
        ::close(gate[0]);
        ::close(gate[1]); // both go
        Outcome resultA = finish(a);
        Outcome resultB = finish(b);

        std::string stored = readFile(key);
        ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();
        ASSERT_TRUE(exitedWith(resultA.status, 0)) << resultA.err;
        ASSERT_TRUE(exitedWith(resultB.status, 0)) << resultB.err;
        ASSERT_EQ(first.record().all("arg").at(2), stored);
        ASSERT_EQ(second.record().all("arg").at(2), stored);
        ::unlink((first.bin + "/record").c_str());
        ::unlink((second.bin + "/record").c_str());
    }
}

TEST(SimultaneousFirstStarts, ThroughOneLinkBothServersGetTheOneStoredKey)
{
    // Through a link the key is written in place. Both starts find no key
    // file; the first creates it at 0.2 s and is held up in its write until
    // 0.5 s, while the second opens the same new file at 0.4 s.
    FakeServer first, second;
    TempDir dir;
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
    auto delayed = [&](const FakeServer& server, std::vector<std::string> delays) {
        std::vector<std::string> argv = strace({"-o", "/dev/null", "-P", dir / "link", "-P", dir / "target"});
        for (auto& delay : delays) {
            argv.push_back("-e");
            argv.push_back("inject=" + delay);
        }
        for (auto& arg : launcher({"-output", dir / "link"}))
            argv.push_back(arg);
        return start(argv, {.env = server.env(server.bin + ":" + ::getenv("PATH"))});
    };
    Running a = delayed(first, {"openat:delay_enter=200000:when=1", "write:delay_enter=300000:when=1"});
    Running b = delayed(second, {"openat:delay_enter=400000:when=1"});
    Outcome resultA = finish(a);
    Outcome resultB = finish(b);

    std::string stored = readFile(dir / "target");
    ASSERT_TRUE(isGeneratedKey(stored)) << stored.size();
    EXPECT_TRUE(exitedWith(resultA.status, 0)) << resultA.err;
    EXPECT_TRUE(exitedWith(resultB.status, 0)) << resultB.err;
    EXPECT_EQ(first.record().all("arg").at(2), stored);
    EXPECT_EQ(second.record().all("arg").at(2), stored);
}

} // namespace
