// SPDX-License-Identifier: MIT
// The GlusterFS of a test: its namespaces, daemons, volumes and mounts,
// and the faults done to them.
#include "gluster_volume.h"

#include "proc_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a command of the cluster (a volume's creation, a mount) may take
// on a loaded machine before it counts as hung.
constexpr std::chrono::milliseconds commandLimit{60'000};

std::string joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& arg : argv)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Runs `argv` and waits for it, at most `commandLimit`: one that takes
// longer is killed, and its outcome says so.
Outcome runBounded(const std::vector<std::string>& argv)
{
    Running running = start(argv);
    if (!eventually("", [&] { return hasEnded(running); }, commandLimit))
        return Outcome{.status = -1, .err = "no end within " + std::to_string(commandLimit.count()) + " ms\n"};
    return finish(running);
}

// How many of a log's last lines a report shows.
constexpr size_t logLines = 25;

// The name of the log that GlusterFS keeps of a brick or a mount at `path`:
// the path without its first slash, the others turned into dashes.
std::string logName(const std::string& path)
{
    std::string name = path.substr(1);
    std::ranges::replace(name, '/', '-');
    return name + ".log";
}

// The target of the symbolic link `path`; empty when there is none.
std::string linkTarget(const std::string& path)
{
    char text[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Waits until the killed process `pid`, the cluster's `what`, is gone,
// reaped by the first process of the namespaces: until then glusterd takes
// a killed brick for running, and a start of its volume does nothing.
testing::AssertionResult reaped(pid_t pid, const std::string& what)
{
    const std::string process = "/proc/" + std::to_string(pid);
    return eventually("the reaping of the killed " + what + " " + std::to_string(pid),
                      [&] { return !exists(process); });
}

} // namespace

GlusterCluster::GlusterCluster()
{
    if (::geteuid() != 0) {
        why = "needs root to mount and to make namespaces";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "/dev/fuse cannot be opened";
        return;
    }
    for (const char* program : {"/usr/sbin/glusterd", "/usr/sbin/gluster", "/sbin/mount.glusterfs"}) {
        if (::access(program, X_OK) != 0) {
            why = std::string(program) + " is not installed (glusterfs-server, glusterfs-client)";
            return;
        }
    }
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    host = name;
    for (const char* dir : {"glusterd", "run", "log", "lib", "bricks", "mounts"})
        std::filesystem::create_directory(root / dir);
    // The packaged volume file, with every place of this glusterd's own.
    writeFile(root / "glusterd.vol", "volume management\n"
                                     "    type mgmt/glusterd\n"
                                     "    option working-directory " + root / "glusterd" + "\n"
                                     "    option run-directory " + root / "run" + "\n"
                                     "    option glusterd-sockfile " + root / "run/glusterd.socket" + "\n"
                                     "    option transport-type socket\n"
                                     "    option transport.socket.bind-address 127.0.0.1\n"
                                     "    option ping-timeout 0\n"
                                     "    option event-threads 1\n"
                                     "end-volume\n");
    // The gluster command line takes no loopback address for a brick, but
    // takes this machine's name; bricks and clients reach glusterd by that
    // name, so inside it stands for 127.0.0.1, where glusterd listens,
    // whatever the machine's own hosts file says.
    writeFile(root / "hosts", "127.0.0.1 localhost " + host + "\n::1 localhost\n");

    // The namespaces end with their first process, and that process with
    // unshare, and unshare with this process.
    holder = start({"unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork", "--kill-child",
                    "--mount-proc", "catatonit", "-P"},
                   {.beforeExec = [] { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0; }});
    if (!eventually("the first process of the cluster's namespaces", [&] {
            std::vector<pid_t> children = childrenOf(holder.pid, holder.pid);
            if (children.size() == 1 && linkTarget("/proc/" + std::to_string(children[0]) + "/exe").ends_with("/catatonit"))
                init = children[0];
            return init > 0 || hasEnded(holder);
        })) {
        why = "catatonit did not start in namespaces of its own";
        return;
    }
    if (init < 0) {
        Outcome refused = finish(holder);
        why = "unshare: " + refused.err;
        return;
    }
    // The daemons write beside their working directory too (geo-replication,
    // logs, the bricks' sockets, temporary files in /tmp): there they find
    // places of this cluster's own. Of the machine's /tmp, the cluster's
    // namespaces keep only the cluster's directory, at its place.
    if (!step({"ip", "link", "set", "lo", "up"}) || !step({"mount", "--bind", root / "hosts", "/etc/hosts"}) ||
        !step({"mount", "--bind", root / "lib", "/var/lib/glusterd"}) ||
        !step({"mount", "--bind", root / "log", "/var/log/glusterfs"}) ||
        !step({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"}) ||
        !step({"mkdir", "/run/gluster", "/run/cluster"}) || !step({"mount", "--bind", root.path, "/run/cluster"}) ||
        !step({"mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"}) || !step({"mkdir", "-p", root.path}) ||
        !step({"mount", "--move", "/run/cluster", root.path}) || !step({"glusterd", "-f", root / "glusterd.vol"}, {glusterdLog()}))
        return;
    if (!makeVolume(single, "single", {}, 1) || !makeVolume(mirrored, "mirrored", {"replica", "2"}, 2))
        return;
    for (const GlusterVolume* volume : {&single, &mirrored}) {
        if (auto up = connected(*volume); !up) {
            why = up.message();
            return;
        }
    }
    ready = true;
}

GlusterCluster::~GlusterCluster()
{
    if (init > 0) {
        // Every other process of the namespaces ends with the first, and
        // the mounts go with the last of them.
        EXPECT_TRUE(sendSignal(init, SIGKILL));
        EXPECT_TRUE(eventually("the end of the cluster's namespaces", [&] { return hasEnded(holder); }));
    }
}

std::vector<std::string> GlusterCluster::inside(std::vector<std::string> argv) const
{
    std::vector<std::string> out{"nsenter", "--target", std::to_string(init), "--mount", "--pid", "--net", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string GlusterCluster::reach(const std::string& path) const
{
    return "/proc/" + std::to_string(init) + "/root" + path;
}

bool GlusterCluster::step(const std::vector<std::string>& argv, const std::vector<std::string>& logs)
{
    Outcome outcome = runBounded(inside(argv));
    if (exitedWith(outcome.status, 0))
        return true;
    why = joined(argv) + ": status " + std::to_string(outcome.status) + ": " + outcome.out + outcome.err +
          report(logs);
    return false;
}

std::vector<std::string> GlusterCluster::gluster(std::vector<std::string> args) const
{
    // The command line speaks to this glusterd alone, through its socket.
    args.insert(args.begin(), {"gluster", "--mode=script", "--glusterd-sock=" + root / "run/glusterd.socket"});
    return args;
}

bool GlusterCluster::makeVolume(GlusterVolume& volume, const std::string& name,
                                const std::vector<std::string>& layout, int bricks)
{
    volume.name = name;
    std::vector<std::string> create{"volume", "create", name};
    create.insert(create.end(), layout.begin(), layout.end());
    for (int i = 1; i <= bricks; ++i) {
        volume.bricks.push_back(root / ("bricks/" + name + "-" + std::to_string(i)));
        std::filesystem::create_directory(volume.bricks.back());
        create.push_back(host + ":" + volume.bricks.back());
    }
    create.push_back("force"); // bricks on the root file system, a replica of two
    volume.one = root / ("mounts/" + name + "-one");
    volume.two = root / ("mounts/" + name + "-two");
    for (const std::string& mount : {volume.one, volume.two})
        std::filesystem::create_directory(mount);
    std::vector<std::string> logs{glusterdLog()};
    for (const std::string& brick : volume.bricks)
        logs.push_back(brickLog(brick));
    return step(gluster(create), logs) && step(gluster({"volume", "start", name}), logs) &&
           step({"mount", "-t", "glusterfs", "127.0.0.1:/" + name, volume.one}, {clientLog(volume.one)}) &&
           step({"mount", "-t", "glusterfs", "127.0.0.1:/" + name, volume.two}, {clientLog(volume.two)});
}

std::vector<pid_t> GlusterCluster::processes() const
{
    std::vector<pid_t> out;
    const std::string namespaceOf = linkTarget("/proc/" + std::to_string(init) + "/ns/pid");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") == std::string::npos &&
            linkTarget("/proc/" + pid + "/ns/pid") == namespaceOf)
            out.push_back(std::stoi(pid));
    }
    std::ranges::sort(out);
    return out;
}

pid_t GlusterCluster::processWhere(const std::string& option, const std::string& value) const
{
    for (pid_t pid : processes())
        // The cluster's paths hold no spaces.
        if ((" " + commandLineOf(pid) + " ").contains(" " + option + " " + value + " "))
            return pid;
    return -1;
}

pid_t GlusterCluster::brickProcess(const std::string& brick) const
{
    return processWhere("--brick-name", brick);
}

pid_t GlusterCluster::clientProcess(const std::string& mount) const
{
    // mount.glusterfs starts the client with the volume's id before the mount point.
    for (const GlusterVolume* volume : {&single, &mirrored})
        if (mount == volume->one || mount == volume->two)
            if (pid_t pid = processWhere("--volfile-id=/" + volume->name, mount); pid > 0)
                return pid;
    return -1;
}

testing::AssertionResult GlusterCluster::connected(const GlusterVolume& volume) const
{
    // Each client shows the state of its connection to each brick in its
    // own virtual directory .meta.
    for (const std::string& mount : {volume.one, volume.two}) {
        for (size_t i = 0; i < volume.bricks.size(); ++i) {
            const std::string state = reach(mount) + "/.meta/graphs/active/" + volume.name + "-client-" +
                                      std::to_string(i) + "/private";
            if (auto up = eventually("the client at " + mount + " connected to brick " + volume.bricks[i],
                                     [&] { return readWhole(state).contains("connected = 1"); });
                !up)
                return up << report({clientLog(mount), brickLog(volume.bricks[i]), glusterdLog()});
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult GlusterCluster::restartBricks(const GlusterVolume& volume, pid_t killed)
{
    if (auto gone = reaped(killed, "brick"); !gone)
        return gone << report({});
    Outcome started = runBounded(inside(gluster({"volume", "start", volume.name, "force"})));
    if (!exitedWith(started.status, 0)) {
        std::vector<std::string> logs{glusterdLog()};
        for (const std::string& brick : volume.bricks)
            logs.push_back(brickLog(brick));
        return testing::AssertionFailure() << "gluster volume start " << volume.name << " force: " << started.out
                                           << started.err << report(logs);
    }
    return connected(volume);
}

testing::AssertionResult GlusterCluster::remount(const GlusterVolume& volume, const std::string& mount,
                                                 pid_t killed)
{
    if (auto gone = reaped(killed, "client"); !gone)
        return gone << report({});
    for (const std::vector<std::string>& command :
         // (lazily: starts that still hold files on the dead mount would
         // keep a plain unmount busy; they go on failing as before)
         {std::vector<std::string>{"umount", "--lazy", mount},
          std::vector<std::string>{"mount", "-t", "glusterfs", "127.0.0.1:/" + volume.name, mount}}) {
        Outcome done = runBounded(inside(command));
        if (!exitedWith(done.status, 0))
            return testing::AssertionFailure() << joined(command) << ": " << done.out << done.err
                                               << report({clientLog(mount)});
    }
    return connected(volume);
}

std::vector<FakeServer> GlusterCluster::servers(size_t count) const
{
    std::vector<FakeServer> out;
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(root.path);
    return out;
}

testing::AssertionResult GlusterCluster::read(const std::string& path, std::string& content) const
{
    const int fd = ::open(reach(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        content = readToEnd(fd);
        ::close(fd);
        return testing::AssertionSuccess();
    }
    const int error = errno;
    std::string mount;
    for (const GlusterVolume* volume : {&single, &mirrored})
        for (const std::string& candidate : {volume->one, volume->two})
            if (path.starts_with(candidate + "/"))
                mount = candidate;
    return testing::AssertionFailure() << "cannot open " << path << ": " << std::strerror(error)
                                       << report(mount.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{clientLog(mount)});
}

std::string GlusterCluster::report(const std::vector<std::string>& logs) const
{
    std::string text = "\nthe processes of the cluster's namespaces:\n";
    if (init > 0)
        for (pid_t pid : processes())
            text += "  " + std::to_string(pid) + " " + std::string(1, stateOf(pid)) + " " + commandLineOf(pid) + "\n";
    for (const std::string& log : logs) {
        const std::vector<std::string> all = lines(readWhole(log));
        text += "the last lines of " + log + (all.empty() ? " (empty or missing)" : "") + ":\n";
        for (size_t i = all.size() > logLines ? all.size() - logLines : 0; i < all.size(); ++i)
            text += "  " + all[i] + "\n";
    }
    return text;
}

std::string GlusterCluster::glusterdLog() const
{
    return root / "log/glusterd.log";
}

std::string GlusterCluster::brickLog(const std::string& brick) const
{
    return root / ("log/bricks/" + logName(brick));
}

std::string GlusterCluster::clientLog(const std::string& mount) const
{
    return root / ("log/" + logName(mount));
}

bool listWithStatus(const std::string& dir)
{
    DIR* listed = ::opendir(dir.c_str());
    if (listed == nullptr)
        return false;
    while (const dirent* entry = ::readdir(listed)) {
        struct stat status;
        (void)::fstatat(::dirfd(listed), entry->d_name, &status, AT_SYMLINK_NOFOLLOW);
    }
    ::closedir(listed);
    return true;
}

Lister::Lister(std::vector<std::string> dirs)
    : thread([this, dirs = std::move(dirs)](std::stop_token stop) {
          while (!stop.stop_requested())
              for (const std::string& dir : dirs)
                  if (listWithStatus(dir))
                      ++listings;
      })
{
}

Lister::~Lister()
{
    thread.request_stop();
}
