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

} // namespace
