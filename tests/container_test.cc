// SPDX-License-Identifier: MIT
// The launcher as the entrypoint of a container image that holds nothing
// but the static launcher, a static server, /dev/null, /dev/urandom and
// the key directory: process 1 of its own PID and mount namespaces, with
// that image as its root and no /proc, running as the image's user 65534,
// who owns the key directory. The server is the engine tests' one, which
// runs until it is stopped, leaves orphans behind and takes a moment to
// shut down.

#include "support.h"

#include "proc_files.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

TEST(MinimalImage, FirstAndLaterStartShareOneWholeKeyAndStopCleanly)
{
    REQUIRE_ROOT("for namespaces and device files");
#ifndef TOLVEND_STATIC_LAUNCHER
    GTEST_SKIP() << "needs the statically linked launcher and example server";
#else
    TempDir image;
    std::filesystem::copy_file(TOLVEND_LAUNCHER, image / "tolvend-launcher");
    std::filesystem::create_directory(image / "bin");
    std::filesystem::copy_file(TOLVEND_ENGINE_SERVER, image / "bin/tolvend");
    std::filesystem::create_directory(image / "dev");
    ASSERT_EQ(::mknod((image / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((image / "dev/urandom").c_str(), S_IFCHR | 0666, makedev(1, 9)), 0);
    std::filesystem::create_directories(image / "stevorn/var");
    ASSERT_EQ(::chmod((image / "stevorn/var").c_str(), 0700), 0);
    ASSERT_EQ(::chown((image / "stevorn/var").c_str(), 65534, 65534), 0);
    const std::string key = image / "stevorn/var/vantorel.key";

    std::string stored;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "later start");
        Running container = start({"unshare", "--pid", "--fork", "--mount", "--root=" + image.path, "--setgid",
                                   "65534", "--setuid", "65534", "/tolvend-launcher", "-output",
                                   "/stevorn/var/vantorel.key"},
                                  {.env = std::vector<std::string>{"PATH=/bin", "SHUTDOWN_MS=100"}});
        ASSERT_TRUE(eventually("the server's start", [&] { return outputSoFar(container).contains("started"); }))
            << outputSoFar(container);
        // Stopped as a container engine stops it.
        std::vector<pid_t> launcher = childrenOf(container.pid, container.pid);
        ASSERT_EQ(launcher.size(), 1u);
        ASSERT_TRUE(sendSignal(launcher[0], SIGTERM));
        Outcome result = finish(container);
        EXPECT_TRUE(exitedWith(result.status, 128 + SIGTERM)) << result.status << result.err;
        EXPECT_EQ(result.out, "read vantorel key success!\n"
                              "server: started as process 2\n"
                              "server: termination received, shutting down\n"
                              "server: shutdown complete\n");
        EXPECT_EQ(result.err, "");
        std::string now = readFile(key);
        EXPECT_TRUE(isGeneratedKey(now));
        if (round == 0)
            stored = now;
        EXPECT_EQ(now, stored);
    }
    struct stat status {};
    ASSERT_EQ(::stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, 65534u);
#endif
}

} // namespace
