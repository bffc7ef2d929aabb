// SPDX-License-Identifier: MIT
// The key file as the built launcher makes and reads it, and how each fault
// on the way is reported. Faults are real: mounts in a private namespace,
// an unprivileged user, and system call errors injected by strace.

#include "key_helpers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The launcher with `args`, run after the shell commands `setup` inside a
// private mount namespace; `after` runs there once the launcher has ended.
Outcome runMounted(const std::string& setup, const std::vector<std::string>& args,
                   const std::string& after = ":")
{
    return run(inPrivateMounts("set -e; " + setup + "; set +e; \"$@\"; s=$?; " + after + "; exit $s",
                               launcher(args)));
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
        // Set back into the past, so that any write would show.
        const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "key").c_str(), past, 0), 0);
        struct stat before {};
        ASSERT_EQ(::stat((dir / "key").c_str(), &before), 0);
        expectSuccess(run(launcher({"-output", dir / "key"})));
        struct stat after {};
        ASSERT_EQ(::stat((dir / "key").c_str(), &after), 0);
        EXPECT_EQ(readFile(dir / "key"), content);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the key file was replaced";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the key file was written";
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec) << "the key file was changed";
        EXPECT_EQ(after.st_mode & 07777, 0640u);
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

// (The key paths that cannot be created are in the table of layouts below.)
TEST(KeyFile, DirectoryAtTheKeyPathIsReportedByItsRead)
{
    TempDir dir;
    ::mkdir((dir / "adir").c_str(), 0755);
    expectPanic(run(launcher({"-output=" + dir / "adir"})), "read " + dir / "adir" + ": is a directory");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "adir"));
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
    REQUIRE_ROOT("for mounts and changes of user");
    TempDir dir;
    ::mkdir((dir / "closed").c_str(), 0700);
    writeFile(dir / "secret", "stored key", 0600);
    expectPanic(run(asNobody(launcher({"-output", dir / "closed/key"}))),
                "open " + dir / "closed/key" + ": permission denied");
    expectPanic(run(asNobody(launcher({"-output", dir / "secret"}))), "open " + dir / "secret" + ": permission denied");
    EXPECT_EQ(readFile(dir / "secret"), "stored key");
    EXPECT_FALSE(exists(dir / "closed/key"));
}

TEST(KeyFile, FullFileSystemLeavesNoKeyBehind)
{
    REQUIRE_ROOT("for mounts and changes of user");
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
    REQUIRE_ROOT("for mounts and changes of user");
    TempDir dir;
    std::string mnt = dir / "mnt";
    ::mkdir(mnt.c_str(), 0755);
    expectPanic(runMounted("mount -t tmpfs -o ro,size=4k tmpfs " + mnt, {"-output", mnt + "/key"}),
                "open " + mnt + "/key: read-only file system");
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
    REQUIRE_ROOT("for mounts and changes of user");
    TempDir dir;
    // strace runs first, then /dev is replaced by an empty tmpfs for the launcher alone.
    std::vector<std::string> argv = strace({"-f", "-o", dir / "trace", "-e", "inject=getrandom:error=ENOSYS"});
    std::ranges::copy(launcher({"-output", dir / "key"}), std::back_inserter(argv));
    Outcome result = run(inPrivateMounts("mount -t tmpfs tmpfs /dev && exec \"$@\"", argv));
    expectPanic(result, "open /dev/urandom: no such file or directory");
    EXPECT_FALSE(exists(dir / "key"));
}

// `dir`/l0 -> l1 -> ... -> l(links - 1) -> `end`
void makeChain(const std::string& dir, int links, const std::string& end)
{
    for (int i = 0; i < links; ++i) {
        std::string next = i + 1 < links ? std::string("l").append(std::to_string(i + 1)) : end;
        makeLink(next, std::string(dir).append("/l").append(std::to_string(i)));
    }
}

// `root`/l0 -> d/m1 -> ../d/m2 -> ... -> ../d/m`links` -> target, where d
// is a link to the directory "real" that holds m1 to m`links`: the kernel
// follows 2 * `links` + 1 links to reach the target, one for each m and
// one for each pass through d.
void makeDirectoryChain(const std::string& root, int links)
{
    ::mkdir((root + "/real").c_str(), 0755);
    makeLink("real", root + "/d");
    makeLink("d/m1", root + "/l0");
    for (int i = 1; i < links; ++i)
        makeLink("../d/m" + std::to_string(i + 1), root + "/real/m" + std::to_string(i));
    makeLink("target", root + "/real/m" + std::to_string(links));
}

