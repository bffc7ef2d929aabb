// SPDX-License-Identifier: MIT
// The command line as the built launcher answers it: usage text, help
// requests and errors, which key file a start uses, and that a command line
// that stops touches no key file. The parser's own rules are tested on the
// parser; here, one case of each way the process answers.

#include "support.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

std::string usageFor(const std::string& program)
{
    return "Usage of " + program + ":\n"
           "  -output string\n"
           "    \tkey output file. (default \"/stevorn/var/vantorel.key\")\n";
}

struct Case {
    std::vector<std::string> args; // "@" stands for a fresh directory
    int status;
    std::optional<std::string> errorLine; // none: the usage text alone (help); "": no output on error
    std::vector<std::string> created;     // the files of that directory afterwards
};

void PrintTo(const Case& c, std::ostream* os)
{
    for (auto& arg : c.args)
        *os << arg << ' ';
}

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, AnswersAndTouchesOnlyTheKeyFileItNames)
{
    const Case& c = GetParam();
    TempDir dir;
    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(withPath(arg, "@", dir.path));

    Outcome result = run(launcher(args));

    EXPECT_TRUE(exitedWith(result.status, c.status)) << result.status << "\n" << result.err;
    if (!c.errorLine) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, usageFor(TOLVEND_LAUNCHER));
    } else if (!c.errorLine->empty()) {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, *c.errorLine + "\n" + usageFor(TOLVEND_LAUNCHER));
    } else {
        EXPECT_EQ(result.out, successLine);
        EXPECT_EQ(result.err, "");
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.created);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLine, testing::Values(
    // A help request, also after a key path.
    Case{{"-output", "@/key", "-h"}, 0, std::nullopt, {}},
    // Each kind of error, also after a key path.
    Case{{"-output", "@/key", "-=x"}, 2, "bad flag syntax: -=x", {}},
    Case{{"-output", "@/key", "--nope=1"}, 2, "flag provided but not defined: -nope", {}},
    Case{{"-output", "@/key", "-output"}, 2, "flag needs an argument: -output", {}},
    // Scanning stops at the first argument that is no option.
    Case{{"-output", "@/first", "word", "-output", "@/second"}, 0, "", {"first"}},
    // The last value counts.
    Case{{"-output", "@/a", "--output=@/b"}, 0, "", {"b"}}));

TEST(CommandLine, UsageNamesArgumentZeroAsGiven)
{
    Outcome result = run(launcher({"-h"}), {.argv0 = "renamed launcher"});
    EXPECT_TRUE(exitedWith(result.status, 0));
    EXPECT_EQ(result.err, usageFor("renamed launcher"));
}

// Puts the default key path out of reach in a mount namespace of the calling
// process's own: an empty read-only file system over /stevorn where that
// exists, a read-only root where it does not. A start there can write
// nothing, whatever this machine holds under /stevorn.
bool hideDefaultKeyDirectory()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    struct stat status;
    if (::lstat("/stevorn", &status) == 0)
        return ::mount("tmpfs", "/stevorn", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") == 0;
    return ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST(CommandLine, WithoutArgumentZeroTheDefaultKeyPathIsUsed)
{
    REQUIRE_ROOT("for a mount namespace that keeps the default key path out of reach");
    Outcome bare = run(launcher({}), {.noArgv = true, .beforeExec = hideDefaultKeyDirectory});
    ASSERT_FALSE(exitedWith(bare.status, 124)) << "no mount namespace of its own";
    EXPECT_TRUE(exitedWith(bare.status, 2)) << bare.status;
    EXPECT_TRUE(bare.err.starts_with("panic: open /stevorn/var/vantorel.key: no such file or directory\n"))
        << bare.err;
}

} // namespace
