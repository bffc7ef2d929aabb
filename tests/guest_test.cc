// SPDX-License-Identifier: MIT
// The guest machine fixture itself: its command channel hands back a
// script's output, errors and status byte for byte, outlives a command that
// runs out of time, and a guest that a test leaves running is named and ended
// with the test's other strays; two guests joined by a cable reach each
// other.

#include "guest.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

TEST(GuestMachine, RunsScriptsAndIsEndedWithTheTestsStrays)
{
    TempDir dir;
    // (a dynamically linked program of the host, with its libraries)
    Guest guest({.dir = dir.path, .programs = {"/usr/bin/env"}});
    REQUIRE_GUEST(guest);

    GuestReply reply = guest.run("echo out; printf 'e\\0\\377' >&2; exit 3");
    EXPECT_EQ(reply.status, 3) << reply.err;
    EXPECT_EQ(reply.out, "out\n");
    EXPECT_EQ(reply.err, std::string("e\0\377", 3));

    // A script that runs out of time leaves the channel to the next one.
    reply = guest.run("sleep 2; echo late", std::chrono::milliseconds(200));
    EXPECT_EQ(reply.status, -1);
    EXPECT_TRUE(reply.err.starts_with("no answer from the guest within 200 ms")) << reply.err;
    reply = guest.run("uname -r; /usr/bin/env printf from-the-host");
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_TRUE(guestKernel().modules.ends_with("/" + reply.out.substr(0, reply.out.find('\n')))) << reply.out;
    EXPECT_TRUE(reply.out.ends_with("\nfrom-the-host")) << reply.out;

    // Left running, it is among what the test's end ends, by its name.
    std::vector<std::string> ended = endStrays();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].contains("qemu-system-x86_64")) << ended[0];
    EXPECT_EQ(guest.run("true").status, -1) << "a guest that was ended still answers";
}

// Two machines joined by a cable of their own (a pair of unix datagram
// sockets): each reaches the other at its link-local address, derived from
// the cable's MAC address, which no packet leaves.
TEST(GuestMachine, TwoJoinedByACableReachEachOther)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "one");
    std::filesystem::create_directory(dir / "two");
    Guest one({.dir = dir / "one", .cables = {{dir / "one.sock", dir / "two.sock", "52:54:00:00:00:01"}}});
    REQUIRE_GUEST(one);
    Guest two({.dir = dir / "two", .cables = {{dir / "two.sock", dir / "one.sock", "52:54:00:00:00:02"}}});
    REQUIRE_GUEST(two);
    for (Guest* guest : {&one, &two})
        ASSERT_EQ(guest->run("ip link set lo up && ip link set eth0 up").status, 0);
    // (an address is used once its duplicate detection is done, a second or two)
    GuestReply reply = one.run("for i in $(seq 100); do ping -6 -c 1 -W 1 fe80::5054:ff:fe00:2%eth0 >/tmp/ping 2>&1 && "
                               "{ cat /tmp/ping; exit 0; }; sleep 0.1; done; cat /tmp/ping; exit 1");
    EXPECT_EQ(reply.status, 0) << reply.out << reply.err;
    EXPECT_TRUE(reply.out.contains("1 packets received")) << reply.out;
    reply = two.run("ping -6 -c 1 -W 5 fe80::5054:ff:fe00:1%eth0");
    EXPECT_EQ(reply.status, 0) << reply.out << reply.err;
}

} // namespace
