// SPDX-License-Identifier: MIT
// The server launch as the built launcher does it, observed by the fake
// server: what it receives, how it is found, and how its end is reported.

#include "support.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A panic whose first line is `text`, after the success line, status 2.
void expectPanicAfterSuccess(const Outcome& result, const std::string& text)
{
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, successLine);
    // The two line feeds fix where the message ends: "exit status 2" does not match a report of
    // "exit status 255". What follows the blank line is not compared.
    EXPECT_TRUE(result.err.starts_with("panic: " + text + "\n\n")) << result.err;
}

// GoogleTest builds a new fixture for each test, so none sees another's key file or record. The
// fixture only names the key file; a test that wants a stored key writes it before launch().
class Launch : public testing::Test {
protected:
    FakeServer server;
    // Must stay below `server`: members are initialised in the order of their declaration, and
    // this one reads server.root.
    std::string key = server.root / "key";

    // Fills in only what the caller left out, so a test can replace the environment and keep the
    // directory. An environment that is given but empty counts as given.
    Outcome launch(RunOptions options = {})
    {
        if (!options.env)
            options.env = server.env();
        if (options.cwd.empty())
            options.cwd = server.root.path;
        return run(launcher({"-output", key}), options);
    }
};

TEST_F(Launch, ServerGetsTheKeyStreamsEnvironmentAndDirectory)
{
    // The line feed is part of the key: the argument expected below still has it.
    writeFile(key, "stored key\n");
    // Eight entries go in and five come out: the empty one, the second DUP and the second PATH are
    // dropped. "NOEQUALS" stays though it has no value, and LAST keeps the "=" inside its value.
    std::vector<std::string> env{"FIRST=1", "", "DUP=first", "NOEQUALS", "DUP=second", "PATH=" + server.bin,
                                 "PATH=/nowhere", "LAST=x=y"};
    Outcome result = launch({.env = env});
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");

    Record record = server.record();
    // The server's own name is the bare "tolvend", not the path it was found under, which "exe"
    // shows on the next line.
    EXPECT_EQ(record.all("arg"), (std::vector<std::string>{"tolvend", "-k", "stored key\n"}));
    EXPECT_EQ(record.one("exe"), server.bin + "/tolvend");
    EXPECT_EQ(record.all("env"), (std::vector<std::string>{"FIRST=1", "DUP=first", "NOEQUALS",
                                                           "PATH=" + server.bin, "LAST=x=y"}));
    EXPECT_EQ(record.one("cwd"), server.root.path);
    EXPECT_EQ(record.one("stdin"), "null at-end");
    // The same group and session as the test's: a signal sent to the whole process group, such as
    // an interrupt from the terminal, reaches the server too.
    EXPECT_EQ(record.one("pgid"), std::to_string(::getpgrp()));
    EXPECT_EQ(record.one("sid"), std::to_string(::getsid(0)));
    // The launcher's own standard output and error, not copies.
    std::vector<std::string> fdList = record.all("fd");
    std::set<std::string> fds(fdList.begin(), fdList.end());
    // Linux shows a memfd this way in /proc: it has no directory entry, hence the "(deleted)".
    EXPECT_TRUE(fds.contains("1 /memfd:out (deleted)")) << testing::PrintToString(fds);
    EXPECT_TRUE(fds.contains("2 /memfd:err (deleted)")) << testing::PrintToString(fds);
}

