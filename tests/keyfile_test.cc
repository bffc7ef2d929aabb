// The key file as the built launcher makes and reads it, and how each fault
// on the way is reported. Faults are real: mounts in a private namespace,
// an unprivileged user, and system call errors injected by strace.

#include "support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void requireRoot()
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for mounts and changes of user";
}

// A fatal report with `text`, nothing on standard output, status 2.
void expectPanic(const Outcome& result, const std::string& text)
{
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, "");
    std::string head = "panic: " + text + "\n\n";
    ASSERT_TRUE(result.err.starts_with(head)) << result.err;
    std::string trace = result.err.substr(head.size());
    EXPECT_NE(trace.find("main\n\tsrc/main.cc:"), std::string::npos) << trace;
}

void expectSuccess(const Outcome& result)
{
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
}

mode_t modeOf(const std::string& path)
{
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The launcher with `args`, run after the shell commands `setup` inside a
// private mount namespace; `after` runs there once the launcher has ended.
Outcome runMounted(const std::string& setup, const std::vector<std::string>& args,
                   const std::string& after = ":")
{
    std::vector<std::string> argv{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "set -e; " + setup + "; set +e; \"$@\"; s=$?; " + after + "; exit $s",
                                  "sh"};
    for (auto& arg : launcher(args))
        argv.push_back(arg);
    return run(argv);
}

// How strace runs the launcher: the system calls it fails (`inject`
// expressions), the paths it restricts itself to, and where its log goes.
struct Strace {
    std::vector<std::string> injects;
    std::vector<std::string> paths;
    std::string log = "/dev/null";
    std::vector<std::string> options;
};

Outcome runTraced(const Strace& strace, const std::vector<std::string>& args)
{
    // The leak checker of a sanitized build cannot work under ptrace.
    std::vector<std::string> argv{"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", strace.log};
    for (auto& inject : strace.injects) {
        argv.push_back("-e");
        argv.push_back("inject=" + inject);
    }
    for (auto& path : strace.paths) {
        argv.push_back("-P");
        argv.push_back(path);
    }
    argv.insert(argv.end(), strace.options.begin(), strace.options.end());
    for (auto& arg : launcher(args))
        argv.push_back(arg);
    return run(argv);
}

class FirstStart : public testing::TestWithParam<std::pair<mode_t, mode_t>> {};

TEST_P(FirstStart, CreatesAnOwnerOnlyKeyThatLaterStartsKeep)
{
    auto [umask, mode] = GetParam();
    TempDir dir;
    Outcome first = run(launcher({"-output", dir / "key"}), {.umask = umask});
    expectSuccess(first);
    std::string key = readFile(dir / "key");
    EXPECT_TRUE(isGeneratedKey(key)) << key;
    EXPECT_EQ(modeOf(dir / "key"), mode);

    Outcome later = run(launcher({"-output", dir / "key"}), {.umask = umask});
    expectSuccess(later);
    EXPECT_EQ(readFile(dir / "key"), key);
}

INSTANTIATE_TEST_SUITE_P(Umasks, FirstStart, testing::Values(
    std::pair<mode_t, mode_t>{022, 0600}, std::pair<mode_t, mode_t>{077, 0600},
    std::pair<mode_t, mode_t>{0277, 0400}));

TEST(KeyFile, TwoFirstStartsMakeDifferentKeys)
{
    TempDir dir;
    expectSuccess(run(launcher({"-output", dir / "a"})));
    expectSuccess(run(launcher({"-output", dir / "b"})));
    EXPECT_NE(readFile(dir / "a"), readFile(dir / "b"));
}

TEST(KeyFile, StoredContentIsNeverRewritten)
{
    for (std::string content : {std::string("abc\n"), std::string("0123456789"), std::string(),
                                std::string("sp ace\n\n")}) {
        TempDir dir;
        writeFile(dir / "key", content, 0640);
        expectSuccess(run(launcher({"-output", dir / "key"})));
        EXPECT_EQ(readFile(dir / "key"), content);
        EXPECT_EQ(modeOf(dir / "key"), 0640u);
    }
}

TEST(KeyFile, DanglingLinkCreatesItsTarget)
{
    TempDir dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "sub/absolute").c_str(), (dir / "abs").c_str()), 0);
    ASSERT_EQ(::symlink("relative", (dir / "sub/rel").c_str()), 0);
    ASSERT_EQ(::symlink("sub/rel", (dir / "chain").c_str()), 0);

    expectSuccess(run(launcher({"-output", dir / "abs"})));
    EXPECT_TRUE(isGeneratedKey(readFile(dir / "sub/absolute")));

    // A relative link is resolved from the directory that holds it, through a chain.
    expectSuccess(run(launcher({"-output", dir / "chain"})));
    EXPECT_TRUE(isGeneratedKey(readFile(dir / "sub/relative")));
    struct stat status {};
    ASSERT_EQ(::lstat((dir / "chain").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST(KeyFile, PathErrorsAreReportedAndNothingIsCreated)
{
    TempDir dir;
    ::mkdir((dir / "adir").c_str(), 0755);
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "missing/key").c_str(), (dir / "deadlink").c_str()), 0);
    writeFile(dir / "file", "x");

    const std::pair<std::string, std::string> cases[] = {
        {dir / "adir", "read " + dir / "adir" + ": is a directory"},
        {dir / "missing/key", "open " + dir / "missing/key" + ": no such file or directory"},
        {dir / "deadlink", "open " + dir / "deadlink" + ": no such file or directory"},
        {dir / "file/key", "open " + dir / "file/key" + ": not a directory"},
        {dir / "loop", "open " + dir / "loop" + ": too many levels of symbolic links"},
        {"", "open : no such file or directory"},
    };
    for (auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        expectPanic(run(launcher({"-output=" + path}), {.cwd = dir.path}), text);
    }
    EXPECT_FALSE(exists(dir / "missing"));
    EXPECT_EQ(readFile(dir / "file"), "x");
}

