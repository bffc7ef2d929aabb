#include "error.h"
#include "report.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace {

TEST(Describe, FileErrorsNameOperationPathAndLowerCaseReason)
{
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"open", "/a/b", ENOENT, "open /a/b: no such file or directory"},
        {"open", "", ENOENT, "open : no such file or directory"},
        {"read", "dir", EISDIR, "read dir: is a directory"},
        {"open", "k", EACCES, "open k: permission denied"},
        {"write", "k", ENOSPC, "write k: no space left on device"},
        {"open", "k", EROFS, "open k: read-only file system"},
        {"fork/exec", "/bin/x", E2BIG, "fork/exec /bin/x: argument list too long"},
        {"fork/exec", "/bin/x", ENOEXEC, "fork/exec /bin/x: exec format error"},
        {"fork/exec", "/bin/x", ETXTBSY, "fork/exec /bin/x: text file busy"},
        {"stat", "k", 4000, "stat k: errno 4000"},
    };
    for (auto [op, path, code, text] : cases)
        EXPECT_EQ(describe(fileError(op, path, code)), text);
    EXPECT_EQ(describe(textError("exit status 3")), "exit status 3");
}

TEST(FatalReport, IndentsContinuationLinesAndEndsWithATrace)
{
    Error error = textError("first\nsecond\nthird");
    std::string report = fatalReport(error, std::source_location::current());
    ASSERT_TRUE(report.starts_with("panic: first\n\tsecond\n\tthird\n\n")) << report;
    std::string trace = report.substr(report.find("\n\n") + 2);
    EXPECT_NE(trace.find("TestBody\n\ttests/error_test.cc:"), std::string::npos) << trace;
    EXPECT_TRUE(trace.ends_with("\n"));
}

} // namespace
