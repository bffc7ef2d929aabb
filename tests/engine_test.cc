// SPDX-License-Identifier: MIT
// The example image under a real container engine: podman with the runc
// runtime, as root, with storage of its own under the build directory. The
// image is built from examples/Containerfile in a context that
// examples/image-context makes, as a user builds it, with a server that
// leaves two orphans behind (one lives on, one ends at once) and takes a
// moment to shut down (tests/engine_server.cc).
//
// The image for two architectures: the host's, and aarch64 from the
// release-arm64 build that TOLVEND_ENGINE_ARM64_BUILD names, under one
// manifest list; the aarch64 one runs under qemu-user, which the kernel must
// have been told to use for aarch64 programs (tools/arm64-check does both).
// Without that build, the aarch64 cases say so and skip.
//
// Where the engine cannot run, the tests say why and skip; under CI=true as
// root, where it must run, they fail instead. An unprivileged run (a package
// build) skips them.

#include "support.h"

#include "proc_files.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <ostream>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

const std::string image = "localhost/tolvend-engine-test";
// The manifest list of the image for each architecture.
const std::string imageList = "localhost/tolvend-engine-list";
const std::string storage = TOLVEND_ENGINE_STORAGE;

// The engine's run-time state (podman's, conmon's and runc's, in /run) and
// what it keeps in /var/lib (the image build's blob cache) go to copies of
// those directories that only this process and what it starts see: each is
// overlaid with a layer that takes what is written there, in a file system
// in memory, in a mount namespace of this process's own. They go with the
// last process that sees them, and nothing stays on the machine, however the
// tests end. (podman refuses a run-time directory longer than 50
// characters, which one under the build directory easily is.)
const std::string runState = "/run/tolvend-engine";