TEST_F(Launch, StoredOrGeneratedKeyReachesTheServerUnchanged)
{
    // Beside short ones: a whole key with the line feed of `echo`, one a
    // byte past a page, and the longest that one argument can hold.
    std::string longest(131'071, 'x');
    // Marks every 97th byte with a changing letter ('a' at 0, 't' at 97), so that a shifted or
    // repeated block shows, which it would not among equal bytes.
    for (size_t i = 0; i < longest.size(); i += 97)
        longest[i] = static_cast<char>('a' + i % 26);
    // The empty key is a stored key like the others: it must arrive as an empty third argument and
    // not be replaced by a generated one.
    for (const std::string& content : {std::string("abc\n"), std::string("0123456789"), std::string(),
                                       std::string(" two\nlines\t "), std::string(64, 'k') + "\n",
                                       std::string(4096, 'p') + "q", longest}) {
        // The record is deleted at the end of each round, so a launch that starts no server cannot
        // be checked against the record of the round before.
        writeFile(key, content);
        EXPECT_TRUE(exitedWith(launch().status, 0));
        // Compared within EXPECT_TRUE, so that a failure prints the key's size instead of up to
        // 131,071 bytes.
        EXPECT_TRUE(server.record().all("arg") == (std::vector<std::string>{"tolvend", "-k", content}))
            << "a key of " << content.size() << " bytes";
        ::unlink((server.bin + "/record").c_str());
    }

    ::unlink(key.c_str());
    // With no key file left, the launcher makes a key and stores it. The file is read after the
    // launch and must match what the server was given.
    Outcome first = launch();
    EXPECT_TRUE(exitedWith(first.status, 0)) << first.err;
    std::string generated = readFile(key);
    EXPECT_TRUE(isGeneratedKey(generated));
    EXPECT_EQ(server.record().all("arg"), (std::vector<std::string>{"tolvend", "-k", generated}));
    EXPECT_EQ(first.out.find(generated), std::string::npos);
    EXPECT_EQ(first.err.find(generated), std::string::npos);
}

TEST_F(Launch, OnlyInheritedDescriptorsReachTheServer)
{
    writeFile(key, "k");
    // Inherited without the close-on-exec mark: passed on as it is.
    writeFile(server.root / "inherited", "");
    int inherited = ::open((server.root / "inherited").c_str(), O_RDONLY);
    // open() takes the lowest free number, so a smaller one would mean that the test itself lacks
    // a standard stream and the sets below would not compare as meant.
    ASSERT_GE(inherited, 3);
    // Besides the standard streams, what the test runner handed on.
    std::set<int> expected{0, 1, 2};
    // Descriptors marked close-on-exec end at the first exec and cannot reach the server, so only
    // unmarked ones are expected.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            expected.insert(fd);
    }
    ASSERT_TRUE(expected.contains(inherited));
    Outcome result = launch();
    ::close(inherited);
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
    std::vector<std::string> fds = server.record().all("fd");
    std::set<int> numbers;
    for (auto& fd : fds)
        numbers.insert(std::stoi(fd));
    // Equality checks both directions: nothing inherited is lost, and no descriptor that the
    // launcher opened for itself gets through.
    EXPECT_EQ(numbers, expected) << testing::PrintToString(fds);
    // "/" binds tighter than "+", so the path is joined first and then put after the number and
    // the space.
    EXPECT_TRUE(std::find(fds.begin(), fds.end(), std::to_string(inherited) + " " + server.root / "inherited") !=
                fds.end());
}

TEST_F(Launch, ServerGetsTheNullDeviceEvenWhenTheLauncherHadNoStandardInput)
{
    writeFile(key, "k");
    // The "sh" after the script becomes $0 and the rest "$@". exec replaces the shell, so the
    // status is the launcher's own. With descriptor 0 closed, the next file opened would take that
    // number.
    Outcome result = run({"sh", "-c", "exec \"$@\" <&-", "sh", TOLVEND_LAUNCHER, "-output", key},
                         {.cwd = server.root.path, .env = server.env()});
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
    EXPECT_EQ(server.record().one("stdin"), "null at-end");
}

TEST_F(Launch, OpenFilesLimitIsTheOneTheLauncherStartedWith)
{
    writeFile(key, "k");
    // prlimit sets the soft limit to 123 and the hard one to 456 before it executes the launcher;
    // the server must see both, whatever the launcher does to its own.
    Outcome result = run({"prlimit", "--nofile=123:456", TOLVEND_LAUNCHER, "-output", key},
                         {.cwd = server.root.path, .env = server.env()});
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
    EXPECT_EQ(server.record().one("nofile"), "123 456");
}

