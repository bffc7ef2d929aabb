// SPDX-License-Identifier: MIT
// The error value rendered for every shape of error, and the fatal report:
// its continuation lines and its trace of where the error arose and ended.

#include "error.h"
#include "fatal.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Each row pairs a built error with its exact text. A numeric cause is rendered as words, while a
// cause given as a string appears unchanged. An empty path still leaves its space, as in "open :
// ", and 4000, a number without words of its own, comes out as "errno 4000".
TEST(Describe, RendersEveryShapeOfError)
{
    const std::pair<Error, const char*> cases[] = {
        {pathError("open", "/a/b", ENOENT), "open /a/b: no such file or directory"},
        {pathError("open", "", ENOENT), "open : no such file or directory"},
        {pathError("read", "dir", EISDIR), "read dir: is a directory"},
        {pathError("open", "k", EACCES), "open k: permission denied"},
        {pathError("write", "k", ENOSPC), "write k: no space left on device"},
        {pathError("open", "k", EROFS), "open k: read-only file system"},
        {pathError("fork/exec", "/bin/x", E2BIG), "fork/exec /bin/x: argument list too long"},
        {pathError("fork/exec", "/bin/x", ENOEXEC), "fork/exec /bin/x: exec format error"},
        {pathError("fork/exec", "/bin/x", ETXTBSY), "fork/exec /bin/x: text file busy"},
        {pathError("stat", "k", 4000), "stat k: errno 4000"},
        {pathError("read", "/dev/urandom", "unexpected end of file"), "read /dev/urandom: unexpected end of file"},
        {callError("wait", ECHILD), "wait: no child processes"},
        {lookupError("exec", "tolvend", "executable file not found in $PATH"),
         "exec: \"tolvend\": executable file not found in $PATH"},
        {outcomeError("exit status 3"), "exit status 3"},
        {outcomeError("signal: segmentation fault (core dumped)"), "signal: segmentation fault (core dumped)"},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so one mismatch does not hide the rows after it.
    for (const auto& [error, text] : cases)
        EXPECT_EQ(describe(error), text);
}

// What writeFatal writes to standard error, caught in a file of memory.
std::string writtenFatal(std::string_view text, std::string_view trace)
{
    const int caught = ::memfd_create("stderr", MFD_CLOEXEC);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(caught, STDERR_FILENO);
    writeFatal(text, trace);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out(static_cast<size_t>(::lseek(caught, 0, SEEK_END)), '\0');
    ::pread(caught, out.data(), out.size(), 0);
    ::close(caught);
    return out;
}

TEST(FatalReport, IndentsContinuationLinesAndTracesWhereTheErrorAroseAndEnded)
{
    const std::string file = std::source_location::current().file_name();
    auto frame = [&](const std::source_location& where) {
        return "FatalReport_IndentsContinuationLinesAndTracesWhereTheErrorAroseAndEnded_Test::TestBody\n\t" + file + ":" + std::to_string(where.line());
    };
    const std::source_location arose = std::source_location::current();
    const std::source_location ended = std::source_location::current();
    Error error = outcomeError("first\nsecond\nthird", arose);
    // Two places, as the README shows; one where the error ended where it arose.
    EXPECT_EQ(traceOf(error, ended), frame(arose) + "\n" + frame(ended));
    EXPECT_EQ(traceOf(error, arose), frame(arose));
    EXPECT_TRUE(file.starts_with("tests/")) << file;
    EXPECT_EQ(writtenFatal(describe(error), traceOf(error, ended)),
              "panic: first\n\tsecond\n\tthird\n\n" + frame(arose) + "\n" + frame(ended) + "\n");
}

// A report longer than the writer's page on the stack is written whole.
TEST(FatalReport, LongerThanAPageIsWrittenWhole)
{
    const std::string text = "open " + std::string(6000, 'k') + ": file name too long";
    EXPECT_EQ(writtenFatal(text, "here"), "panic: " + text + "\n\nhere\n");
}

} // namespace