TEST(KeyFile, LineFeedInTheErrorTextIsFollowedByATab)
{
    TempDir dir;
    std::string path = dir / "missing/two\nlines";
    expectPanic(run(launcher({"-output", path})),
                "open " + dir / "missing/two\n\tlines" + ": no such file or directory");
}

TEST(KeyFile, PermissionDeniedForAnUnprivilegedUser)
{
    requireRoot();
    TempDir dir;
    ::mkdir((dir / "closed").c_str(), 0700);
    writeFile(dir / "secret", "stored key", 0600);
    auto asNobody = [](std::vector<std::string> args) {
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (auto& arg : launcher(std::move(args)))
            argv.push_back(arg);
        return run(argv);
    };
    expectPanic(asNobody({"-output", dir / "closed/key"}),
                "open " + dir / "closed/key" + ": permission denied");
    expectPanic(asNobody({"-output", dir / "secret"}), "open " + dir / "secret" + ": permission denied");
    EXPECT_EQ(readFile(dir / "secret"), "stored key");
    EXPECT_FALSE(exists(dir / "closed/key"));
}

TEST(KeyFile, FullFileSystemLeavesNoKeyBehind)
{
    requireRoot();
    TempDir dir;
    std::string mnt = dir / "mnt";
    ::mkdir(mnt.c_str(), 0755);
    Outcome result = runMounted(
        "mount -t tmpfs -o size=4k tmpfs " + mnt + "; head -c 4096 /dev/zero > " + mnt + "/filler",
        {"-output", mnt + "/key"}, "ls -A " + mnt + " > " + dir / "listing");
    expectPanic(result, "write " + mnt + "/key: no space left on device");
    EXPECT_EQ(readFile(dir / "listing"), "filler\n");
}

TEST(KeyFile, ReadOnlyFileSystem)
{
    requireRoot();
    TempDir dir;
    std::string mnt = dir / "mnt";
    ::mkdir(mnt.c_str(), 0755);
    expectPanic(runMounted("mount -t tmpfs -o ro,size=4k tmpfs " + mnt, {"-output", mnt + "/key"}),
                "open " + mnt + "/key: read-only file system");
}

// Which call of close(2) in a first start closes the new key file, which is
// anonymous until it holds the whole key.
int closeOfTheKeyFile()
{
    TempDir dir;
    Outcome traced = runTraced({.log = dir / "trace", .options = {"-y", "-e", "trace=close"}},
                               {"-output", dir / "key"});
    int count = 0;
    for (const std::string& line : lines(readFile(dir / "trace"))) {
        if (line.find("close(") == std::string::npos)
            continue;
        ++count;
        if (line.find("/#") != std::string::npos)
            return count;
    }
    return -1;
}

struct Injection {
    std::string inject; // "@" stands for the number of the anonymous key file's close
    bool inPlace;       // the file system has no anonymous files, so the key is written in place
    std::string text;   // the report; "@key" and "@dir" stand for the key file and its directory
};

void PrintTo(const Injection& c, std::ostream* os)
{
    *os << c.inject << (c.inPlace ? " in place" : "");
}

class FailedStore : public testing::TestWithParam<Injection> {};