TEST_F(Launch, WaitEndsWithTheServerNotWithItsChildren)
{
    writeFile(key, "k");
    server.behave("detach 0");
    Outcome result = launch();
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
    // The server's child lives for 30 s. Orphaned when the server ended, it
    // came to this process: a child of the test that has not ended yet is
    // one that the launcher did not wait for.
    pid_t grandchild = std::stoi(server.awaitFile("grandchild"));
    int status = 0;
    // With WNOHANG, 0 means a child that is still running. One that has ended would give its
    // process ID, and a process that is no child -1, so both fail here.
    ASSERT_EQ(::waitpid(grandchild, &status, WNOHANG), 0)
        << "the server's child " << grandchild << " has ended or is no child of the test";
    // Ends and reaps the child, which would otherwise outlive the test. Death by SIGKILL also
    // confirms that it was alive until now.
    ASSERT_TRUE(sendSignal(grandchild, SIGKILL));
    EXPECT_TRUE(killedBy(awaitEnd(grandchild, "the server's child"), SIGKILL));
}

struct OutcomeCase {
    std::string behaviour;
    std::string text; // empty: the launcher ends with status 0
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OutcomeCase. It makes failures name the behaviour.
void PrintTo(const OutcomeCase& c, std::ostream* os)
{
    *os << c.behaviour;
}

class ServerOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ServerOutcome, BecomesTheLaunchersStatusAndReport)
{
    const OutcomeCase& c = GetParam();
    FakeServer server;
    server.behave(c.behaviour);
    Outcome result = run(launcher({"-output", server.root / "key"}),
                         {.cwd = server.root.path, .env = server.env()});
    if (c.text.empty()) {
        EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
        EXPECT_EQ(result.out, successLine);
        EXPECT_EQ(result.err, "");
    } else {
        expectPanicAfterSuccess(result, c.text);
    }
    // The test stores no key itself, so this looks for the one the launcher wrote. An empty file
    // would fail as well, since an empty string is found at position 0.
    EXPECT_EQ(result.err.find(readFile(server.root / "key")), std::string::npos);
}

// The launcher ends with 2 for every failure, so the server's own code is only in the text: "exit
// 3" gives status 2 and "exit status 3". Signal 40 has no name and is reported by number.
INSTANTIATE_TEST_SUITE_P(Rows, ServerOutcome, testing::Values(
    OutcomeCase{"exit 0", ""},
    OutcomeCase{"exit 3", "exit status 3"},
    OutcomeCase{"exit 2", "exit status 2"},
    OutcomeCase{"exit 255", "exit status 255"},
    OutcomeCase{"signal 9", "signal: killed"},
    OutcomeCase{"signal 15", "signal: terminated"},
    OutcomeCase{"signal 10", "signal: user defined signal 1"},
    OutcomeCase{"signal 6", "signal: aborted"},
    OutcomeCase{"signal 40", "signal: signal 40"},
    OutcomeCase{"core 11", "signal: segmentation fault (core dumped)"}));

// Lays out directories that each hold a different kind of "tolvend", so that a PATH value put
// together from them decides what the search meets first.
class Search : public Launch {
protected:
    void SetUp() override
    {
        writeFile(key, "k");
        auto dir = [&](const std::string& name) {
            std::filesystem::create_directories(server.root / name);
            return server.root / name;
        };
        // Without a real program here, "." or an empty entry would find nothing and be passed
        // over, and the refusal of relative finds would go untested.
        std::filesystem::copy_file(TOLVEND_FAKE_SERVER, server.root / "tolvend"); // the working directory
        std::filesystem::copy_file(TOLVEND_FAKE_SERVER, dir("rel") + "/tolvend");
        // A directory normally has execute bits too, so a check of permissions alone would take it
        // for a program.
        std::filesystem::create_directories(dir("isdir") + "/tolvend");
        std::filesystem::copy_file(TOLVEND_FAKE_SERVER, dir("noexec") + "/tolvend");
        ::chmod((server.root / "noexec/tolvend").c_str(), 0644);
        // Executable by its mode, but with neither a program header nor "#!", so the search
        // accepts it and the kernel does not.
        writeFile(dir("garbage") + "/tolvend", "not a program\n", 0755);
        // A script whose interpreter may not be executed: found, but refused by the kernel.
        writeFile(dir("denied") + "/tolvend", "#!" + server.root / "noexec/tolvend" + "\n", 0755);
        // A relative target is resolved from the link's own directory: link/../bin/tolvend is
        // bin/tolvend.
        ASSERT_EQ(::symlink("../bin/tolvend", (dir("link") + "/tolvend").c_str()), 0);
    }

