// SPDX-License-Identifier: MIT
// The example image under a real container engine: podman with the runc
// runtime, as root, with storage of its own under the build directory. The
// image is built from examples/Containerfile in a context that
// examples/image-context makes, as a user builds it, with a server that
// leaves two orphans behind (one lives on, one ends at once) and takes a
// moment to shut down (tests/engine_server.cc).
//
// Where the engine cannot run, the tests say why and skip; under CI=true as
// root, where it must run, they fail instead. An unprivileged run (a package
// build) skips them.

#include "support.h"

#include "proc_files.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string image = "localhost/tolvend-engine-test";
const std::string storage = TOLVEND_ENGINE_STORAGE;

// The engine's run-time state: podman refuses a path longer than 50
// characters there, which a build directory's path easily is, so it goes
// to /run under a name of this storage's own.
std::string runState()
{
    char name[64];
    std::snprintf(name, sizeof name, "/run/tolvend-engine-%016zx", std::hash<std::string>{}(storage));
    return name;
}

// `args` after podman and the options under which it works here.
std::vector<std::string> podman(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"podman",         "--root",         storage + "/root", "--runroot",
                                  runState() + "/run", "--tmpdir",     runState() + "/tmp", "--cgroup-manager",
                                  "cgroupfs",       "--events-backend", "file",           "--runtime",
                                  "runc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// `podman run` of the test image with the options a container needs here,
// then `options`.
std::vector<std::string> podmanRun(const std::string& name, const std::vector<std::string>& options)
{
    std::vector<std::string> args{"run",      "--name",  name,      "--network", "none", "--ulimit",
                                  "nofile=20000:20000", "--ulimit", "nproc=32768:32768"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(image);
    return podman(args);
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Polls `ready` for up to `seconds`: the engine starts slowly on a busy machine.
bool within(int seconds, const std::function<bool()>& ready)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The process id that `pid` has inside its own PID namespace.
std::string innerPid(pid_t pid)
{
    for (const std::string& line : lines(readWhole("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with("NSpid:"))
            return line.substr(line.find_last_of('\t') + 1);
    return "";
}

// The arguments of `pid`.
std::vector<std::string> argumentsOf(pid_t pid)
{
    std::string text = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Why the engine cannot run here; empty when it can.
std::string whyNoEngine()
{
    if (::geteuid() != 0)
        return "needs root: the engine runs as root here, with storage of its own";
    if (run({"podman", "--version"}).status != 0)
        return "podman is not installed (tools/install-deps installs it)";
    if (run({"runc", "--version"}).status != 0)
        return "runc is not installed (tools/install-deps installs it)";
    return "";
}

// Waits until every process the engine left to this test process (which
// adopts orphans) has ended, and reaps them: the engine's monitor of each
// container outlives the container for its clean-up. Called only while the
// test runs no program of its own, whose end it would take.
void settle()
{
    within(60, [] {
        for (pid_t child : childrenOf(::getpid(), ::getpid()))
            if (stateOf(child) == 'Z')
                ::waitpid(child, nullptr, WNOHANG);
        return childrenOf(::getpid(), ::getpid()).empty();
    });
}

// A container running the test image in the foreground, as `podman run`
// without -d runs it; removed with whatever it left in the end.
struct Container {
    std::string name;
    Running client;
    pid_t launcher = -1;    // its first process, as seen from here
    pid_t server = -1;      // the server, as seen from here
    std::string serverInner; // the server's process id inside the container

    Container(const std::string& containerName, const std::vector<std::string>& options, RunOptions how = {})
        : name(containerName), client(start(podmanRun(containerName, options), how))
    {
    }

    ~Container()
    {
        (void)run(podman({"rm", "--force", "--volumes", "--time", "0", name}));
        client = Running{};
        settle();
    }

    // Waits until the server has said that it started, and finds it and the
    // launcher from here. False when it did not start.
    bool started()
    {
        if (!within(60, [&] { return outputSoFar(client).contains("server: started as process "); }))
            return false;
        std::string out = outputSoFar(client);
        size_t at = out.find("server: started as process ") + 27;
        serverInner = trimmed(out.substr(at, out.find('\n', at) - at));
        Outcome pid = run(podman({"inspect", "--format", "{{.State.Pid}}", name}));
        launcher = std::atoi(pid.out.c_str());
        if (launcher <= 0)
            return false;
        for (pid_t child : childrenOf(launcher, launcher))
            if (innerPid(child) == serverInner)
                server = child;
        return server > 0;
    }

    // The key that the server was handed, read from here.
    std::string serversKey() const
    {
        std::vector<std::string> args = argumentsOf(server);
        return args.size() == 3 && args[1] == "-k" ? args[2] : "";
    }

    Outcome ended() { return finish(client); }
};

// A named volume, removed in the end.
struct Volume {
    std::string name;
    explicit Volume(std::string volumeName) : name(std::move(volumeName))
    {
        (void)run(podman({"volume", "create", name}));
    }
    ~Volume() { (void)run(podman({"volume", "rm", "--force", name})); }
    std::string path() const
    {
        return trimmed(run(podman({"volume", "inspect", "--format", "{{.Mountpoint}}", name})).out);
    }
};

class Engine : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!whyNoEngine().empty())
            return;
        // What an earlier, interrupted run may have left in this storage.
        (void)run(podman({"rm", "--all", "--force", "--volumes", "--time", "0"}));
        (void)run(podman({"volume", "prune", "--force"}));
        TempDir work;
        const std::string context = work / "context";
        built = run({TOLVEND_SOURCE_DIR "/examples/image-context", context, TOLVEND_LAUNCHER,
                     TOLVEND_ENGINE_SERVER});
        if (built.status != 0)
            return;
        auto begin = std::chrono::steady_clock::now();
        built = run(podman({"build", "--tag", image, context}));
        buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        (void)run(podman({"image", "prune", "--force"})); // earlier builds of the image
        settle();
    }

    void SetUp() override
    {
        if (std::string why = whyNoEngine(); !why.empty()) {
            if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true" && ::geteuid() == 0)
                FAIL() << "the engine must run in CI, but " << why;
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        prefix = std::string("tolvend-") + test->name();
        for (char& c : prefix)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                c = '-';
    }

    // A name of this test's own for a container or volume.
    std::string named(const std::string& what) const { return prefix + "-" + what; }

    static inline Outcome built;
    static inline double buildSeconds = 0;
    std::string prefix;
};

TEST_F(Engine, ImageHoldsStrippedProgramsAndAClosedKeyDirectoryOfItsUser)
{
    std::printf("image built in %.1f s\n", buildSeconds);
    Outcome size = run(podman({"image", "inspect", "--format", "{{.Size}}", image}));
    std::printf("image size: %s bytes\n", trimmed(size.out).c_str());

    std::string root = trimmed(run(podman({"image", "mount", image})).out);
    ASSERT_FALSE(root.empty());
    struct stat directory {};
    ASSERT_EQ(::stat((root + "/stevorn/var").c_str(), &directory), 0);
    std::string symbols[2];
    int i = 0;
    for (const char* program : {"/tolvend-launcher", "/bin/tolvend"})
        symbols[i++] = run({"readelf", "--section-headers", root + program}).out;
    (void)run(podman({"image", "unmount", image}));

    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    EXPECT_EQ(directory.st_uid, 65534u);
    EXPECT_EQ(directory.st_gid, 65534u);
    for (const std::string& sections : symbols) {
        EXPECT_TRUE(sections.contains(".text")) << sections;
        EXPECT_FALSE(sections.contains(".symtab")) << "not stripped";
    }
}

TEST_F(Engine, FirstRunCreatesTheKeyInANewVolumeAndASecondContainerGetsTheSameKey)
{
    Volume volume(named("key"));
    std::string key;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first container" : "second container");
        Container container(named(std::to_string(round)), {"-v", volume.name + ":/stevorn/var"});
        ASSERT_TRUE(container.started()) << outputSoFar(container.client);
        std::string stored = readFile(volume.path() + "/vantorel.key");
        EXPECT_TRUE(isGeneratedKey(stored));
        EXPECT_EQ(container.serversKey(), stored);
        if (round == 0)
            key = stored;
        EXPECT_EQ(stored, key);

        struct stat file {};
        struct stat directory {};
        ASSERT_EQ(::stat((volume.path() + "/vantorel.key").c_str(), &file), 0);
        ASSERT_EQ(::stat(volume.path().c_str(), &directory), 0);
        EXPECT_EQ(file.st_size, 64);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(file.st_uid, 65534u);
        EXPECT_EQ(directory.st_mode & 07777, 0700u);
        EXPECT_EQ(directory.st_uid, 65534u);
        ASSERT_EQ(run(podman({"stop", container.name})).status, 0);
        EXPECT_TRUE(exitedWith(container.ended().status, 143));
    }
}

struct Stop {
    std::vector<std::string> command; // after podman, before the container's name
    int code;
    std::string signal;               // as the server names it
};

void PrintTo(const Stop& stop, std::ostream* out)
{
    *out << stop.signal;
}

class EngineStop : public Engine, public testing::WithParamInterface<Stop> {};

TEST_P(EngineStop, ServerShutsDownCompletelyAndNoZombieStays)
{
    const Stop& c = GetParam();
    Container container(named("c"), {});
    ASSERT_TRUE(container.started()) << outputSoFar(container.client);
    // The server and the orphan that lives on; the one that ended at once
    // has been reaped, not left a zombie.
    EXPECT_TRUE(within(30, [&] {
        std::vector<pid_t> children = childrenOf(container.launcher, container.launcher);
        for (pid_t child : children)
            if (stateOf(child) == 'Z')
                return false;
        return children.size() == 2;
    })) << "children of the launcher: " << childrenOf(container.launcher, container.launcher).size();

    std::vector<std::string> args = c.command;
    args.push_back(container.name);
    ASSERT_EQ(run(podman(args)).status, 0);
    Outcome result = container.ended();
    EXPECT_TRUE(exitedWith(result.status, c.code)) << result.status << result.err;
    EXPECT_EQ(occurrences(result.out, "server: " + c.signal + " received, shutting down\n"), 1u) << result.out;
    EXPECT_TRUE(result.out.ends_with("server: shutdown complete\n")) << result.out;
    EXPECT_TRUE(result.out.starts_with(successLine)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, EngineStop, testing::Values(
    Stop{{"stop"}, 143, "termination"},
    Stop{{"kill", "--signal", "INT"}, 130, "interrupt"},
    Stop{{"kill", "--signal", "HUP"}, 129, "hangup"}),
    [](const testing::TestParamInfo<Stop>& param) { return param.param.signal; });

TEST_F(Engine, ServerSlowerThanTheGracePeriodIsKilledByTheEngine)
{
    Container container(named("c"), {"--env", "SHUTDOWN_MS=60000"});
    ASSERT_TRUE(container.started()) << outputSoFar(container.client);
    ASSERT_EQ(run(podman({"stop", "--time", "1", container.name})).status, 0);
    Outcome result = container.ended();
    EXPECT_TRUE(exitedWith(result.status, 137)) << result.status << result.err;
    EXPECT_TRUE(result.out.contains("server: termination received, shutting down\n")) << result.out;
    EXPECT_FALSE(result.out.contains("shutdown complete")) << result.out;
}

TEST_F(Engine, OneInterruptTypedAtTheTerminalReachesTheServerOnce)
{
    int typing = -1;
    int device = -1;
    ASSERT_EQ(::openpty(&typing, &device, nullptr, nullptr, nullptr), 0);
    {
        Container container(named("c"), {"--interactive", "--tty", "--env", "SHUTDOWN_MS=1500"},
                            {.terminal = device});
        ASSERT_TRUE(container.started()) << outputSoFar(container.client);
        // Each signal the launcher sends is held back for half a second, so
        // that one handed on reaches the server well after the terminal's,
        // not merged with it while both are pending.
        Running tracer = start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=kill", "-e",
                                "inject=kill:delay_enter=500000", "-p", std::to_string(container.launcher)});
        ASSERT_TRUE(within(30, [&] {
            return !readWhole("/proc/" + std::to_string(container.launcher) + "/status").contains("TracerPid:\t0\n");
        }));
        ASSERT_EQ(::write(typing, "\x03", 1), 1);
        Outcome result = container.ended();
        finish(tracer);
        EXPECT_TRUE(exitedWith(result.status, 130)) << result.status << result.err;
        EXPECT_EQ(occurrences(result.out, "received"), 1u) << result.out;
        EXPECT_TRUE(result.out.contains("server: interrupt received, shutting down")) << result.out;
        EXPECT_TRUE(result.out.contains("server: shutdown complete")) << result.out;
    }
    ::close(typing);
    ::close(device);
}

TEST_F(Engine, ReadOnlyRootOrVolume)
{
    Volume holdingKey(named("holding"));
    {
        Container first(named("first"), {"-v", holdingKey.name + ":/stevorn/var"});
        ASSERT_TRUE(first.started()) << outputSoFar(first.client);
    }
    const struct {
        std::string what;
        std::vector<std::string> options;
        std::string report; // empty: the server starts
    } cases[] = {
        {"read-only root, new key volume", {"--read-only", "-v", named("new") + ":/stevorn/var"}, ""},
        {"read-only volume holding a key", {"-v", holdingKey.name + ":/stevorn/var:ro"}, ""},
        {"new read-only volume",
         {"-v", named("fresh") + ":/stevorn/var:ro"},
         "panic: open /stevorn/var/vantorel.key: read-only file system\n"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Container container(named(std::to_string(round++)), c.options);
        if (c.report.empty()) {
            ASSERT_TRUE(container.started()) << outputSoFar(container.client);
            EXPECT_TRUE(isGeneratedKey(container.serversKey()));
            ASSERT_EQ(run(podman({"stop", container.name})).status, 0);
            EXPECT_TRUE(exitedWith(container.ended().status, 143));
        } else {
            Outcome result = container.ended();
            EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
            EXPECT_TRUE(result.err.starts_with(c.report)) << result.err;
            EXPECT_EQ(result.out, "");
        }
    }
    for (const char* volume : {"new", "fresh"})
        (void)run(podman({"volume", "rm", "--force", named(volume)}));
}

TEST_F(Engine, UserOtherThanTheKeyDirectorysOwnerGetsAClearReport)
{
    Volume volume(named("key"));
    Container container(named("c"), {"--user", "1000:1000", "-v", volume.name + ":/stevorn/var"});
    Outcome result = container.ended();
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status;
    // The status query finds no key where it may not look, so the launcher
    // goes on to create one, which the kernel refuses.
    EXPECT_TRUE(result.err.starts_with("panic: open /stevorn/var/vantorel.key: permission denied\n\n"))
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(exists(volume.path() + "/vantorel.key"));
}

// An init in front of the launcher hands the stop to the launcher alone,
// which is then no longer the first process and ends at once; the init ends
// after it, and the kernel kills the server with the namespace, before its
// shutdown. The status is the same.
TEST_F(Engine, InitInFrontEndsTheServerWithoutItsShutdown)
{
    const struct {
        std::vector<std::string> options;
        bool shutdown;
    } cases[] = {{{}, true}, {{"--init"}, false}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shutdown ? "launcher as process 1" : "with --init");
        Container container(named(std::to_string(round++)), c.options);
        ASSERT_TRUE(within(60, [&] { return outputSoFar(container.client).contains("server: started"); }))
            << outputSoFar(container.client);
        ASSERT_EQ(run(podman({"stop", container.name})).status, 0);
        Outcome result = container.ended();
        std::printf("%s: status %d, server said:\n%s", c.shutdown ? "launcher as process 1" : "with --init",
                    WEXITSTATUS(result.status), result.out.c_str());
        EXPECT_TRUE(exitedWith(result.status, 143)) << result.status << result.err;
        EXPECT_EQ(result.out.contains("server: shutdown complete"), c.shutdown) << result.out;
    }
}

} // namespace