// Gives this process the mount namespace and the overlays above; empty when
// done, else what failed. Once per process, before the engine first runs.
std::string privateState()
{
    static const std::string failed = []() -> std::string {
        const std::string layers = storage + "/layers"; // stays an empty directory on the machine
        std::error_code ignored;
        std::filesystem::create_directories(layers, ignored);
        auto why = [](const std::string& what) { return what + ": " + std::strerror(errno); };
        if (::unshare(CLONE_NEWNS) != 0)
            return why("unshare(CLONE_NEWNS)");
        // Nothing mounted from here on reaches the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return why("mount --make-rprivate /");
        if (::mount("tmpfs", layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=700") != 0)
            return why("mount tmpfs " + layers);
        // A build directory under one of them (a CI workspace under
        // /var/lib/jenkins) would have the storage seen through the overlay
        // too, which the engine refuses to keep its layers on: the storage's
        // own directory is taken along first and put back at its place after.
        const std::string real = std::filesystem::canonical(storage, ignored).string();
        int kept = -1;
        if (real.starts_with("/run/") || real.starts_with("/var/lib/")) {
            kept = ::open_tree(AT_FDCWD, storage.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
            if (kept < 0)
                return why("open_tree " + storage);
        }
        for (const std::string directory : {"/run", "/var/lib"}) {
            const std::string layer = layers + "/" + directory.substr(directory.rfind('/') + 1);
            if (::mkdir(layer.c_str(), 0700) != 0 || ::mkdir((layer + "/upper").c_str(), 0755) != 0 ||
                ::mkdir((layer + "/work").c_str(), 0700) != 0)
                return why("mkdir " + layer);
            const std::string options =
                "lowerdir=" + directory + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
            if (::mount("overlay", directory.c_str(), "overlay", 0, options.c_str()) != 0)
                return why("mount overlay " + directory + " (" + options + ")");
        }
        if (kept >= 0) {
            const int moved = ::move_mount(kept, "", AT_FDCWD, storage.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
            const int error = errno;
            ::close(kept);
            errno = error;
            if (moved != 0)
                return why("move_mount " + storage);
        }
        return "";
    }();
    return failed;
}

// `args` after podman and the options under which it works here.
std::vector<std::string> podman(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"podman",         "--root",         storage + "/root", "--runroot",
                                  runState + "/run", "--tmpdir",      runState + "/tmp", "--cgroup-manager",
                                  "cgroupfs",       "--events-backend", "file",           "--runtime",
                                  "runc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// `podman run` of `what` (the test image by default) with the options a
// container needs here, then `options`.
std::vector<std::string> podmanRun(const std::string& name, const std::vector<std::string>& options,
                                   const std::string& what = image)
{
    std::vector<std::string> args{"run",      "--name",  name,      "--network", "none", "--ulimit",
                                  "nofile=20000:20000", "--ulimit", "nproc=32768:32768"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(what);
    return podman(args);
}

// The host's architecture as images name it.
std::string hostArchitecture()
{
    struct utsname host {};
    ::uname(&host);
    return std::string(host.machine) == "aarch64" ? "arm64" : "amd64";
}

// The release build for aarch64 whose programs the arm64 image holds; empty
// when none is given.
std::string arm64Build()
{
    const char* build = std::getenv("TOLVEND_ENGINE_ARM64_BUILD");
    return build != nullptr ? build : "";
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// How long a wait for the engine goes on: it starts slowly on a busy machine.
constexpr std::chrono::seconds engineLimit{60};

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
    if (std::string failed = privateState(); !failed.empty())
        return "no /run and /var/lib of the tests' own for the engine's state: " + failed;
    return "";
}

// Waits until every process the engine left to this test process (which
// adopts orphans) has ended, and reaps them: the engine's monitor of each
// container outlives the container for its clean-up. Called only while the
// test runs no program of its own, whose end it would take.
void settle()
{
    EXPECT_TRUE(eventually("the end of every process the engine left", [] {
        for (pid_t child : childrenOf(::getpid(), ::getpid()))
            if (stateOf(child) == 'Z')
                ::waitpid(child, nullptr, WNOHANG);
        return childrenOf(::getpid(), ::getpid()).empty();
    }, engineLimit));
}

// A container running the test image in the foreground, as `podman run`
// without -d runs it; removed with whatever it left in the end.
struct Container {
    std::string name;
    Running client;
    pid_t launcher = -1;    // its first process, as seen from here
    pid_t server = -1;      // the server, as seen from here
    std::string serverInner; // the server's process id inside the container

    Container(const std::string& containerName, const std::vector<std::string>& options, RunOptions how = {},
              const std::string& what = image)
        : name(containerName), client(start(podmanRun(containerName, options, what), how))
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
        if (!eventually("the server's start", [&] { return outputSoFar(client).contains("server: started as process "); },
                        engineLimit))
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

    // The key that the server was handed, read from here. (Under qemu-user,
    // the emulator's path and the program's come before its arguments.)
    std::string serversKey() const
    {
        std::vector<std::string> args = argumentsOf(server);
        return args.size() >= 3 && args[args.size() - 2] == "-k" ? args.back() : "";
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
        auto begin = std::chrono::steady_clock::now();
        built = buildImage(work / "host", TOLVEND_LAUNCHER, TOLVEND_ENGINE_SERVER, {}, image);
        buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (built.status != 0)
            return;
        // The list: the host's image and, where its build is given, the
        // aarch64 one, built from the same recipe without emulation (it
        // only copies programs in).
        (void)run(podman({"manifest", "rm", imageList}));
        listed = run(podman({"manifest", "create", imageList}));
        if (listed.status == 0)
            listed = run(podman({"manifest", "add", imageList, "containers-storage:" + image}));
        if (!arm64Build().empty() && hostArchitecture() != "arm64") {
            builtArm64 = buildImage(work / "arm64", arm64Build() + "/tolvend-launcher",
                                    arm64Build() + "/tests/engine-server/tolvend", {"--platform", "linux/arm64"},
                                    image + ":arm64");
            if (builtArm64.status == 0 && listed.status == 0)
                listed = run(podman({"manifest", "add", imageList, "containers-storage:" + image + ":arm64"}));
        }
        (void)run(podman({"image", "prune", "--force"})); // earlier builds of the images
        settle();
    }

    // Builds the image of `launcher` and `server` as `tag`, with `options`
    // for the build, as a user builds it. CTest runs each test in a process
    // of its own, and each would build the same image again: the image is
    // also named by a digest of its context (every file's path, mode and
    // content), and a later process whose context has that digest takes
    // the image of that name instead of building it.
    static Outcome buildImage(const std::string& context, const std::string& launcher, const std::string& server,
                              std::vector<std::string> options, const std::string& tag)
    {
        Outcome made = run({TOLVEND_SOURCE_DIR "/examples/image-context", context, launcher, server});
        if (made.status != 0)
            return made;
        Outcome digest = run({"sh", "-c",
                              "cd \"$1\" && { find . -printf '%p %m\\n'; find . -type f -exec sha256sum {} +; } | sort | sha256sum",
                              "sh", context});
        if (digest.status != 0)
            return digest;
        // One name per kind of image (the host's, or the tag's, such as
        // "arm64"), which a new context takes over.
        const std::string kind = tag.contains(':') ? tag.substr(tag.rfind(':') + 1) : "host";
        const std::string named = image + ":" + kind + "-context-" + digest.out.substr(0, 64);
        if (run(podman({"image", "exists", named})).status == 0)
            return run(podman({"tag", named, tag}));
        for (const std::string& earlier :
             lines(run(podman({"images", "--noheading", "--format", "{{.Repository}}:{{.Tag}}", image})).out))
            if (earlier.starts_with(image + ":" + kind + "-context-"))
                (void)run(podman({"untag", earlier, earlier}));
        std::vector<std::string> args{"build", "--tag", tag, "--tag", named};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(context);
        return run(podman(args));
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

    // Skips the test unless the list holds an image for `architecture`
    // (fails it where that image should be there and is not); for SetUp.
    void requireImageFor(const std::string& architecture)
    {
        if (architecture != hostArchitecture()) {
            if (architecture != "arm64" || arm64Build().empty())
                GTEST_SKIP() << "no " << architecture << " image: TOLVEND_ENGINE_ARM64_BUILD names no build "
                             << "(tools/arm64-check runs these cases with its own)";
            ASSERT_EQ(builtArm64.status, 0) << builtArm64.out << builtArm64.err;
        }
        ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    }

    // The `podman run` options that take the image for `architecture` from
    // the list.
    static std::vector<std::string> platform(const std::string& architecture)
    {
        return {"--platform", "linux/" + architecture};
    }

    // The architecture of the image that the container `name` runs.
    static std::string architectureOf(const std::string& name)
    {
        std::string id = trimmed(run(podman({"inspect", "--format", "{{.Image}}", name})).out);
        return trimmed(run(podman({"image", "inspect", "--format", "{{.Architecture}}", id})).out);
    }

    static inline Outcome built;
    static inline Outcome builtArm64;
    static inline Outcome listed;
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

// The image of each architecture, taken from the list as a cluster takes it.
class EngineArchitecture : public Engine, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            requireImageFor(GetParam());
    }
};

TEST_P(EngineArchitecture, ListHoldsTheImageWithProgramsOfItsMachine)
{
    const std::string& architecture = GetParam();
    EXPECT_TRUE(run(podman({"manifest", "inspect", imageList})).out.contains("\"architecture\": \"" + architecture +
                                                                               "\""));
    const std::string tagged = architecture == hostArchitecture() ? image : image + ":" + architecture;
    EXPECT_EQ(trimmed(run(podman({"image", "inspect", "--format", "{{.Os}}/{{.Architecture}}", tagged})).out),
              "linux/" + architecture);
    std::string root = trimmed(run(podman({"image", "mount", tagged})).out);
    ASSERT_FALSE(root.empty());
    std::string headers[2];
    int i = 0;
    for (const char* program : {"/tolvend-launcher", "/bin/tolvend"})
        headers[i++] = run({"readelf", "--file-header", root + program}).out;
    (void)run(podman({"image", "unmount", tagged}));
    for (const std::string& header : headers)
        EXPECT_TRUE(header.contains(architecture == "arm64" ? "AArch64" : "X86-64")) << header;
}

TEST_P(EngineArchitecture, FirstRunCreatesTheKeyInANewVolumeAndASecondContainerGetsTheSameKey)
{
    const std::string& architecture = GetParam();
    Volume volume(named("key"));
    std::string key;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first container" : "second container");
        std::vector<std::string> options = platform(architecture);
        options.insert(options.end(), {"-v", volume.name + ":/stevorn/var"});
        Container container(named(std::to_string(round)), options, {}, imageList);
        ASSERT_TRUE(container.started()) << outputSoFar(container.client);
        EXPECT_EQ(architectureOf(container.name), architecture);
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

INSTANTIATE_TEST_SUITE_P(Architectures, EngineArchitecture, testing::Values("amd64", "arm64"),
                         [](const testing::TestParamInfo<std::string>& param) { return param.param; });

struct Stop {
    std::vector<std::string> command; // after podman, before the container's name
    int code;
    std::string signal;               // as the server names it
};

void PrintTo(const Stop& stop, std::ostream* out)
{
    *out << stop.signal;
}

// Each stop, on the image of each architecture from the list.
class EngineStop : public Engine, public testing::WithParamInterface<std::tuple<Stop, std::string>> {
protected:
    void SetUp() override
    {
        Engine::SetUp();
        if (!IsSkipped() && !HasFatalFailure())
            requireImageFor(std::get<1>(GetParam()));
    }
};

TEST_P(EngineStop, ServerShutsDownCompletelyAndNoZombieStays)
{
    const auto& [c, architecture] = GetParam();
    Container container(named("c"), platform(architecture), {}, imageList);
    ASSERT_TRUE(container.started()) << outputSoFar(container.client);
    EXPECT_EQ(architectureOf(container.name), architecture);
    // The server and the orphan that lives on; the one that ended at once
    // has been reaped, not left a zombie.
    EXPECT_TRUE(eventually("the launcher's two children, no zombie among them", [&] {
        std::vector<pid_t> children = childrenOf(container.launcher, container.launcher);
        for (pid_t child : children)
            if (stateOf(child) == 'Z')
                return false;
        return children.size() == 2;
    }, engineLimit)) << "children of the launcher: " << childrenOf(container.launcher, container.launcher).size();

    std::vector<std::string> args = c.command;
    args.push_back(container.name);
    ASSERT_EQ(run(podman(args)).status, 0);
    Outcome result = container.ended();
    EXPECT_TRUE(exitedWith(result.status, c.code)) << result.status << result.err;
    EXPECT_EQ(occurrences(result.out, "server: " + c.signal + " received, shutting down\n"), 1u) << result.out;
    EXPECT_TRUE(result.out.ends_with("server: shutdown complete\n")) << result.out;
    EXPECT_TRUE(result.out.starts_with(successLine)) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, EngineStop, testing::Combine(testing::Values(
    Stop{{"stop"}, 143, "termination"},
    Stop{{"kill", "--signal", "INT"}, 130, "interrupt"},
    Stop{{"kill", "--signal", "HUP"}, 129, "hangup"}),
    testing::Values("amd64", "arm64")),
    [](const testing::TestParamInfo<std::tuple<Stop, std::string>>& param) {
        return std::get<1>(param.param) + "_" + std::get<0>(param.param).signal;
    });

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
        // The launcher's handler of the interrupt is traced to its end: it
        // makes no kill() meanwhile.
        TempDir logs;
        const std::string log = logs / "trace";
        Running tracer;
        ASSERT_TRUE(traceAttached(container.launcher, "kill,rt_sigreturn", log, tracer));
        ASSERT_EQ(::write(typing, "\x03", 1), 1);
        ASSERT_TRUE(eventually("the launcher's handler of the interrupt done",
                               [&] { return handlerDone(readWhole(log), "SIGINT"); }));
        Outcome result = container.ended();
        finish(tracer);
        EXPECT_FALSE(readWhole(log).contains("kill(")) << readWhole(log);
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
        ASSERT_TRUE(eventually("the server's start", [&] { return outputSoFar(container.client).contains("server: started"); }, engineLimit))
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
