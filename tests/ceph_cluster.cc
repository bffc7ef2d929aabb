// SPDX-License-Identifier: MIT
// The CephFS of a test: its daemons and mounts, the state it reports, and
// the daemons started again after a fault.

#include "ceph_cluster.h"

#include "proc_files.h"

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

namespace {

// How long the cluster may take to become whole.
constexpr std::chrono::milliseconds wholeLimit{120'000};

// The command line of the ceph command-line tool with `args`, which gives
// up on a monitor that does not answer.
std::vector<std::string> ceph(std::vector<std::string> args)
{
    args.insert(args.begin(), {"ceph", "--connect-timeout", "20"});
    return args;
}

// The command line that starts the daemon `name` ("osd.0", "mds.a", ...);
// the client "client.one" or "client.two" mounts at `mount`. Its process
// keeps it as its command line, by which it is found again.
std::vector<std::string> daemonCommand(const std::string& name, const std::string& mount = "")
{
    const std::string type = name.substr(0, name.find('.'));
    const std::string id = name.substr(name.find('.') + 1);
    if (type == "client")
        return {"ceph-fuse", "--id", id, mount};
    return {"ceph-" + type, "-i", id};
}

// A new cephx secret as a keyring holds it: in Base64, the key's type
// (AES), the time it was made (left at zero) and its 16 random bytes, the
// numbers little-endian.
std::string newSecret()
{
    char key[28] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0};
    if (::getrandom(key + 12, 16, 0) != 16)
        throw std::runtime_error("getrandom");
    return base64(std::string_view(key, sizeof key));
}

// A new random UUID, as the kernel makes one.
std::string newUuid()
{
    return readWhole("/proc/sys/kernel/random/uuid").substr(0, 36);
}

// Whether the cluster's status (`ceph status`) shows it whole, but for the
// clients, as `wholeState` says.
bool isWhole(const std::string& status)
{
    return std::regex_search(status, std::regex(R"(osd: 2 osds: 2 up \([^)]*\), 2 in)")) &&
           status.contains("mds: 1/1 daemons up, 1 standby") && placementGroupsClean(status);
}
constexpr const char* wholeState =
    "both OSDs up and in, every placement group active and clean, one MDS active and one standing by";

} // namespace

bool placementGroupsClean(const std::string& status)
{
    // "pools:   3 pools, 17 pgs" and, when every one is clean, the one state
    // "pgs:     17 active+clean".
    std::smatch pools;
    if (!std::regex_search(status, pools, std::regex(R"(pools: +\d+ pools, (\d+) pgs)")))
        return false;
    return std::regex_search(status, std::regex(R"(\n +pgs: +)" + pools[1].str() + R"( active\+clean\n)"));
}

