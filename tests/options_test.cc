// SPDX-License-Identifier: MIT
// The command-line parser, a table of argument vectors and the verdict on
// each, and the usage text.

#include "options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The arguments exclude the program name, so an empty vector is a launcher started without any. In
// help rows the result is a filler that the test never compares.
struct Case {
    std::vector<const char*> args;
    Verdict verdict;
    std::string result; // the key path for run, the error line for error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing row would show as raw bytes. A row prints as {"-output" "a" }.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << '{';
    for (auto* arg : c.args)
        *os << '"' << arg << "\" ";
    *os << '}';
}

class ParseOptions : public testing::TestWithParam<Case> {};

TEST_P(ParseOptions, FollowsTheCommandLineRules)
{
    const Case& c = GetParam();
    CommandLine line = parseOptions(c.args);
    EXPECT_EQ(line.verdict, c.verdict);
    // The expected verdict picks the field to compare, not the parsed one, so a wrong verdict is
    // reported together with the field that the row called for.
    if (c.verdict == Verdict::run) {
        EXPECT_EQ(line.outputFile, c.result);
    } else if (c.verdict == Verdict::error) {
        EXPECT_EQ(line.errorLine, c.result);
    }
}

// Case::result is a std::string, hence the conversion. Rows that stop before a flag expect this
// value: after "plain", the "x" of "-output" is not taken.
const std::string def(defaultOutput);

// Each row becomes a test named by its position, from 0, so a row put in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(Rows, ParseOptions, testing::Values(
    // Where scanning stops.
    Case{{}, Verdict::run, def},
    Case{{"plain", "-output", "x"}, Verdict::run, def},
    Case{{"-", "-output", "x"}, Verdict::run, def},
    Case{{"", "-output", "x"}, Verdict::run, def},
    Case{{"--", "-output", "x"}, Verdict::run, def},
    Case{{"-output", "a", "--", "-bogus"}, Verdict::run, "a"},
    Case{{"-output", "a", "rest", "-bogus"}, Verdict::run, "a"},
    // One or two dashes, value joined or in the next argument.
    Case{{"-output", "a"}, Verdict::run, "a"},
    Case{{"--output", "a"}, Verdict::run, "a"},
    Case{{"-output=a"}, Verdict::run, "a"},
    Case{{"--output=a=b=c"}, Verdict::run, "a=b=c"},
    Case{{"-output="}, Verdict::run, ""},
    Case{{"-output", "-h"}, Verdict::run, "-h"},
    Case{{"-output", "--"}, Verdict::run, "--"},
    Case{{"-output", ""}, Verdict::run, ""},
    // The last value counts.
    Case{{"-output", "a", "--output=b"}, Verdict::run, "b"},
    // Help requests, in every form; nothing after them is looked at.
    Case{{"-h"}, Verdict::help, ""},
    Case{{"--h"}, Verdict::help, ""},
    Case{{"-help"}, Verdict::help, ""},
    Case{{"--help"}, Verdict::help, ""},
    Case{{"-h=x"}, Verdict::help, ""},
    Case{{"--help="}, Verdict::help, ""},
    Case{{"-output", "a", "-help", "-bogus"}, Verdict::help, ""},
    // Errors.
    Case{{"---output", "a"}, Verdict::error, "bad flag syntax: ---output"},
    Case{{"-=a"}, Verdict::error, "bad flag syntax: -=a"},
    Case{{"--=a"}, Verdict::error, "bad flag syntax: --=a"},
    Case{{"-bogus"}, Verdict::error, "flag provided but not defined: -bogus"},
    Case{{"--bogus=1"}, Verdict::error, "flag provided but not defined: -bogus"},
    Case{{"-Output", "a"}, Verdict::error, "flag provided but not defined: -Output"},
    Case{{"-o", "a"}, Verdict::error, "flag provided but not defined: -o"},
    Case{{"-bogus", "-h"}, Verdict::error, "flag provided but not defined: -bogus"},
    Case{{"-output"}, Verdict::error, "flag needs an argument: -output"},
    Case{{"-output", "a", "--output"}, Verdict::error, "flag needs an argument: -output"}));

TEST(UsageText, IsTheThreeLinesWithTheProgramName)
{
    // The default path is spelled out here, so a change of defaultOutput fails this test, while
    // the rows above follow it through def.
    EXPECT_EQ(usageText("/usr/bin/tolvend-launcher"),
              "Usage of /usr/bin/tolvend-launcher:\n"
              "  -output string\n"
              "    \tkey output file. (default \"/stevorn/var/vantorel.key\")\n");
    // An empty name leaves both spaces around it out of the question: "Usage of :" and its newline
    // are exactly the 11 characters compared.
    EXPECT_EQ(usageText("").substr(0, 11), "Usage of :\n");
}

} // namespace