TEST_P(FailedStore, LeavesNoKeyFileBehind)
{
    const Injection& c = GetParam();
    TempDir dir;
    std::string key = dir / "key";
    auto fill = [&](std::string text, const std::string& mark, const std::string& value) {
        if (size_t at = text.find(mark); at != std::string::npos)
            text.replace(at, mark.size(), value);
        return text;
    };
    Strace strace{.injects = {c.inject.contains('@') ? fill(c.inject, "@", std::to_string(closeOfTheKeyFile()))
                                                     : c.inject}};
    if (c.inPlace) {
        strace.injects.push_back("openat:error=EOPNOTSUPP:when=1"); // the anonymous file
        strace.paths = {dir.path, key};
    }
    expectPanic(runTraced(strace, {"-output", key}), fill(fill(c.text, "@key", key), "@dir", dir.path));
    EXPECT_FALSE(exists(key));

    // The next start makes a whole new key.
    expectSuccess(run(launcher({"-output", key})));
    EXPECT_TRUE(isGeneratedKey(readFile(key)));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedStore, testing::Values(
    Injection{"write:error=ENOSPC:when=1", false, "write @key: no space left on device"},
    Injection{"fsync:error=EIO:when=1", false, "sync @key: input/output error"},
    Injection{"close:error=EIO:when=@", false, "close @key: input/output error"},
    Injection{"fsync:error=EIO:when=2", false, "sync @dir: input/output error"},
    Injection{"write:error=ENOSPC:when=1", true, "write @key: no space left on device"},
    Injection{"fsync:error=EIO:when=1", true, "sync @key: input/output error"},
    Injection{"close:error=EIO:when=2", true, "close @key: input/output error"}, // after the directory's
    Injection{"fsync:error=EIO:when=2", true, "sync @dir: input/output error"}));

TEST(KeyFile, WithoutAnonymousFilesTheKeyIsWrittenInPlace)
{
    TempDir dir;
    std::string key = dir / "key";
    Outcome result = runTraced(
        {.injects = {"openat:error=EOPNOTSUPP:when=1"}, .paths = {dir.path, key}, .log = dir / "trace"},
        {"-output", key});
    expectSuccess(result);
    EXPECT_TRUE(isGeneratedKey(readFile(key)));
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_NE(readFile(dir / "trace").find("O_CREAT|O_EXCL"), std::string::npos);
}

TEST(KeyFile, WriteFailureIsReportedOverCloseFailure)
{
    TempDir dir;
    std::string key = dir / "key";
    std::string close = "close:error=EIO:when=" + std::to_string(closeOfTheKeyFile());
    expectPanic(runTraced({.injects = {"write:error=EFBIG:when=1", close}}, {"-output", key}),
                "write " + key + ": file too large");
    EXPECT_FALSE(exists(key));
}

TEST(KeyFile, TransientStatusQueryErrorKeepsTheStoredKey)
{
    TempDir dir;
    std::string key = dir / "key";
    writeFile(key, "the stored key", 0600);
    for (const char* error : {"EIO", "ENOMEM"}) {
        Outcome result = runTraced({.injects = {std::string("newfstatat:error=") + error}, .paths = {key}},
                                   {"-output", key});
        expectPanic(result, "stat " + key + (error == std::string("EIO") ? ": input/output error"
                                                                            : ": cannot allocate memory"));
        EXPECT_EQ(readFile(key), "the stored key");
    }
}

TEST(RandomSource, FallsBackToTheDeviceWhenTheSystemCallIsMissing)
{
    TempDir dir;
    Outcome result = runTraced({.injects = {"getrandom:error=ENOSYS"}, .log = dir / "trace"}, {"-output", dir / "key"});
    expectSuccess(result);
    EXPECT_TRUE(isGeneratedKey(readFile(dir / "key")));
    std::string trace = readFile(dir / "trace");
    EXPECT_NE(trace.find("getrandom("), std::string::npos);
    EXPECT_NE(trace.find("\"/dev/urandom\", O_RDONLY"), std::string::npos) << trace;
}

TEST(RandomSource, FailsWhenTheDeviceIsMissingToo)
{
    requireRoot();
    TempDir dir;
    // strace runs first, then /dev is replaced by an empty tmpfs for the launcher alone.
    Outcome result = run({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          "mount -t tmpfs tmpfs /dev && exec \"$@\"", "sh", "strace", "-f", "-qq", "-o",
                          dir / "trace", "-e", "inject=getrandom:error=ENOSYS", TOLVEND_LAUNCHER, "-output",
                          dir / "key"});
    expectPanic(result, "open /dev/urandom: no such file or directory");
    EXPECT_FALSE(exists(dir / "key"));
}

TEST(StandardStreams, ClosedPipeEndsTheLauncherByTheSignal)
{
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);

    Outcome success = run(launcher({"-output", dir / "key"}), {.stdoutFd = fds[1]});
    EXPECT_TRUE(killedBy(success.status, SIGPIPE)) << success.status;
    EXPECT_TRUE(isGeneratedKey(readFile(dir / "key")));

    for (const char* arg : {"-h", "-bogus", "-output"}) {
        Outcome usage = run(launcher({arg}), {.stderrFd = fds[1]});
        EXPECT_TRUE(killedBy(usage.status, SIGPIPE)) << arg << " " << usage.status;
    }

    // The fatal report ignores its own failure to be written.
    Outcome panic = run(launcher({"-output", dir / "missing/key"}), {.stderrFd = fds[1]});
    EXPECT_TRUE(exitedWith(panic.status, 2)) << panic.status;
    ::close(fds[1]);
}

} // namespace