CephCluster::CephCluster() : one(root / "one"), two(root / "two")
{
    why = whyNoFuse("to mount and to make namespaces");
    if (why.empty())
        why = notInstalled({"/usr/bin/ceph-mon", "/usr/bin/ceph-mgr", "/usr/bin/ceph-osd", "/usr/bin/ceph-mds",
                            "/usr/bin/ceph-fuse", "/usr/bin/ceph", "/usr/bin/catatonit"},
                           "ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse ceph-common catatonit");
    if (!why.empty())
        return;
    for (const char* dir : {"etc", "lib", "log", "run", "crash", "mon/a", "mgr/x", "osd/0", "osd/1", "mds/a", "mds/b",
                            "one", "two"})
        std::filesystem::create_directories(root / dir);
    const std::string fsid = newUuid();
    // Every place that a daemon or a client writes to is the cluster's own
    // ($name: "osd.0", "client.one", ...), and the timeouts are those of a
    // cluster on one machine that is tested for faults:
    // - a killed OSD is reported at once, by the one OSD there is to report
    //   it, and a silent one after 4 s;
    // - the monitor takes an MDS that sent no beacon for `mdsBeaconGrace`
    //   for failed, also in the first minute of its quorum (where it would
    //   wait a minute by default), and looks for such every second, not
    //   every 5 s;
    // - the manager collects the state of the placement groups every second,
    //   so that a wait for them to be clean ends soon;
    // - the monitor commits the changes to its maps after 0.1 s, not 1 s (a
    //   start of the cluster is a series of such changes).
    // Each OSD is a BlueStore in a sparse file of 1 GiB, with small caches.
    writeFile(root / "etc/ceph.conf",
              "[global]\n"
              "fsid = " + fsid + "\n"
              "mon_host = v2:127.0.0.1:3300\n"
              "public_addr = 127.0.0.1\n"
              "ms_bind_msgr1 = false\n"
              "auth_allow_insecure_global_id_reclaim = false\n"
              "keyring = " + root / "keyring" + "\n"
              "run_dir = " + root / "run" + "\n"
              "admin_socket = " + root / "run/$name.asok" + "\n"
              "pid_file = " + root / "run/$name.pid" + "\n"
              "log_file = " + root / "log/$name.log" + "\n"
              "mon_cluster_log_file = " + root / "log/cluster.log" + "\n"
              "crash_dir = " + root / "crash" + "\n"
              "mon_data = " + root / "mon/$id" + "\n"
              "mgr_data = " + root / "mgr/$id" + "\n"
              "osd_data = " + root / "osd/$id" + "\n"
              "mds_data = " + root / "mds/$id" + "\n"
              "osd_pool_default_size = 2\n"
              "osd_pool_default_min_size = 1\n"
              "osd_pool_default_pg_autoscale_mode = off\n"
              "osd_crush_chooseleaf_type = 0\n"
              "mon_osd_min_down_reporters = 1\n"
              "osd_heartbeat_interval = 1\n"
              "osd_heartbeat_grace = 4\n"
              "mds_beacon_interval = 1\n"
              "mds_beacon_grace = " + std::to_string(mdsBeaconGrace.count()) + "\n"
              "mds_beacon_mon_down_grace = " + std::to_string(mdsBeaconGrace.count()) + "\n"
              "mon_tick_interval = 1\n"
              "mgr_stats_period = 1\n"
              "paxos_propose_interval = 0.1\n"
              "osd_objectstore = bluestore\n"
              "bluestore_block_size = 1073741824\n"
              "bluestore_cache_autotune = false\n"
              "bluestore_cache_size = 67108864\n"
              "mds_cache_memory_limit = 67108864\n"
              "client_mount_timeout = 60\n"
              "[client.admin]\n"
              "admin_socket =\n");

    if (!enter())
        return;
    // The daemons find places of the cluster's own also where they look by
    // default.
    if (!step({"ip", "link", "set", "lo", "up"}) || !step({"mount", "--bind", root / "etc", "/etc/ceph"}) ||
        !step({"mount", "--bind", root / "lib", "/var/lib/ceph"}) ||
        !step({"mount", "--bind", root / "log", "/var/log/ceph"}) ||
        !step({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"}))
        return;

    // One keyring holds the keys of all, with what each may do: the monitor
    // takes them in when it is made, and every daemon and client finds its
    // own there.
    std::string keyring;
    for (const auto& [name, caps] : std::initializer_list<std::pair<std::string, std::string>>{
             {"mon.", "mon = \"allow *\""},
             {"client.admin", "mon = \"allow *\"\nosd = \"allow *\"\nmds = \"allow *\"\nmgr = \"allow *\""},
             {"mgr.x", "mon = \"allow profile mgr\"\nosd = \"allow *\"\nmds = \"allow *\""},
             {"osd.0", "mon = \"allow profile osd\"\nmgr = \"allow profile osd\"\nosd = \"allow *\""},
             {"osd.1", "mon = \"allow profile osd\"\nmgr = \"allow profile osd\"\nosd = \"allow *\""},
             {"mds.a", "mon = \"allow profile mds\"\nmgr = \"allow profile mds\"\nosd = \"allow *\"\nmds = \"allow\""},
             {"mds.b", "mon = \"allow profile mds\"\nmgr = \"allow profile mds\"\nosd = \"allow *\"\nmds = \"allow\""},
             {"client.one", "mon = \"allow r\"\nmds = \"allow rw\"\nosd = \"allow rw\""},
             {"client.two", "mon = \"allow r\"\nmds = \"allow rw\"\nosd = \"allow rw\""}}) {
        keyring += "[" + name + "]\nkey = " + newSecret() + "\n";
        for (const std::string& cap : lines(caps))
            keyring += "caps " + cap + "\n";
    }
    writeFile(root / "keyring", keyring, 0600);
    const std::string osdIds[] = {newUuid(), newUuid()};
    if (!step({"monmaptool", "--create", "--fsid", fsid, "--addv", "a", "[v2:127.0.0.1:3300]", root / "monmap"}) ||
        !step({"ceph-mon", "--mkfs", "-i", "a", "--monmap", root / "monmap"}, {logOf("mon.a")}) ||
        !step(daemonCommand("mon.a"), {logOf("mon.a")}))
        return;
    // The pools and the file system are the monitor's to make; the session
    // timeout of the file system bounds how long a dead client holds on to
    // its capabilities. One ceph command line takes them all on its standard
    // input; it says "Error" for each that fails.
    const std::vector<std::string> commands{
        "osd new " + osdIds[0] + " 0",
        "osd new " + osdIds[1] + " 1",
        "osd pool create metadata 8",
        "osd pool create data 8",
        "fs new cephfs metadata data",
        "fs set cephfs session_timeout " + std::to_string(sessionTimeout.count()),
    };
    std::vector<std::string> batch{"sh", "-c", "printf '%s\\n' \"$@\" | ceph --connect-timeout 20", "sh"};
    batch.insert(batch.end(), commands.begin(), commands.end());
    if (Outcome outcome = runBounded(inside(batch));
        !exitedWith(outcome.status, 0) || ("\n" + outcome.err).contains("\nError")) {
        why = "ceph: " + outcome.out + outcome.err + report({logOf("mon.a")});
        return;
    }
    // Both OSDs made and started at once, beside the manager and the MDSs.
    if (!steps({daemonCommand("mgr.x"),
                {"sh", "-c", "ceph-osd -i 0 --mkfs --osd-uuid " + osdIds[0] + " && ceph-osd -i 0"},
                {"sh", "-c", "ceph-osd -i 1 --mkfs --osd-uuid " + osdIds[1] + " && ceph-osd -i 1"},
                daemonCommand("mds.a")},
               {{logOf("mgr.x")}, {logOf("osd.0")}, {logOf("osd.1")}, {logOf("mds.a")}}) ||
        !step(daemonCommand("mds.b"), {logOf("mds.b")}))
        return;
    if (auto up = await(wholeState, isWhole); !up) {
        why = up.message();
        return;
    }
    if (!step(daemonCommand("client.one", one), {logOf("client.one")}) ||
        !step(daemonCommand("client.two", two), {logOf("client.two")}))
        return;
    if (auto up = whole(); !up) {
        why = up.message();
        return;
    }
    ready = true;
}

std::string CephCluster::logOf(const std::string& name) const
{
    return root / ("log/" + name + ".log");
}

std::string CephCluster::state() const
{
    Outcome status = runBounded(inside(ceph({"status"})));
    return "\nceph status: " + status.out + status.err;
}

testing::AssertionResult CephCluster::await(const std::string& awaited,
                                            const std::function<bool(const std::string& status)>& holds) const
{
    std::string status;
    auto seen = eventually(awaited, [&] {
        Outcome outcome = runBounded(inside(ceph({"status"})));
        status = outcome.out + outcome.err;
        if (exitedWith(outcome.status, 0) && holds(status))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
    }, wholeLimit);
    if (!seen)
        return seen << "; the last status:\n" << status;
    return seen;
}

testing::AssertionResult CephCluster::whole() const
{
    if (auto state = await(wholeState, isWhole); !state)
        return state;
    const std::string mounts = readWhole(reach("/proc/1/mounts")); // as the first process there sees them
    for (const std::string& mount : {one, two})
        if (!mounts.contains(" " + mount + " fuse.ceph-fuse "))
            return testing::AssertionFailure() << "nothing is mounted at " << mount << "; the mounts:\n" << mounts;
    return testing::AssertionSuccess();
}

pid_t CephCluster::process(const std::string& name) const
{
    const std::string command = commandText(daemonCommand(name, name == "client.one" ? one : two));
    return Machines::process([&](const std::string& commandLine) { return commandLine == command; });
}

std::string CephCluster::activeMds() const
{
    // "cephfs:1 {0=a=up:active} 1 up:standby"
    Outcome outcome = runBounded(inside(ceph({"mds", "stat"})));
    std::smatch active;
    if (!exitedWith(outcome.status, 0) || !std::regex_search(outcome.out, active, std::regex(R"(\{0=(\w+)=up:active\})")))
        return "";
    return "mds." + active[1].str();
}

testing::AssertionResult CephCluster::restart(const std::string& name, pid_t killed)
{
    if (auto gone = reaped(killed, name); !gone)
        return gone;
    if (const std::string failed = attempt({daemonCommand(name)}, {{logOf(name)}}); !failed.empty())
        return testing::AssertionFailure() << failed;
    return whole();
}

testing::AssertionResult CephCluster::remountTwo(pid_t killed)
{
    if (auto again = remount(two, killed, daemonCommand("client.two", two), {logOf("client.two")}); !again)
        return again;
    return whole();
}

long CephCluster::residentKiB() const
{
    long total = 0;
    for (pid_t pid : processes())
        for (const std::string& line : lines(readWhole("/proc/" + std::to_string(pid) + "/status")))
            if (line.starts_with("VmRSS:"))
                total += std::stol(line.substr(6));
    return total;
}
