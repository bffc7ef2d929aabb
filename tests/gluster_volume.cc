// SPDX-License-Identifier: MIT
// The GlusterFS of a test: its daemons, volumes and mounts, and the faults
// done to them.

#include "gluster_volume.h"

#include "proc_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The name of the log that GlusterFS keeps of a brick or a mount at `path`:
// the path without its first slash, the others turned into dashes.
std::string logName(const std::string& path)
{
    std::string name = path.substr(1);
    std::ranges::replace(name, '/', '-');
    return name + ".log";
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

    if (!enter())
        return;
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
        !ownTmp() || !makeNetwork(2) || !step({"glusterd", "-f", root / "glusterd.vol"}, {glusterdLog()}))
        return;
    GlusterVolume* const slots[] = {&single, &mirrored, &arbitrated};
    for (VolumeKind kind : kinds)
        if (!makeVolume(*slots[static_cast<size_t>(kind)], kind, settings))
            return;
    // The bricks' ports are known once they run.
    for (VolumeKind kind : kinds)
        if (!cutBricksApart(volume(kind)))
            return;
    if (!loadFaults())
        return;
    for (VolumeKind kind : kinds)
        if (!mountVolume(volume(kind)))
            return;
    if (!openFaults())
        return;
    for (VolumeKind kind : kinds) {
        if (auto up = connected(volume(kind)); !up) {
            why = up.message();
            return;
        }
    }
    ready = true;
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
        cutPort(list, port);
    }
    return true;
}

testing::AssertionResult GlusterCluster::turnBrickCut(int machine, const std::string& brick, bool on)
{
    const auto found = brickLists.find(brick);
    if (found == brickLists.end())
        return testing::AssertionFailure() << "no brick " << brick;
    return turnList(machine, found->second, on);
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
    return onMachine(machine, {"mount", "-t", "glusterfs", std::string(serverAddress) + ":/" + volume.name, mount});
}

bool GlusterCluster::mountVolume(const GlusterVolume& volume)
{
    return step(mountOn(0, volume, volume.one), {clientLog(volume.one)}) &&
           step(mountOn(1, volume, volume.two), {clientLog(volume.two)});
}

pid_t GlusterCluster::processWhere(const std::string& option, const std::string& value) const
{
    // The cluster's paths hold no spaces.
    const std::string wanted = " " + option + " " + value + " ";
    return process([&](const std::string& commandLine) { return (" " + commandLine + " ").contains(wanted); });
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
    if (const std::string failed = attempt({gluster({"volume", "set", volume.name, option, value})}, {{glusterdLog()}});
        !failed.empty())
        return testing::AssertionFailure() << failed;
    return testing::AssertionSuccess();
}

testing::AssertionResult GlusterCluster::restartBricks(const GlusterVolume& volume, pid_t killed)
{
    if (auto gone = reaped(killed, "brick"); !gone)
        return gone;
    std::vector<std::string> logs{glusterdLog()};
    for (const std::string& brick : volume.bricks)
        logs.push_back(brickLog(brick));
    if (const std::string failed = attempt({gluster({"volume", "start", volume.name, "force"})}, {logs});
        !failed.empty())
        return testing::AssertionFailure() << failed;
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
                return gone;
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
    if (auto again = Machines::remount(mount, killed, mountOn(mount == volume.one ? 0 : 1, volume, mount),
                                       {clientLog(mount)});
        !again)
        return again;
    return connected(volume);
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
