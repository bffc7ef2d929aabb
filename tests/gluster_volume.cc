// SPDX-License-Identifier: MIT
// The GlusterFS of a test: its namespaces, daemons, volumes and mounts,
// and the faults done to them.
#include "gluster_volume.h"

#include "proc_files.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <map>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// How long a command of the cluster (a volume's creation, a mount) may take
// on a loaded machine before it counts as hung.
constexpr std::chrono::milliseconds commandLimit{60'000};

// Runs `argv` and waits for it, at most `commandLimit`: one that takes
// longer is killed, and its outcome says so.
Outcome runBounded(const std::vector<std::string>& argv)
{
    Running running = start(argv);
    return finishWithin(running, commandLimit);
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

// The iptables rules of a machine's fault `list`: `action` on each way
// between the machine and the servers (on the port `port` alone, where
// given), while the list holds the servers' address.
std::string faultRule(const std::string& list, const std::string& port, const std::string& action)
{
    const std::string server = serverAddress;
    const std::string out = port.empty() ? "" : " -p tcp --dport " + port;
    const std::string in = port.empty() ? "" : " -p tcp --sport " + port;
    return "-A OUTPUT -d " + server + out + " -m recent --name " + list + " --rcheck --rdest " + action + "\n" +
           "-A INPUT -s " + server + in + " -m recent --name " + list + " --rcheck --rsource " + action + "\n";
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

// The names in the directory `dir`, sorted; none where it cannot be read
// (a heal may remove it meanwhile).
std::vector<std::string> namesWithin(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto entry = std::filesystem::directory_iterator(dir, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        names.push_back(entry->path().filename());
    std::ranges::sort(names);
    return names;
}

} // namespace

GlusterCluster::GlusterCluster(std::vector<VolumeKind> kinds, std::vector<std::pair<std::string, std::string>> settings)
{
    why = whyNoFuse("to mount and to make namespaces");
    if (why.empty())
        why = notInstalled({"/usr/sbin/glusterd", "/usr/sbin/gluster", "/sbin/mount.glusterfs"},
                           "glusterfs-server, glusterfs-client");
    if (why.empty())
        why = notInstalled({"/usr/sbin/iptables-restore", "/usr/bin/ip", "/usr/bin/nsenter"},
                           "iptables, iproute2, util-linux");
    if (!why.empty())
        return;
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
                                     "    option transport.socket.bind-address " + serverAddress + "\n"
                                     "    option ping-timeout 0\n"
                                     "    option event-threads 1\n"
                                     "end-volume\n");
    // The gluster command line takes no bare address for a brick, but takes
    // this machine's name; bricks and clients reach glusterd by that name,
    // so inside it stands for the servers' address, whatever the machine's
    // own hosts file says.
    writeFile(root / "hosts", "127.0.0.1 localhost\n" + std::string(serverAddress) + " " + host + "\n::1 localhost\n");

    space.emplace();
    if (!space->ready) {
        why = space->why;
        return;
    }
    // glusterd sets up geo-replication when it starts, which takes it some
    // ten seconds of Python on a loaded machine, unless the program it asks
    // for its version says it is there and does nothing: the cluster's
    // namespaces have that in its place.
    writeFile(root / "gsyncd", "#!/bin/sh\necho gsyncd.py\n", 0755);
    std::string gsyncd;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib"))
        if (exists(entry.path() / "glusterfs/gsyncd"))
            gsyncd = entry.path() / "glusterfs/gsyncd";
    if (!gsyncd.empty() && !step({"mount", "--bind", root / "gsyncd", gsyncd}))
        return;
    // The daemons write beside their working directory too (geo-replication,
    // logs, the bricks' sockets, temporary files in /tmp): there they find
    // places of this cluster's own.
    if (!step({"mount", "--bind", root / "hosts", "/etc/hosts"}) ||
        !step({"mount", "--bind", root / "lib", "/var/lib/glusterd"}) ||
        !step({"mount", "--bind", root / "log", "/var/log/glusterfs"}) ||
        !step({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"}) || !step({"mkdir", "/run/gluster"}) ||
        !makeOwnTmp() || !makeNetwork() || !step({"glusterd", "-f", root / "glusterd.vol"}, {glusterdLog()}))
        return;
    GlusterVolume* const slots[] = {&single, &mirrored, &arbitrated};
    for (VolumeKind kind : kinds)
        if (!makeVolume(*slots[static_cast<size_t>(kind)], kind, settings))
            return;
    // The bricks' ports are known once they run.
    for (VolumeKind kind : kinds)
        if (!cutBricksApart(volume(kind)))
            return;
    writeFile(root / "faults.rules", "*filter\n" + faultRules + "COMMIT\n");
    for (int machine = 0; machine < 2; ++machine)
        if (!step({"nsenter", "--net=/run/netns/machine-" + std::to_string(machine), "iptables-restore",
                   root / "faults.rules"}))
            return;
    for (VolumeKind kind : kinds)
        if (!mountVolume(volume(kind)))
            return;
    if (!openLists())
        return;
    for (VolumeKind kind : kinds) {
        if (auto up = connected(volume(kind)); !up) {
            why = up.message();
            return;
        }
    }
    ready = true;
}

GlusterCluster::~GlusterCluster()
{
    for (const auto& [name, fd] : lists)
        ::close(fd);
    // Every other process of the namespaces ends with the first, and the
    // mounts go with the last of them: before the cluster's directory goes.
    space.reset();
}

const GlusterVolume& GlusterCluster::volume(VolumeKind kind) const
{
    switch (kind) {
    case VolumeKind::single:
        return single;
    case VolumeKind::mirrored:
        return mirrored;
    case VolumeKind::arbitrated:
        break;
    }
    return arbitrated;
}

bool GlusterCluster::makeOwnTmp()
{
    // Of the machine's /tmp, the cluster's namespaces keep the cluster's
    // directory and the directory of the launcher under test, which a
    // checkout under /tmp builds there, each at its place (where the path to
    // it leads, through any link); each is held in the cluster's /run while
    // /tmp is covered, a directory before what lies in it.
    std::vector<std::string> kept{root.path};
    const std::string built = std::filesystem::canonical(TOLVEND_LAUNCHER).parent_path();
    if (built.starts_with("/tmp/"))
        kept.push_back(built);
    std::ranges::sort(kept);
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string held = "/run/kept-" + std::to_string(i);
        if (!step({"mkdir", held}) || !step({"mount", "--bind", kept[i], held}))
            return false;
    }
    if (!step({"mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"}))
        return false;
    for (size_t i = 0; i < kept.size(); ++i)
        if (!step({"mkdir", "-p", kept[i]}) || !step({"mount", "--move", "/run/kept-" + std::to_string(i), kept[i]}))
            return false;
    return true;
}

bool GlusterCluster::makeNetwork()
{
    if (!step({"ip", "link", "set", "lo", "up"}) || !step({"ip", "link", "add", "br0", "type", "bridge"}) ||
        !step({"ip", "address", "add", std::string(serverAddress) + "/24", "dev", "br0"}) ||
        !step({"ip", "link", "set", "br0", "up"}))
        return false;
    faultRules = faultRule("cut", "", "-j DROP") +
                 faultRule("lossy", "", "-m statistic --mode random --probability 0.2 -j DROP") +
                 faultRule("delayed", "", "-j NFQUEUE --queue-num 0 --queue-bypass");
    for (int machine = 0; machine < 2; ++machine) {
        const std::string m = std::to_string(machine);
        const std::string netns = "machine-" + m;
        if (!step({"ip", "netns", "add", netns}) ||
            !step({"ip", "link", "add", "veth-" + m, "type", "veth", "peer", "name", "eth0", "netns", netns}) ||
            !step({"ip", "link", "set", "veth-" + m, "master", "br0", "up"}) ||
            !step({"ip", "-n", netns, "address", "add", "10.77.0." + std::to_string(11 + machine) + "/24", "dev",
                   "eth0"}) ||
            !step({"ip", "-n", netns, "link", "set", "eth0", "up"}) ||
            !step({"ip", "-n", netns, "link", "set", "lo", "up"}))
            return false;
    }
    return true;
}

bool GlusterCluster::cutBricksApart(const GlusterVolume& volume)
{
    for (const std::string& brick : volume.bricks) {
        // glusterd starts a brick with the port it listens on.
        const pid_t process = brickProcess(brick);
        std::string port;
        const std::string arguments = readWhole("/proc/" + std::to_string(process) + "/cmdline");
        constexpr std::string_view option("--brick-port\0", 13); // its arguments end with a zero byte each
        if (const size_t at = arguments.find(option); at != std::string::npos) {
            const size_t from = at + option.size();
            port = arguments.substr(from, arguments.find('\0', from) - from);
        }
        if (process < 0 || port.empty()) {
            why = "no port of the brick " + brick + report({brickLog(brick), glusterdLog()});
            return false;
        }
        const std::string list = "brick" + std::to_string(brickLists.size());
        brickLists[brick] = list;
        faultRules += faultRule(list, port, "-j DROP");
    }
    return true;
}

bool GlusterCluster::openLists()
{
    std::vector<std::string> names{"cut", "lossy", "delayed"};
    for (const auto& [brick, list] : brickLists)
        names.push_back(list);
    for (int machine = 0; machine < 2; ++machine) {
        // A client of the machine lives in its network namespace; the lists
        // stay open after it, with the namespace.
        pid_t there = -1;
        for (const GlusterVolume* volume : {&single, &mirrored, &arbitrated})
            if (!volume->name.empty() && there < 0)
                there = clientProcess(machine == 0 ? volume->one : volume->two);
        for (const std::string& name : names) {
            const std::string path = "/proc/" + std::to_string(there) + "/net/xt_recent/" + name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                why = "cannot open " + path + ": " + std::strerror(errno) + report({});
                return false;
            }
            lists[{machine, name}] = fd;
        }
    }
    return true;
}

testing::AssertionResult GlusterCluster::turnList(int machine, const std::string& list, bool on)
{
    const auto found = lists.find({machine, list});
    if (found == lists.end())
        return testing::AssertionFailure() << "no list " << list << " on machine " << machine;
    const std::string line = (on ? "+" : "-") + std::string(serverAddress) + "\n";
    // The list takes each line from its start.
    if (::lseek(found->second, 0, SEEK_SET) != 0 || ::write(found->second, line.data(), line.size()) != std::ssize(line))
        return testing::AssertionFailure() << "cannot switch " << list << " on machine " << machine << ": "
                                           << std::strerror(errno);
    return testing::AssertionSuccess();
}

testing::AssertionResult GlusterCluster::turn(int machine, NetworkFault fault, bool on)
{
    switch (fault) {
    case NetworkFault::cut:
        return turnList(machine, "cut", on);
    case NetworkFault::lossy:
        return turnList(machine, "lossy", on);
    case NetworkFault::delayed:
        break;
    }
    return turnList(machine, "delayed", on);
}

testing::AssertionResult GlusterCluster::turnBrickCut(int machine, const std::string& brick, bool on)
{
    const auto found = brickLists.find(brick);
    if (found == brickLists.end())
        return testing::AssertionFailure() << "no brick " << brick;
    return turnList(machine, found->second, on);
}

testing::AssertionResult GlusterCluster::struck(int machine, NetworkFault fault) const
{
    const char* names[] = {"cut", "lossy", "delayed"};
    const std::string list = names[static_cast<size_t>(fault)];
    Outcome shown = runBounded(inside({"nsenter", "--net=/run/netns/machine-" + std::to_string(machine), "iptables",
                                       "--list", "--numeric", "--verbose", "--exact"}));
    long packets = 0;
    for (const std::string& line : lines(shown.out))
        if (line.contains("name: " + list + " "))
            packets += std::atol(line.c_str());
    if (packets > 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no packet met the rules of " << list << " on machine " << machine << ":\n"
                                       << shown.out << shown.err;
}

std::string GlusterCluster::machineNetwork(int machine) const
{
    return reach("/run/netns/machine-" + std::to_string(machine));
}

std::vector<std::string> GlusterCluster::inside(std::vector<std::string> argv) const
{
    return space->inside(std::move(argv));
}

std::string GlusterCluster::reach(const std::string& path) const
{
    return space->reach(path);
}

bool GlusterCluster::step(const std::vector<std::string>& argv, const std::vector<std::string>& logs)
{
    Outcome outcome = runBounded(inside(argv));
    if (exitedWith(outcome.status, 0))
        return true;
    why = commandText(argv) + ": status " + std::to_string(outcome.status) + ": " + outcome.out + outcome.err +
          report(logs);
    return false;
}

std::vector<std::string> GlusterCluster::gluster(std::vector<std::string> args) const
{
    // The command line speaks to this glusterd alone, through its socket.
    args.insert(args.begin(), {"gluster", "--mode=script", "--glusterd-sock=" + root / "run/glusterd.socket"});
    return args;
}

bool GlusterCluster::makeVolume(GlusterVolume& volume, VolumeKind kind,
                                const std::vector<std::pair<std::string, std::string>>& settings)
{
    const char* names[] = {"single", "mirrored", "arbitrated"};
    const std::vector<std::string> layouts[] = {{}, {"replica", "2"}, {"replica", "3", "arbiter", "1"}};
    const int counts[] = {1, 2, 3};
    const auto index = static_cast<size_t>(kind);
    volume.name = names[index];
    std::vector<std::string> create{"volume", "create", volume.name};
    create.insert(create.end(), layouts[index].begin(), layouts[index].end());
    for (int i = 1; i <= counts[index]; ++i) {
        volume.bricks.push_back(root / ("bricks/" + volume.name + "-" + std::to_string(i)));
        std::filesystem::create_directory(volume.bricks.back());
        create.push_back(host + ":" + volume.bricks.back());
    }
    create.push_back("force"); // bricks on the root file system, a replica of two
    volume.one = root / ("mounts/" + volume.name + "-one");
    volume.two = root / ("mounts/" + volume.name + "-two");
    for (const std::string& mount : {volume.one, volume.two})
        std::filesystem::create_directory(mount);
    std::vector<std::string> logs{glusterdLog()};
    for (const std::string& brick : volume.bricks)
        logs.push_back(brickLog(brick));
    if (!step(gluster(create), logs))
        return false;
    for (const auto& [option, value] : settings)
        if (!step(gluster({"volume", "set", volume.name, option, value}), logs))
            return false;
    return step(gluster({"volume", "start", volume.name}), logs);
}

std::vector<std::string> GlusterCluster::mountOn(int machine, const GlusterVolume& volume,
                                                 const std::string& mount) const
{
    return {"nsenter", "--net=/run/netns/machine-" + std::to_string(machine), "mount", "-t", "glusterfs",
            std::string(serverAddress) + ":/" + volume.name, mount};
}

bool GlusterCluster::mountVolume(const GlusterVolume& volume)
{
    return step(mountOn(0, volume, volume.one), {clientLog(volume.one)}) &&
           step(mountOn(1, volume, volume.two), {clientLog(volume.two)});
}

std::vector<pid_t> GlusterCluster::processes() const
{
    return space->processes();
}

pid_t GlusterCluster::processWhere(const std::string& option, const std::string& value) const
{
    // The cluster's paths hold no spaces.
    const std::string wanted = " " + option + " " + value + " ";
    for (pid_t pid : processes()) {
        std::string words = " ";
        words += commandLineOf(pid);
        words += ' ';
        if (words.contains(wanted))
            return pid;
    }
    return -1;
}

pid_t GlusterCluster::brickProcess(const std::string& brick) const
{
    return processWhere("--brick-name", brick);
}

pid_t GlusterCluster::clientProcess(const std::string& mount) const
{
    // mount.glusterfs starts the client with the volume's id before the mount point.
    for (const GlusterVolume* volume : {&single, &mirrored, &arbitrated})
        if (!volume->name.empty() && (mount == volume->one || mount == volume->two))
            if (pid_t pid = processWhere("--volfile-id=/" + volume->name, mount); pid > 0)
                return pid;
    return -1;
}

testing::AssertionResult GlusterCluster::connectedTo(const GlusterVolume& volume, const std::string& mount,
                                                     size_t brick, bool up, std::chrono::milliseconds limit) const
{
    // Each client shows the state of its connection to each brick in its
    // own virtual directory .meta, as long as it reaches enough of the
    // volume to look up its root: a client that does not has given up.
    const std::string state = reach(mount) + "/.meta/graphs/active/" + volume.name + "-client-" +
                              std::to_string(brick) + "/private";
    auto holds = [&] {
        const int fd = ::open(state.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return !up && errno == ENOTCONN;
        const std::string text = readToEnd(fd);
        ::close(fd);
        return text.contains(up ? "connected = 1" : "connected = 0");
    };
    if (auto seen = eventually("the client at " + mount + (up ? " connected to" : " giving up") + " brick " +
                                   volume.bricks[brick],
                               holds, limit);
        !seen)
        return seen << report({clientLog(mount), brickLog(volume.bricks[brick]), glusterdLog()});
    return testing::AssertionSuccess();
}

testing::AssertionResult GlusterCluster::connected(const GlusterVolume& volume, std::chrono::milliseconds limit) const
{
    for (const std::string& mount : {volume.one, volume.two})
        for (size_t i = 0; i < volume.bricks.size(); ++i)
            if (auto up = connectedTo(volume, mount, i, true, limit); !up)
                return up;
    return testing::AssertionSuccess();
}

testing::AssertionResult GlusterCluster::gaveUp(const GlusterVolume& volume, int machine, size_t brick) const
{
    return connectedTo(volume, machine == 0 ? volume.one : volume.two, brick, false, awaitLimit);
}

std::vector<std::string> GlusterCluster::pendingHeals(const GlusterVolume& volume) const
{
    // Each brick notes what the volume has to heal in indices of its own:
    // xattrop (files and directories whose copy on another brick lacks a
    // change), dirty (files changed here whose change may not have reached
    // the other bricks), entry-changes (a directory of the names to add or
    // remove elsewhere, for each directory). Each index holds a base file
    // named after it besides, to which its entries are links.
    std::vector<std::string> out;
    for (const std::string& brick : volume.bricks)
        for (const std::string index : {"xattrop", "dirty", "entry-changes"})
            for (const std::string& name : namesWithin(brick + "/.glusterfs/indices/" + index)) {
                if (name.starts_with(index + "-"))
                    continue;
                const std::string shown = brick + ": " + index + "/" + name;
                const std::vector<std::string> names =
                    index == "entry-changes" ? namesWithin(brick + "/.glusterfs/indices/" + index + "/" + name)
                                             : std::vector<std::string>{};
                if (names.empty())
                    out.push_back(shown);
                for (const std::string& inner : names)
                    out.push_back(shown + "/" + inner);
            }
    return out;
}

std::set<std::string> GlusterCluster::namesToHeal(const GlusterVolume& volume, const std::string& dir) const
{
    // A change of a directory that did not reach every brick leaves its
    // name in the entry-changes index of the bricks it reached, under the
    // directory's file id (the same on every brick), until the volume has
    // healed the others.
    std::set<std::string> out;
    for (const std::string& brick : volume.bricks) {
        unsigned char id[16];
        if (::getxattr((brick + dir).c_str(), "trusted.gfid", id, sizeof id) != sizeof id)
            continue;
        std::string text;
        for (size_t i = 0; i < sizeof id; ++i) {
            static constexpr char hex[] = "0123456789abcdef";
            if (i == 4 || i == 6 || i == 8 || i == 10)
                text += '-';
            text += hex[id[i] >> 4];
            text += hex[id[i] & 15];
        }
        for (const std::string& name : namesWithin(brick + "/.glusterfs/indices/entry-changes/" + text))
            out.insert(name);
    }
    return out;
}

testing::AssertionResult GlusterCluster::set(const GlusterVolume& volume, const std::string& option,
                                             const std::string& value) const
{
    Outcome done = runBounded(inside(gluster({"volume", "set", volume.name, option, value})));
    if (!exitedWith(done.status, 0))
        return testing::AssertionFailure() << "gluster volume set " << volume.name << " " << option << " " << value
                                           << ": " << done.out << done.err << report({glusterdLog()});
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

testing::AssertionResult GlusterCluster::restartAllBricks(const GlusterVolume& volume)
{
    pid_t last = -1;
    for (const std::string& brick : volume.bricks) {
        const pid_t process = brickProcess(brick);
        if (process > 0 && sendSignal(process, SIGKILL))
            last = process;
        if (process > 0)
            if (auto gone = reaped(process, "brick"); !gone)
                return gone << report({});
    }
    return restartBricks(volume, last);
}

std::string GlusterCluster::heldCalls(const GlusterVolume& volume) const
{
    // Each brick writes its statedump on SIGUSR1 into the cluster's own /run.
    const std::string dumps = reach("/run/gluster");
    std::set<std::string> before = filesUnder(dumps);
    std::vector<std::string> asked;
    for (const std::string& brick : volume.bricks)
        if (const pid_t process = brickProcess(brick); process > 0 && sendSignal(process, SIGUSR1))
            asked.push_back(brick);
    std::string text;
    for (const std::string& brick : asked) {
        // The dump is named after the brick's path, its slashes made dashes.
        const std::string prefix = logName(brick).substr(0, logName(brick).size() - 4) + ".";
        std::string dump;
        (void)eventually("the statedump of the brick " + brick, [&] {
            for (const std::string& name : filesUnder(dumps))
                if (name.starts_with(prefix) && !before.contains(name) && readWhole(dumps + "/" + name).contains("DUMP-END-TIME"))
                    dump = dumps + "/" + name;
            return !dump.empty();
        });
        text += "the calls that the brick " + brick + " holds:" + (dump.empty() ? " (no statedump)\n" : "\n");
        std::string op;
        bool first = false;
        bool any = false;
        for (const std::string& line : lines(readWhole(dump))) {
            if (line.starts_with("[global.callpool.stack.")) {
                first = line.ends_with(".frame.1]");
                continue;
            }
            if (line.starts_with("op="))
                op = line.substr(3);
            if (first && line.starts_with("translator=")) {
                text += "  " + op + " in " + line.substr(11) + "\n";
                first = false;
                any = true;
            }
        }
        if (!dump.empty() && !any)
            text += "  none\n";
    }
    return text;
}

testing::AssertionResult GlusterCluster::remount(const GlusterVolume& volume, const std::string& mount,
                                                 pid_t killed)
{
    if (auto gone = reaped(killed, "client"); !gone)
        return gone << report({});
    for (const std::vector<std::string>& command :
         // (lazily: starts that still hold files on the dead mount would
         // keep a plain unmount busy; they go on failing as before)
         {std::vector<std::string>{"umount", "--lazy", mount}, mountOn(mount == volume.one ? 0 : 1, volume, mount)}) {
        Outcome done = runBounded(inside(command));
        if (!exitedWith(done.status, 0))
            return testing::AssertionFailure() << commandText(command) << ": " << done.out << done.err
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
    for (const GlusterVolume* volume : {&single, &mirrored, &arbitrated})
        for (const std::string& candidate : {volume->one, volume->two})
            if (!volume->name.empty() && path.starts_with(candidate + "/"))
                mount = candidate;
    return testing::AssertionFailure() << "cannot open " << path << ": " << std::strerror(error)
                                       << report(mount.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{clientLog(mount)});
}

std::string GlusterCluster::report(const std::vector<std::string>& logs) const
{
    std::string text = "\nthe processes of the cluster's namespaces:\n";
    if (space && space->ready)
        for (pid_t pid : processes())
            text += "  " + std::to_string(pid) + " " + std::string(1, stateOf(pid)) + " " +
                    readWhole("/proc/" + std::to_string(pid) + "/wchan") + " " + commandLineOf(pid) + "\n";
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

namespace {

// A netlink message to the kernel's packet queue (NFQUEUE) number 0, of
// `type`, with the attributes `attributes` (type and bytes).
std::string queueMessage(uint16_t type, uint16_t flags,
                         const std::vector<std::pair<uint16_t, std::string>>& attributes)
{
    std::string body(sizeof(nfgenmsg), '\0');
    nfgenmsg header{.nfgen_family = AF_UNSPEC, .version = NFNETLINK_V0, .res_id = htons(0)};
    std::memcpy(body.data(), &header, sizeof header);
    for (const auto& [kind, bytes] : attributes) {
        nlattr attribute{.nla_len = static_cast<uint16_t>(NLA_HDRLEN + bytes.size()), .nla_type = kind};
        std::string piece(NLA_ALIGN(attribute.nla_len), '\0');
        std::memcpy(piece.data(), &attribute, sizeof attribute);
        std::memcpy(piece.data() + NLA_HDRLEN, bytes.data(), bytes.size());
        body += piece;
    }
    nlmsghdr message{.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size()),
                     .nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type),
                     .nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags),
                     .nlmsg_seq = 0,
                     .nlmsg_pid = 0};
    std::string out(NLMSG_HDRLEN, '\0');
    std::memcpy(out.data(), &message, sizeof message);
    return out + body;
}

template <typename T>
std::string bytesOf(const T& value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Takes queue 0 of the network namespace that `socket` was made in, with
// the packets' metadata alone, letting packets pass where the queue is full;
// 0, or the error of the kernel's answer.
int takeQueue(int socket)
{
    const nfqnl_msg_config_cmd bind{.command = NFQNL_CFG_CMD_BIND, ._pad = 0, .pf = htons(AF_INET)};
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(0);
    params.copy_mode = NFQNL_COPY_META;
    const uint32_t failOpen = htonl(NFQA_CFG_F_FAIL_OPEN);
    const std::string request =
        queueMessage(NFQNL_MSG_CONFIG, NLM_F_ACK,
                     {{NFQA_CFG_CMD, bytesOf(bind)},
                      {NFQA_CFG_PARAMS, std::string(reinterpret_cast<const char*>(&params), 5)},
                      {NFQA_CFG_MASK, bytesOf(failOpen)},
                      {NFQA_CFG_FLAGS, bytesOf(failOpen)}});
    if (::send(socket, request.data(), request.size(), 0) < 0)
        return errno;
    char answer[4096];
    const ssize_t n = ::recv(socket, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)))
        return n < 0 ? errno : EPROTO;
    nlmsgerr result;
    std::memcpy(&result, answer + NLMSG_HDRLEN, sizeof result);
    return -result.error;
}

// The id of the packet that the queue's message `message` (of `length`
// bytes) hands over; 0 when it hands over none.
uint32_t packetId(const char* message, size_t length)
{
    nlmsghdr header;
    std::memcpy(&header, message, sizeof header);
    if ((header.nlmsg_type & 0xff) != NFQNL_MSG_PACKET || header.nlmsg_len > length)
        return 0;
    size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    while (at + NLA_HDRLEN <= header.nlmsg_len) {
        nlattr attribute;
        std::memcpy(&attribute, message + at, sizeof attribute);
        if (attribute.nla_len < NLA_HDRLEN)
            return 0;
        if ((attribute.nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
            nfqnl_msg_packet_hdr packet;
            std::memcpy(&packet, message + at + NLA_HDRLEN, sizeof packet);
            return ntohl(packet.packet_id);
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return 0;
}

} // namespace

Delayer::Delayer(const GlusterCluster& cluster, int machine)
    : thread([this, network = cluster.machineNetwork(machine)](std::stop_token stop) {
          auto fail = [&](const std::string& what) {
              why = what + ": " + std::strerror(errno);
              failed = true;
          };
          // This thread alone joins the machine's network, where the queue is.
          const int space = ::open(network.c_str(), O_RDONLY | O_CLOEXEC);
          if (space < 0 || ::setns(space, CLONE_NEWNET) != 0)
              return fail("cannot join the network " + network);
          ::close(space);
          const int queue = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
          if (queue < 0)
              return fail("netlink socket");
          sockaddr_nl self{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
          if (::bind(queue, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
              return fail("bind the netlink socket");
          if (const int refused = takeQueue(queue); refused != 0) {
              errno = refused;
              ::close(queue);
              return fail("take packet queue 0");
          }
          ready = true;
          std::mt19937 random(std::random_device{}());
          std::uniform_int_distribution<int> delayMs(100, 300);
          using Clock = std::chrono::steady_clock;
          std::multimap<Clock::time_point, uint32_t> due;
          std::vector<char> buffer(65536);
          while (!stop.stop_requested()) {
              for (auto next = due.begin(); next != due.end() && next->first <= Clock::now(); next = due.erase(next)) {
                  const nfqnl_msg_verdict_hdr verdict{.verdict = htonl(NF_ACCEPT), .id = htonl(next->second)};
                  const std::string pass = queueMessage(NFQNL_MSG_VERDICT, 0, {{NFQA_VERDICT_HDR, bytesOf(verdict)}});
                  (void)::send(queue, pass.data(), pass.size(), 0);
              }
              int waitMs = 20;
              if (!due.empty())
                  waitMs = std::clamp(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           due.begin()->first - Clock::now())
                                                           .count()),
                                      0, 20);
              pollfd incoming{.fd = queue, .events = POLLIN, .revents = 0};
              if (::poll(&incoming, 1, waitMs) <= 0)
                  continue;
              const ssize_t n = ::recv(queue, buffer.data(), buffer.size(), 0);
              if (n <= 0) // a full socket drops messages (ENOBUFS); the queue lets those pass
                  continue;
              for (size_t at = 0; at + NLMSG_HDRLEN <= static_cast<size_t>(n);) {
                  nlmsghdr header;
                  std::memcpy(&header, buffer.data() + at, sizeof header);
                  if (header.nlmsg_len < NLMSG_HDRLEN)
                      break;
                  if (const uint32_t id = packetId(buffer.data() + at, static_cast<size_t>(n) - at); id != 0) {
                      due.emplace(Clock::now() + std::chrono::milliseconds(delayMs(random)), id);
                      ++held;
                  }
                  at += NLMSG_ALIGN(header.nlmsg_len);
              }
          }
          // The packets still held pass, and the queue goes with the socket.
          for (const auto& [when, id] : due) {
              const nfqnl_msg_verdict_hdr verdict{.verdict = htonl(NF_ACCEPT), .id = htonl(id)};
              const std::string pass = queueMessage(NFQNL_MSG_VERDICT, 0, {{NFQA_VERDICT_HDR, bytesOf(verdict)}});
              (void)::send(queue, pass.data(), pass.size(), 0);
          }
          ::close(queue);
      })
{
    EXPECT_TRUE(eventually("the packet queue of machine " + std::to_string(machine),
                           [&] { return ready || failed; }));
}

Delayer::~Delayer()
{
    thread.request_stop();
}
