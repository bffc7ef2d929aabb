// SPDX-License-Identifier: MIT
// The command line as the built launcher answers it: usage text, help
// requests and errors, and that neither touches the key file.

#include "support.h"

#include <gtest/gtest.h>

namespace {

std::string usageFor(const std::string& program)
{
    return "Usage of " + program + ":\n"
           "  -output string\n"
           "    \tkey output file. (default \"/stevorn/var/vantorel.key\")\n";
}

struct Case {
    std::vector<std::string> args; // after "-output <key path>"
    int status;
    std::string firstLine; // empty for a help request
};

void PrintTo(const Case& c, std::ostream* os)
{
    for (auto& arg : c.args)
        *os << arg << ' ';
}

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, StopsBeforeTouchingTheKeyFile)
{
    const Case& c = GetParam();
    TempDir dir;
    std::vector<std::string> args{"-output", dir / "key"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    Outcome result = run(launcher(args));

    EXPECT_TRUE(exitedWith(result.status, c.status)) << result.status;
    EXPECT_EQ(result.out, "");
    std::string expected = c.firstLine.empty() ? "" : c.firstLine + "\n";
    EXPECT_EQ(result.err, expected + usageFor(TOLVEND_LAUNCHER));
    EXPECT_FALSE(exists(dir / "key"));
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLine, testing::Values(
    Case{{"-h"}, 0, ""},
    Case{{"--h"}, 0, ""},
    Case{{"-help"}, 0, ""},
    Case{{"--help=yes"}, 0, ""},
    Case{{"---x"}, 2, "bad flag syntax: ---x"},
    Case{{"-=x"}, 2, "bad flag syntax: -=x"},
    Case{{"--nope=1"}, 2, "flag provided but not defined: -nope"},
    Case{{"-output"}, 2, "flag needs an argument: -output"}));

TEST(CommandLine, UsageNamesArgumentZeroAsGiven)
{
    Outcome result = run(launcher({"-h"}), {.argv0 = "renamed launcher"});
    EXPECT_TRUE(exitedWith(result.status, 0));
    EXPECT_EQ(result.err, usageFor("renamed launcher"));

    // A process started without any argument zero runs with the default path.
    Outcome bare = run(launcher({}), {.noArgv = true});
    if (exists("/stevorn/var"))
        GTEST_SKIP() << "/stevorn/var exists on this machine";
    EXPECT_TRUE(exitedWith(bare.status, 2)) << bare.status;
    EXPECT_TRUE(bare.err.starts_with("panic: open /stevorn/var/vantorel.key: no such file or directory\n"))
        << bare.err;
}

TEST(CommandLine, ScanningStopsAtTheFirstNonOption)
{
    TempDir dir;
    Outcome result = run(launcher({"-output", dir / "first", "word", "-output", dir / "second"}));
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
    EXPECT_TRUE(exists(dir / "first"));
    EXPECT_FALSE(exists(dir / "second"));

    Outcome twice = run(launcher({"-output", dir / "a", "--output=" + dir / "b"}));
    EXPECT_TRUE(exitedWith(twice.status, 0)) << twice.err;
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_TRUE(exists(dir / "b"));
}

} // namespace