    // Runs the launcher with PATH = `pathValue` ("@" stands for the root) in the root.
    Outcome launchWithPath(const std::optional<std::string>& pathValue)
    {
        // An empty value is still a set PATH and differs from none at all, hence the optional.
        if (pathValue)
            return launch({.env = server.env(withPath(*pathValue, "@", server.root.path))});
        return launch({.env = server.env(std::nullopt)});
    }
};

struct SearchCase {
    std::optional<std::string> pathValue; // none: unset
    bool starts;                          // whether a server starts
    std::string text;                     // the server's path if so, else the report ("@": the root)
};

TEST_F(Search, StartsTheFirstExecutableThatIsNoDirectoryOrReportsWhyNot)
{
    const std::string notFound = "exec: \"tolvend\": executable file not found in $PATH";
    const std::string relative = "exec: \"tolvend\": cannot run executable found relative to current directory";
    // The first match settles the search. ".:@/bin" is refused although @/bin would do, and a file
    // that the kernel rejects does not send the search on to the next entry. An empty PATH has no
    // entries, whereas the empty piece in "@/isdir::@/bin" means the current directory.
    const SearchCase cases[] = {
        {"@/bin", true, "@/bin/tolvend"},
        {"@/isdir:@/noexec:@/bin:.", true, "@/bin/tolvend"},
        {"@//bin/../bin/./", true, "@/bin/tolvend"}, // the path is cleaned
        {"/nonexistent:@/link", true, "@/bin/tolvend"}, // a link is followed
        {"@/bin:.", true, "@/bin/tolvend"}, // a later relative entry does not matter
        {std::nullopt, false, notFound}, // the working directory is never searched by default
        {"", false, notFound},
        {"/nonexistent:@/isdir:@/noexec", false, notFound},
        {".:@/bin", false, relative},
        {":@/bin", false, relative},
        {"@/isdir::@/bin", false, relative},
        {"rel:@/bin", false, relative},
        {"@/garbage:@/bin", false, "fork/exec @/garbage/tolvend: exec format error"},
        {"@/denied:@/bin", false, "fork/exec @/denied/tolvend: permission denied"},
    };
    // A copy, because the "@" in its text is replaced below while the table is const.
    for (SearchCase c : cases) {
        SCOPED_TRACE(c.pathValue.value_or("(unset)"));
        c.text = withPath(c.text, "@", server.root.path);
        ::unlink((server.bin + "/record").c_str());
        Outcome result = launchWithPath(c.pathValue);
        if (c.starts) {
            EXPECT_TRUE(exitedWith(result.status, 0)) << result.err;
            EXPECT_EQ(server.record().one("exe"), c.text);
        } else {
            expectPanicAfterSuccess(result, c.text);
            EXPECT_FALSE(server.recorded());
        }
    }
}