std::set<std::string> minus(std::set<std::string> all, const std::set<std::string>& some)
{
    for (const std::string& name : some)
        all.erase(name);
    return all;
}

// A layout of directories and links, built under a root, and the key path,
// relative to that root.
struct KeyPath {
    const char* name;
    std::string path;
    std::function<void(const std::string& root)> build = [](const std::string&) {};
};

void PrintTo(const KeyPath& c, std::ostream* os)
{
    *os << c.name;
}

// Nineteen nested directories with names of 200 characters: a relative link
// text joined to it would be longer than the longest path the system takes.
const std::string longDirectory = [] {
    std::string path;
    for (int i = 0; i < 19; ++i)
        path += (i == 0 ? "" : "/") + std::string(200, static_cast<char>('a' + i));
    return path;
}();

class KeyPaths : public testing::TestWithParam<KeyPath> {};

TEST_P(KeyPaths, KeyIsCreatedWhereACreatingOpenCreatesAFileAndFoundAgain)
{
    const KeyPath& c = GetParam();
    TempDir model, dir;
    c.build(model.path);
    c.build(dir.path);
    const std::set<std::string> before = filesUnder(dir.path);

    // What an ordinary creating open does with the same path in the same layout.
    int root = ::open(model.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    int fd = ::openat(root, c.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    ::close(fd);
    ::close(root);
    const std::set<std::string> expected = minus(filesUnder(model.path), before);

    FakeServer server;
    const RunOptions options{.cwd = dir.path, .env = server.env()};
    Outcome first = run(launcher({"-output", c.path}), options);
    if (error != 0) {
        expectPanic(first, "open " + c.path + ": " + reason(error));
        EXPECT_EQ(filesUnder(dir.path), before);
        return;
    }
    expectSuccess(first);
    const std::set<std::string> created = minus(filesUnder(dir.path), before);
    EXPECT_EQ(created, expected);
    ASSERT_EQ(created.size(), 1u);
    std::string key = readFile(dir / *created.begin());
    EXPECT_TRUE(isGeneratedKey(key));
    EXPECT_EQ(modeOf(dir / *created.begin()), 0600u);
    EXPECT_EQ(keyHandedTo(server), key);

    // A later start finds the key that the first one stored.
    ::unlink((server.bin + "/record").c_str());
    expectSuccess(run(launcher({"-output", c.path}), options));
    EXPECT_EQ(keyHandedTo(server), key);
    EXPECT_EQ(readFile(dir / *created.begin()), key);
}

INSTANTIATE_TEST_SUITE_P(Layouts, KeyPaths, testing::Values(
    KeyPath{"plain", "key"},
    KeyPath{"absolute link", "abs", [](const std::string& r) {
        ::mkdir((r + "/sub").c_str(), 0755);
        makeLink(r + "/sub/target", r + "/abs");
    }},
    KeyPath{"relative chain", "chain", [](const std::string& r) {
        ::mkdir((r + "/sub").c_str(), 0755);
        makeLink("sub/rel", r + "/chain");
        makeLink("target", r + "/sub/rel");
    }},
    KeyPath{"chain of 40", "l0", [](const std::string& r) { makeChain(r, 40, "target"); }},
    KeyPath{"chain of 41", "l0", [](const std::string& r) { makeChain(r, 41, "target"); }},
    KeyPath{"39 through a directory link", "l0", [](const std::string& r) { makeDirectoryChain(r, 19); }},
    KeyPath{"41 through a directory link", "l0", [](const std::string& r) { makeDirectoryChain(r, 20); }},
    KeyPath{"long relative link text", longDirectory + "/k", [](const std::string& r) {
        std::filesystem::create_directories(r + "/" + longDirectory);
        std::string text;
        for (int i = 0; i < 140; ++i)
            text += "./";
        makeLink(text + "target", r + "/" + longDirectory + "/k");
    }},
    KeyPath{"directory link on the way", "todir/key", [](const std::string& r) {
        ::mkdir((r + "/sub").c_str(), 0755);
        makeLink("sub", r + "/todir");
    }},
    KeyPath{"dot-dot after a directory link", "todir/../key", [](const std::string& r) {
        std::filesystem::create_directories(r + "/sub/inner");
        makeLink("sub/inner", r + "/todir");
    }},
    KeyPath{"link into a missing directory", "deadend", [](const std::string& r) {
        makeLink("nowhere/target", r + "/deadend");
    }},
    KeyPath{"link text with a trailing slash", "slash", [](const std::string& r) {
        makeLink("target/", r + "/slash");
    }},
    KeyPath{"link loop", "loop", [](const std::string& r) { makeLink("loop", r + "/loop"); }},
    KeyPath{"missing directory", "missing/key"},
    KeyPath{"file on the way", "file/key", [](const std::string& r) { writeFile(r + "/file", "x"); }},
    KeyPath{"trailing slash", "missing/"},
    KeyPath{"empty path", ""}),
    [](const testing::TestParamInfo<KeyPath>& param) {
        std::string name;
        for (const char* c = param.param.name; *c != '\0'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    });

// A directory that its user may write and search but not read (mode 300).
// Its own flush needs it opened for reading, so the file system that holds
// it is flushed instead. A failure of that flush is reported, and the key,
// which already has its name, stays for the next start.
TEST(KeyFile, DirectoryThatMayNotBeReadGetsItsKeyFlushed)
{
    REQUIRE_ROOT("for changes of user");
    FakeServer server; // the server records beside itself, as the same user
    ASSERT_EQ(::chmod(server.bin.c_str(), 0777), 0);
    std::string drop = server.root / "drop";
    ASSERT_EQ(::mkdir(drop.c_str(), 0300), 0);
    ASSERT_EQ(::chown(drop.c_str(), 65534, 65534), 0);
    std::string key = drop + "/key";
    auto started = [&](std::vector<std::string> tracing) {
        for (auto& arg : asNobody(launcher({"-output", key})))
            tracing.push_back(arg);
        return run(tracing, {.env = server.env(server.bin + ":" + ::getenv("PATH"))});
    };
    std::string log = server.root / "trace";
    expectSuccess(started(strace({"-f", "-o", log, "-e", "trace=fsync,syncfs"})));
    EXPECT_NE(readFile(log).find("syncfs("), std::string::npos) << readFile(log);
    std::string stored = readFile(key);
    EXPECT_TRUE(isGeneratedKey(stored));
    expectSuccess(started({}));
    EXPECT_EQ(keyHandedTo(server), stored);

    ::unlink(key.c_str());
    expectPanic(started(strace({"-f", "-o", "/dev/null", "-e", "inject=syncfs:error=EIO"})),
                "sync " + drop + ": input/output error");
    stored = readFile(key);
    EXPECT_TRUE(isGeneratedKey(stored));
    ::unlink((server.bin + "/record").c_str());
    expectSuccess(started({}));
    EXPECT_EQ(keyHandedTo(server), stored);
}

// Where in `trace` (strace -y of the launcher alone) the key file `key` and
// the directory `dir` were flushed, and the success line written: the
// indexes of those lines, -1 for none.
struct Flushes {
    int file = -1;
    int directory = -1;
    int success = -1;
    bool any = false; // any flush at all before the success line
};

Flushes flushesIn(const std::string& trace, const std::string& key, const std::string& dir)
{
    Flushes found;
    std::vector<std::string> all = lines(trace);
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        const std::string& line = all[i];
        const bool flush = line.starts_with("fsync(") || line.starts_with("fdatasync(") || line.starts_with("syncfs(");
        if (flush && found.success < 0)
            found.any = true;
        if (flush && line.contains("<" + key + ">") && found.file < 0)
            found.file = i;
        if (flush && line.contains("<" + dir + ">") && found.directory < 0)
            found.directory = i;
        if (line.starts_with("write(1") && line.contains("read vantorel key success!") && found.success < 0)
            found.success = i;
    }
    return found;
}

// A start that hands on a key that it did not write first makes sure that
// the key file and its name are on stable storage: its writer, another
// start, may still be flushing them, and a power cut then would take away a
// key that a server holds. A key file that has long had its name is handed
// on without a flush. The judge is the file's change time, which no tool
// sets back: a file restored from a backup has only an old modification
// time. Each case is a key file on an ext4 image whose times it sets,
// mounted in a private namespace; the start's flushes traced.
struct Settling {
    const char* name;
    long changedAgo;  // the key file's change time, in seconds before now (negative: ahead)
    long modifiedAgo; // its modification time, the same way
    bool lostRace;    // the start's look finds nothing: it tries to store a key and meets this one
    bool flushed;     // it flushes the key file, then its directory, before the success line
};

void PrintTo(const Settling& c, std::ostream* os)
{
    *os << c.name;
}

class KeyFileSettling : public testing::TestWithParam<Settling> {};

TEST_P(KeyFileSettling, KeyIsOnStableStorageBeforeItIsHandedOn)
{
    REQUIRE_ROOT("to mount an image");
    const Settling& c = GetParam();
    FakeServer server;
    TempDir dir;
    const std::string stored = "n3vYd7m0QkqXH1s2bW4cT6aP8eR9uJ0oLzKgFhDjS5iM7yA1xB3wC5vE7tN9pQ2r";
    const std::string image = dir / "image", mnt = dir / "mnt";
    std::filesystem::create_directory(mnt);
    makeImage(image, {{"key", stored, c.modifiedAgo, c.changedAgo}});

    const std::string key = mnt + "/key", log = dir / "trace";
    // (strace fails only a call that it traces)
    Strace how{.log = log, .options = {"-y", "-e", "trace=fsync,fdatasync,syncfs,write,newfstatat"}};
    if (c.lostRace) {
        const int look = callNumber("newfstatat", "/key\"", {});
        ASSERT_GT(look, 0);
        how.injects.push_back("newfstatat:error=ENOENT:when=" + std::to_string(look));
    }
    Outcome result = run(withImageMounted(image, mnt, traced(how, {"-output", key})),
                         {.env = server.env(server.bin + ":" + ::getenv("PATH"))});
    expectSuccess(result);
    EXPECT_EQ(keyHandedTo(server), stored);

    const std::string trace = readFile(log);
    const Flushes f = flushesIn(trace, key, mnt);
    ASSERT_GE(f.success, 0) << trace;
    if (c.flushed) {
        EXPECT_TRUE(f.file >= 0 && f.file < f.success) << trace;
        EXPECT_TRUE(f.directory > f.file && f.directory < f.success) << trace;
    } else {
        EXPECT_FALSE(f.any) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Times, KeyFileSettling, testing::Values(
    Settling{"JustNamed", 0, 0, false, true},
    Settling{"NamedNineMinutesAgo", 9 * 60, 9 * 60, false, true},
    Settling{"RestoredFromABackup", 0, 2 * 365 * 86400L, false, true},
    Settling{"NamedByAMachineWhoseClockIsAhead", -3600, -3600, false, true},
    Settling{"NamedElevenMinutesAgo", 11 * 60, 11 * 60, false, false},
    Settling{"NamedTwoHoursAgo", 2 * 3600, 2 * 3600, false, false},
    Settling{"MetWhereThisStartStoresItsOwn", 2 * 3600, 2 * 3600, true, true}),
    [](const testing::TestParamInfo<Settling>& param) { return std::string(param.param.name); });

// The calls of a start in `trace` (strace -y) that look up the key file or
// its directory by name: each call's name, in order, where one of its
// quoted arguments is `key`, its directory `dir`, or the key file's name
// `name` (in the directory opened by descriptor).
std::vector<std::string> lookupsIn(const std::string& trace, const std::string& key, const std::string& dir,
                                   const std::string& name)
{
    std::vector<std::string> found;
    for (const std::string& line : lines(trace)) {
        if (line.starts_with("execve(")) // the launcher's own start, with its arguments
            continue;
        for (size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
            const size_t close = line.find('"', open + 1);
            if (close == std::string::npos)
                break;
            const std::string quoted = line.substr(open + 1, close - open - 1);
            if (quoted == key || quoted == dir || quoted == name) {
                found.push_back(line.substr(0, line.find('(')));
                break;
            }
            open = close;
        }
    }
    return found;
}

// What a start learns of the key path it learns once, and hands the answer
// on: the status query, then the read by the descriptor it opened (a later
// start on a key file that has long had its name), or the place found once
// for the store (a first start) and for the flush of a key file that was
// named a moment ago.
TEST(KeyFile, KeyPathIsLookedUpOnceForEachAnswer)
{
    const std::vector<std::string> first{"newfstatat", "openat", "readlinkat", "linkat"};
    const std::vector<std::string> young{"newfstatat", "openat", "openat", "readlinkat"};
    const std::vector<std::string> settled{"newfstatat", "openat"};
    const std::string trace = "trace=%file,readlinkat";
    {
        TempDir dir;
        const std::string key = dir / "key", log = dir / "trace";
        for (const auto& [start, expected] : {std::pair{"first", first}, {"young", young}}) {
            SCOPED_TRACE(start);
            expectSuccess(runTraced({.log = log, .options = {"-y", "-e", trace}}, {"-output", key}));
            EXPECT_EQ(lookupsIn(readFile(log), key, dir.path, "key"), expected) << readFile(log);
        }
    }
    REQUIRE_ROOT("to mount an image whose key file has long had its name");
    TempDir dir;
    const std::string image = dir / "image", mnt = dir / "mnt", log = dir / "trace";
    std::filesystem::create_directory(mnt);
    makeImage(image, {{"key", "A1xB3wC5vE7tN9pQ2rn3vYd7m0QkqXH1s2bW4cT6aP8eR9uJ0oLzKgFhDjS5iM7y", 7200, 7200}});
    expectSuccess(run(withImageMounted(image, mnt,
                                       traced({.log = log, .options = {"-y", "-e", trace}}, {"-output", mnt + "/key"}))));
    EXPECT_EQ(lookupsIn(readFile(log), mnt + "/key", mnt, "key"), settled) << readFile(log);
}

// A flush of a key file that the start did not write, or of its directory,
// that fails stops the start with the flush's report, before its success
// line; the key file stays as it is (a server may hold its key), and the
// next start hands it on.
TEST(KeyFile, FailedFlushOfAKeyReadLeavesItForTheNextStart)
{
    FakeServer server;
    TempDir dir;
    const std::string key = dir / "key";
    const std::string stored = "A1xB3wC5vE7tN9pQ2rn3vYd7m0QkqXH1s2bW4cT6aP8eR9uJ0oLzKgFhDjS5iM7y";
    for (auto [flush, report] : {std::pair{"#1", "sync " + key}, {"#2", "sync " + dir.path}}) {
        SCOPED_TRACE(flush);
        writeFile(key, stored, 0600);
        const int n = callNumber("fsync", flush, {}, key);
        ASSERT_GT(n, 0);
        Outcome result = runTraced({.injects = {"fsync:error=EIO:when=" + std::to_string(n)}}, {"-output", key},
                                   {.env = server.env()});
        expectPanic(result, report + ": input/output error");
        EXPECT_FALSE(server.recorded());
        EXPECT_EQ(readFile(key), stored);
        expectSuccess(run(launcher({"-output", key}), {.env = server.env()}));
        EXPECT_EQ(keyHandedTo(server), stored);
        ::unlink((server.bin + "/record").c_str());
        ::unlink(key.c_str());
    }
}

// A short read from /dev/urandom, where the system call for random bytes
// is missing, fails the start: a key is never made of fewer random bytes.
TEST(RandomSource, ShortReadFromTheDeviceFailsTheStart)
{
    TempDir dir;
    // The device reaches its end before the 48 bytes are read.
    int read = callNumber("read", "/dev/urandom", {.injects = {"getrandom:error=ENOSYS"}});
    ASSERT_GT(read, 0);
    expectPanic(runTraced({.injects = {"getrandom:error=ENOSYS", "read:retval=0:when=" + std::to_string(read)}},
                          {"-output", dir / "key"}),
                "read /dev/urandom: unexpected end of file");
    EXPECT_FALSE(exists(dir / "key"));
}

struct PoolWait {
    const char* name;
    bool withDevice;  // whether /dev/random can be opened to wait on
    bool pollFails;   // whether waiting on it fails
    int notReady;     // how many requests without blocking find the pool not ready
    bool warned;      // whether the one-minute warning comes
};

void PrintTo(const PoolWait& c, std::ostream* os)
{
    *os << c.name;
}

class RandomPool : public testing::TestWithParam<PoolWait> {};

// The kernel's pool is kept "not ready" by injected errors, and the waits
// are cut short: the wait on /dev/random times out at once, and without it
// every pause between two requests returns at once. The warning depends on
// how many pauses make a minute, not on the clock.
TEST_P(RandomPool, WarningComesAfterAMinuteOfWaiting)
{
    const PoolWait& c = GetParam();
    // The C library may ask for random bytes of its own first.
    int first = callNumber("getrandom", ", 48, GRND_NONBLOCK)", {});
    ASSERT_GT(first, 0);
    Strace strace{.injects = {"getrandom:error=EAGAIN:when=" + std::to_string(first) + ".." +
                                  std::to_string(first + c.notReady - 1),
                              c.pollFails ? "poll:error=ENOMEM" : "poll:retval=0", "clock_nanosleep:retval=0"}};
    if (!c.withDevice) {
        int open = callNumber("openat", "\"/dev/random\"", strace);
        ASSERT_GT(open, 0);
        strace.injects.push_back("openat:error=ENOENT:when=" + std::to_string(open));
    }
    TempDir dir;
    strace.log = dir / "trace";
    strace.options = {"-e", "trace=getrandom,poll,clock_nanosleep,openat"};
    Outcome result = runTraced(strace, {"-output", dir / "key"});
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, c.warned ? "still waiting for random data from the kernel\n" : "");
    EXPECT_TRUE(isGeneratedKey(readFile(dir / "key")));

    int pauses = 0;
    for (const std::string& line : lines(readFile(dir / "trace")))
        pauses += line.contains("clock_nanosleep(") ? 1 : 0;
    EXPECT_EQ(pauses, c.withDevice && !c.pollFails ? 0 : std::min(c.notReady, 600));
}

INSTANTIATE_TEST_SUITE_P(Waits, RandomPool, testing::Values(
    PoolWait{"DeviceWaitTimesOut", true, false, 1, true},
    PoolWait{"DeviceWaitFailsNeverReadyInAMinute", true, true, 601, true},
    PoolWait{"NoDeviceReadyAfterThreePauses", false, false, 3, false},
    PoolWait{"NoDeviceNeverReadyInAMinute", false, false, 601, true}),
    [](const testing::TestParamInfo<PoolWait>& param) { return std::string(param.param.name); });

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

namespace {

// The line numbers of a trace, each as "LINE".
std::string withoutLineNumbers(const std::string& report)
{
    std::string out;
    for (const std::string& line : lines(report)) {
        size_t colon = line.rfind(':');
        bool numbered = line.starts_with("\t") && colon != std::string::npos && colon + 1 < line.size() &&
                        line.find_first_not_of("0123456789", colon + 1) == std::string::npos;
        out += (numbered ? line.substr(0, colon + 1) + "LINE" : line) + "\n";
    }
    return out;
}

// The sample fatal report in the README is the real output of this build,
// but for the line numbers of its trace. The sample's command can write
// nothing: it names no more than a key path whose directory is missing, and
// the launcher never creates directories.
TEST(Readme, SampleFatalReportIsTheLaunchersOwn)
{
    const std::string prompt = "    $ tolvend-launcher ";
    std::vector<std::string> readme = lines(readFile(TOLVEND_SOURCE_DIR "/README.md"));
    auto command = std::find_if(readme.begin(), readme.end(),
                                [&](const std::string& line) { return line.starts_with(prompt); });
    ASSERT_NE(command, readme.end());
    std::vector<std::string> args;
    for (size_t at = prompt.size(); at < command->size();) {
        size_t space = std::min(command->find(' ', at), command->size());
        args.push_back(command->substr(at, space - at));
        at = space + 1;
    }
    std::string expected;
    for (auto line = command + 1; line != readme.end() && (line->empty() || line->starts_with("    ")); ++line)
        expected += (line->empty() ? "" : line->substr(4)) + "\n";
    while (expected.ends_with("\n\n"))
        expected.pop_back();

    ASSERT_EQ(args.size(), 2u);
    ASSERT_EQ(args[0], "-output");
    const std::string directory = std::filesystem::path(args[1]).parent_path();
    ASSERT_TRUE(args[1].starts_with("/") && !directory.empty() && directory != "/" && !exists(directory))
        << "the sample's key path must be absolute, in a directory that does not exist: " << args[1];
    Outcome result = run(launcher(args));
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    EXPECT_EQ(withoutLineNumbers(result.err), expected);
}

} // namespace
