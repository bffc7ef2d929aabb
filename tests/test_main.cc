// SPDX-License-Identifier: MIT
// The test programs' own start: the test process adopts every orphan of the
// processes it starts, and each test fails that leaves one of them running.

#include "support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>

namespace {

// Fails the test that has just ended when it left a process running. The
// listeners hear of a test's end in the reverse order of their appending, so
// this one comes before the printer, which then reports the failure.
class StrayEnder : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override
    {
        for (const std::string& stray : endStrays())
            ADD_FAILURE() << "the test left a process running: " << stray;
    }
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        // qemu-user refuses the request. A run under it says so, and the
        // guard outside the emulator adopts whatever a test leaves behind.
        const bool emulated = errno == EINVAL && std::getenv("TOLVEND_TEST_EMULATOR") != nullptr;
        std::perror("prctl(PR_SET_CHILD_SUBREAPER)");
        if (!emulated)
            return 1;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new StrayEnder);
    return RUN_ALL_TESTS();
}