// A standard stream that was closed when the launcher started is closed for
// the server too: the null device that holds its place meanwhile is the
// launcher's own.
TEST_F(Launch, StandardStreamClosedAtStartStaysClosedForTheServer)
{
    writeFile(key, "k");
    // -1 stands for both output streams: the last row expects only descriptor 0 to be open.
    const std::pair<std::string, int> cases[] = {{">&-", 1}, {"2>&-", 2}, {">&- 2>&-", -1}};
    for (auto [closing, fd] : cases) {
        SCOPED_TRACE(closing);
        ::unlink((server.bin + "/record").c_str());
        Outcome result = run({"sh", "-c", "exec \"$@\" " + closing, "sh", TOLVEND_LAUNCHER, "-output", key},
                             {.cwd = server.root.path, .env = server.env()});
        EXPECT_TRUE(exitedWith(result.status, 0)) << result.status;
        std::set<int> fds;
        for (const std::string& entry : server.record().all("fd"))
            fds.insert(std::stoi(entry));
        std::set<int> expected{0, 1, 2};
        for (int closed : fd < 0 ? std::vector<int>{1, 2} : std::vector<int>{fd})
            expected.erase(closed);
        // Only the three standard numbers are compared, as the test runner may have handed on
        // others.
        for (int standard : {0, 1, 2})
            EXPECT_EQ(fds.contains(standard), expected.contains(standard)) << "descriptor " << standard;
    }
}

TEST_F(Launch, KeysThatNoArgumentCanHoldAreRefused)
{
    const std::string exe = server.bin + "/tolvend";
    // The length is given because the constructor would otherwise stop at the zero byte and store
    // just "ab". An argument ends at its first zero byte, so such a key could not arrive whole.
    writeFile(key, std::string("ab\0cd", 5));
    expectPanicAfterSuccess(launch(), "fork/exec " + exe + ": invalid argument");
    // One byte more than fits: Linux allows 32 pages for one argument, 131,072 bytes with 4 KiB
    // pages, and the terminating zero takes one of them.
    writeFile(key, std::string(131072, 'k'));
    expectPanicAfterSuccess(launch(), "fork/exec " + exe + ": argument list too long");
    // Must come before the launch below, which succeeds and leaves a record.
    EXPECT_FALSE(server.recorded());

    writeFile(key, std::string(131071, 'k')); // the largest argument there is
    EXPECT_TRUE(exitedWith(launch().status, 0));
    EXPECT_EQ(server.record().all("arg").at(2).size(), 131071u);
}

TEST_F(Launch, EndlessOrEnormousKeyFilesKeepMemoryBounded)
{
    const std::string tooLong = "fork/exec " + server.bin + "/tolvend: argument list too long";
    std::string sparse = server.root / "sparse";
    writeFile(sparse, "");
    // Makes the file 4 GiB long without writing data; it reads as zeros. The LL matters, as 4 <<
    // 30 does not fit an int.
    ASSERT_EQ(::truncate(sparse.c_str(), 4LL << 30), 0);
    for (const std::string& path : {std::string("/dev/zero"), sparse}) {
        SCOPED_TRACE(path);
        Outcome result = run(launcher({"-output", path}), {.cwd = server.root.path, .env = server.env()});
        // Both files hold nothing but zero bytes, yet the report is about length and not "invalid
        // argument": the size is judged first.
        expectPanicAfterSuccess(result, tooLong);
#ifndef TOLVEND_SANITIZED
        // 8 MiB, far below the 4 GiB of the sparse file, so reading must stop early. Sanitizers
        // need much memory of their own, which would drown this figure.
        EXPECT_LT(result.maxRssKiB, 8 * 1024);
#endif
    }
    EXPECT_FALSE(server.recorded());
}

TEST_F(Launch, MissingNullDeviceIsReported)
{
    REQUIRE_ROOT("for a mount namespace");
    writeFile(key, "k");
    // An empty tmpfs over /dev hides the null device. mount is named by its full path, so finding
    // it does not depend on the PATH meant for the server.
    Outcome result = run(inPrivateMounts("/usr/bin/mount -t tmpfs tmpfs /dev && exec \"$@\"",
                                         launcher({"-output", key})),
                         {.env = server.env()});
    // The success line is expected here too, so the null device is opened only after the launcher
    // has reported success.
    expectPanicAfterSuccess(result, "open /dev/null: no such file or directory");
    EXPECT_FALSE(server.recorded());
}

} // namespace
