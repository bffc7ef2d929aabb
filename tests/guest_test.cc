// SPDX-License-Identifier: MIT
// The guest machine fixture itself: its command channel hands back a
// script's output, errors and status byte for byte, outlives a command that
// runs out of time, and a guest that a test leaves running is named and ended
// with the test's other strays.

#include "guest.h"

#include <gtest/gtest.h>

namespace {

TEST(GuestMachine, RunsScriptsAndIsEndedWithTheTestsStrays)
{
    TempDir dir;
    Guest guest({.dir = dir.path});
    REQUIRE_GUEST(guest);

    GuestReply reply = guest.run("echo out; printf 'e\\0\\377' >&2; exit 3");
    EXPECT_EQ(reply.status, 3) << reply.err;
    EXPECT_EQ(reply.out, "out\n");
    EXPECT_EQ(reply.err, std::string("e\0\377", 3));

    // A script that runs out of time leaves the channel to the next one.
    reply = guest.run("sleep 2; echo late", std::chrono::milliseconds(200));
    EXPECT_EQ(reply.status, -1);
    EXPECT_TRUE(reply.err.starts_with("no answer from the guest within 200 ms")) << reply.err;
    reply = guest.run("uname -r; cat /proc/sys/kernel/random/entropy_avail >/dev/null");
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_TRUE(guestKernel().modules.ends_with("/" + reply.out.substr(0, reply.out.find('\n')))) << reply.out;

    // Left running, it is among what the test's end ends, by its name.
    std::vector<std::string> ended = endStrays();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].contains("qemu-system-x86_64")) << ended[0];
    EXPECT_EQ(guest.run("true").status, -1) << "a guest that was ended still answers";
}

} // namespace
