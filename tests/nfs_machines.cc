// SPDX-License-Identifier: MIT
// The NFS tests' three guest machines: the programs of the NFS service and
// their configuration in their initramfs, the server's disk and exports, the
// cables between them, their boots and power cuts, and the server's count of
// the calls it answered.

#include "nfs_machines.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <unistd.h>

#ifndef TOLVEND_NFS_TOOL
#error "TOLVEND_NFS_TOOL names the client machines' static helper"
#endif

namespace {

namespace fs = std::filesystem;

// The server's address on the cable to each client, and the client's.
std::string serverAddress(int client)
{
    return "10.39." + std::to_string(client + 1) + ".1";
}
std::string clientAddress(int client)
{
    return "10.39." + std::to_string(client + 1) + ".2";
}

// What a guest's shell script needs first: the programs of the initramfs on
// PATH (busybox's shell runs its own applets before any on PATH: its tc,
// which knows no netem, is passed over by naming /usr/sbin/tc).
constexpr const char* preamble = "export PATH=/bin:/usr/sbin\n";

// The fake server of the client machines: it records the key it got under
// its launcher's process id, in /run/handed, and on the console (which the
// host keeps when the machine's power is cut), and exits 0.
constexpr const char* fakeServer = R"sh(#!/bin/sh
[ "$1" = -k ] || exit 64
mkdir -p /run/handed
printf '%s' "$2" > /run/handed/$PPID
echo "handed $PPID $2" > /dev/console
)sh";

const char* exportOf(NfsMount mount)
{
    return mount == NfsMount::async ? "async" : "sync";
}

std::string mountPoint(NfsVersion version, NfsMount mount)
{
    std::string point = version == NfsVersion::v3 ? "/mnt/v3" : "/mnt/v4";
    if (mount == NfsMount::async)
        point += "a";
    if (mount == NfsMount::soft)
        point += "s";
    return point;
}

// The server's NFS calls, by their numbers: NFSv3's procedures, and the
// operations within NFSv4's compounds.
constexpr const char* v3Procedures[] = {"NULL",    "GETATTR", "SETATTR", "LOOKUP", "ACCESS",      "READLINK",
                                        "READ",    "WRITE",   "CREATE",  "MKDIR",  "SYMLINK",     "MKNOD",
                                        "REMOVE",  "RMDIR",   "RENAME",  "LINK",   "READDIR",     "READDIRPLUS",
                                        "FSSTAT",  "FSINFO",  "PATHCONF", "COMMIT"};
constexpr const char* v4Operations[] = {
    "OP0", "OP1", "OP2", "ACCESS", "CLOSE", "COMMIT", "CREATE", "DELEGPURGE", "DELEGRETURN", "GETATTR",
    "GETFH", "LINK", "LOCK", "LOCKT", "LOCKU", "LOOKUP", "LOOKUPP", "NVERIFY", "OPEN", "OPENATTR",
    "OPEN_CONFIRM", "OPEN_DOWNGRADE", "PUTFH", "PUTPUBFH", "PUTROOTFH", "READ", "READDIR", "READLINK",
    "REMOVE", "RENAME", "RENEW", "RESTOREFH", "SAVEFH", "SECINFO", "SETATTR", "SETCLIENTID",
    "SETCLIENTID_CONFIRM", "VERIFY", "WRITE", "RELEASE_LOCKOWNER", "BACKCHANNEL_CTL", "BIND_CONN_TO_SESSION",
    "EXCHANGE_ID", "CREATE_SESSION", "DESTROY_SESSION", "FREE_STATEID", "GET_DIR_DELEGATION",
    "GETDEVICEINFO", "GETDEVICELIST", "LAYOUTCOMMIT", "LAYOUTGET", "LAYOUTRETURN", "SECINFO_NO_NAME",
    "SEQUENCE", "SET_SSV", "TEST_STATEID", "WANT_DELEGATION", "DESTROY_CLIENTID", "RECLAIM_COMPLETE",
    "ALLOCATE", "COPY", "COPY_NOTIFY", "DEALLOCATE", "IO_ADVISE", "LAYOUTERROR", "LAYOUTSTATS",
    "OFFLOAD_CANCEL", "OFFLOAD_STATUS", "READ_PLUS", "SEEK", "WRITE_SAME", "CLONE", "GETXATTR", "SETXATTR",
    "LISTXATTRS", "REMOVEXATTR"};

// Where `name` is installed here, or "".
std::string installed(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return fs::canonical(path);
    }
    return "";
}

} // namespace

const char* nameOf(NfsVersion version)
{
    return version == NfsVersion::v3 ? "NFSv3" : "NFSv4.2";
}

std::string clientKeys(NfsVersion version, NfsMount mount)
{
    return mountPoint(version, mount) + "/keys";
}

std::string serverKeys(NfsMount mount)
{
    return std::string("/srv/") + exportOf(mount) + "/keys";
}

// The host files of a machine's initramfs: the files of the NFS service's
// configuration, and in `programs` the paths of `names` (found here; the
// guest takes each at its own path, with its shared libraries).
std::string NfsMachines::prepare(const std::string& name, const std::vector<std::string>& names,
                                 std::vector<std::pair<std::string, std::string>>& files,
                                 std::vector<std::string>& programs, std::string& failure)
{
    for (const std::string& program : names) {
        const std::string path = installed(program);
        if (path.empty()) {
            failure = program + " is not installed (tools/install-deps installs nfs-kernel-server, nfs-common, "
                                "rpcbind and iproute2)";
            return "";
        }
        programs.push_back(path);
    }
    // libtirpc's list of transports, and the names of protocols, services
    // and RPC programs that the daemons look up.
    for (const char* file : {"/etc/netconfig", "/etc/protocols", "/etc/services", "/etc/rpc"}) {
        if (!exists(file)) {
            failure = std::string(file) + " is missing";
            return "";
        }
        files.emplace_back(file, file);
    }
    const std::string etc = dir / ("etc-" + name);
    fs::create_directories(etc);
    writeFile(etc + "/passwd", "root:x:0:0:root:/:/bin/sh\n_rpc:x:100:65534::/run/rpcbind:/bin/false\n"
                               "statd:x:101:65534::/var/lib/nfs:/bin/false\nnobody:x:65534:65534::/:/bin/false\n");
    writeFile(etc + "/group", "root:x:0:\nnogroup:x:65534:\n");
    writeFile(etc + "/hosts", "127.0.0.1 localhost\n");
    for (const char* file : {"passwd", "group", "hosts"})
        files.emplace_back(etc + "/" + file, std::string("/etc/") + file);
    return etc;
}

NfsMachines::NfsMachines(int leaseSeconds) : lease(leaseSeconds)
{
    std::string failure;
    const std::string etc = prepare("server", {"rpc.nfsd", "rpc.mountd", "exportfs", "rpcbind", "rpc.statd", "tc"},
                                    serverFiles, serverPrograms, failure);
    if (etc.empty()) {
        why = failure;
        return;
    }
    writeFile(etc + "/exports", "/srv/sync 10.39.0.0/16(rw,sync,no_subtree_check,no_root_squash,fsid=1)\n"
                                "/srv/async 10.39.0.0/16(rw,async,no_subtree_check,no_root_squash,fsid=2)\n");
    serverFiles.emplace_back(etc + "/exports", "/etc/exports");
    if (prepare("client", {"rpcbind", "rpc.statd", "mount.nfs", "tc"}, clientFiles, clientPrograms, failure).empty()) {
        why = failure;
        return;
    }
    writeFile(dir / "tolvend", fakeServer, 0755);
    clientFiles.emplace_back(TOLVEND_LAUNCHER, "/bin/tolvend-launcher");
    clientFiles.emplace_back(TOLVEND_NFS_TOOL, "/bin/nfs-tool");
    clientFiles.emplace_back(dir / "tolvend", "/bin/tolvend");

    // The server's disk: an ext4 file system, made here (no root needed).
    disk = dir / "server.img";
    {
        std::ofstream image(disk);
    }
    fs::resize_file(disk, 64 << 20);
    const Outcome made = runBounded({"sh", "-c", "PATH=$PATH:/sbin:/usr/sbin exec mkfs.ext4 -F -q \"$1\"", "mkfs", disk});
    if (made.status != 0) {
        why = "mkfs.ext4 " + disk + ": " + made.out + made.err;
        return;
    }
    if (!bootServer(failure)) {
        why = failure;
        return;
    }
    for (int i = 0; i < 2; ++i)
        if (!bootClient(i, failure)) {
            why = failure;
            return;
        }
    // A server that has just started takes no new NFSv4 open until its grace
    // period is over (in which clients reclaim what they held before): an
    // exclusive creation waits for it.
    const GuestReply over =
        onClient(0, "set -C; rm -f /mnt/v4/.grace-over; : > /mnt/v4/.grace-over", std::chrono::seconds(lease + 60));
    if (over.status != 0) {
        why = "the server's grace period did not end: " + over.out + over.err;
        return;
    }
    ready = true;
}

bool NfsMachines::bootServer(std::string& failure)
{
    server.reset();
    const std::string boot = dir / ("server-" + std::to_string(++serverBoots));
    fs::create_directory(boot);
    std::vector<GuestCable> cables;
    for (int i = 0; i < 2; ++i) {
        // (a socket left by the machine's last boot would refuse the new one)
        ::unlink((dir / ("server-" + std::to_string(i) + ".sock")).c_str());
        cables.push_back({dir / ("server-" + std::to_string(i) + ".sock"), dir / ("client-" + std::to_string(i) + ".sock"),
                          "52:54:00:39:0" + std::to_string(i + 1) + ":01"});
    }
    server = std::make_unique<Guest>(GuestPlan{.dir = boot,
                                               .modules = {"nfsd", "sch_netem"},
                                               .files = serverFiles,
                                               .programs = serverPrograms,
                                               .disks = {{disk, ""}},
                                               .cables = cables});
    if (!server->ready) {
        failure = "the server machine: " + server->why;
        return false;
    }
    // The NFS service as Debian's nfs-kernel-server starts it, its state
    // (statd's list of clients, the NFSv4 clients' records) on the disk.
    const std::string leaseText = std::to_string(lease);
    const GuestReply started = onServer(
        "set -e\nhostname nfs-server\nip link set lo up\n"
        "ip addr add " + serverAddress(0) + "/24 dev eth0\nip link set eth0 up\n"
        "ip addr add " + serverAddress(1) + "/24 dev eth1\nip link set eth1 up\n"
        "mkdir -p /srv /var/lib/nfs /run/rpcbind\nmount -t ext4 /dev/vda /srv\n"
        "mkdir -p /srv/sync/keys /srv/async/keys /srv/nfs-state/sm /srv/nfs-state/sm.bak /srv/nfs-state/v4recovery\n"
        "mount -o bind /srv/nfs-state /var/lib/nfs\n"
        "touch /var/lib/nfs/etab /var/lib/nfs/rmtab\n"
        "mount -t nfsd nfsd /proc/fs/nfsd\n"
        "echo " + leaseText + " > /proc/fs/nfsd/nfsv4leasetime\necho " + leaseText + " > /proc/fs/nfsd/nfsv4gracetime\n"
        "rpcbind -w\nrpc.statd\nexportfs -ra\nrpc.mountd\nrpc.nfsd 8\n");
    if (started.status != 0) {
        failure = "the NFS service on the server machine did not start: " + started.out + started.err +
                  "\nconsole:\n" + server->console();
        return false;
    }
    return true;
}

bool NfsMachines::bootClient(int i, std::string& failure)
{
    clients[i].reset();
    const std::string n = std::to_string(i);
    const std::string boot = dir / ("client-" + n + "-" + std::to_string(++clientBoots[i]));
    fs::create_directory(boot);
    ::unlink((dir / ("client-" + n + ".sock")).c_str());
    clients[i] = std::make_unique<Guest>(
        GuestPlan{.dir = boot,
                  .modules = {"nfsv3", "nfsv4", "sch_netem"},
                  .files = clientFiles,
                  .programs = clientPrograms,
                  .cables = {{dir / ("client-" + n + ".sock"), dir / ("server-" + n + ".sock"), "52:54:00:39:1" + n + ":01"}}});
    if (!clients[i]->ready) {
        failure = "client machine " + n + ": " + clients[i]->why;
        return false;
    }
    std::string mounts;
    for (NfsVersion version : {NfsVersion::v3, NfsVersion::v4})
        for (NfsMount mount : {NfsMount::hard, NfsMount::async, NfsMount::soft}) {
            std::string options = version == NfsVersion::v3 ? "vers=3" : "vers=4.2";
            if (mount == NfsMount::soft)
                options += ",soft,timeo=20,retrans=1";
            mounts += "mkdir -p " + mountPoint(version, mount) + "\nmount.nfs " + serverAddress(i) + ":/srv/" +
                      exportOf(mount) + " " + mountPoint(version, mount) + " -o " + options + "\n";
        }
    // Each machine its own name: an NFSv4 client is known to the server by it.
    const GuestReply mounted = onClient(
        i, "set -e\nhostname nfs-client-" + n + "\nip link set lo up\n"
           "ip addr add " + clientAddress(i) + "/24 dev eth0\nip link set eth0 up\n"
           "mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /run/rpcbind\nrpcbind -w\nrpc.statd\n" + mounts);
    if (mounted.status != 0) {
        failure = "client machine " + n + " did not mount the exports: " + mounted.out + mounted.err +
                  "\nconsole:\n" + clients[i]->console() + "\nthe server's console:\n" + server->console();
        return false;
    }
    return true;
}

GuestReply NfsMachines::onServer(const std::string& script, std::chrono::milliseconds limit)
{
    if (!server)
        return {.status = -1, .out = "", .err = "no server machine"};
    return server->run(preamble + script, limit);
}

GuestReply NfsMachines::onClient(int i, const std::string& script, std::chrono::milliseconds limit)
{
    if (!clients[i])
        return {.status = -1, .out = "", .err = "no client machine"};
    return clients[i]->run(preamble + script, limit);
}

void NfsMachines::cutServer()
{
    // (only signalled: the guest reaps its qemu when it is ended)
    if (server && server->pid() > 0)
        ::kill(server->pid(), SIGKILL);
}

void NfsMachines::cutClient(int i)
{
    if (clients[i] && clients[i]->pid() > 0)
        ::kill(clients[i]->pid(), SIGKILL);
}

bool NfsMachines::pauseServer(bool paused)
{
    return server && server->pid() > 0 && ::kill(server->pid(), paused ? SIGSTOP : SIGCONT) == 0;
}

NfsCalls NfsMachines::calls()
{
    NfsCalls counted;
    const GuestReply read = onServer("cat /proc/net/rpc/nfsd");
    for (const std::string& line : lines(read.out)) {
        std::istringstream words(line);
        std::string kind;
        long count = 0;
        words >> kind >> count;
        if (kind != "proc3" && kind != "proc4ops")
            continue;
        for (long n = 0, value = 0; n < count && words >> value; ++n) {
            const std::string name = kind == "proc3" ? (n < std::ssize(v3Procedures) ? v3Procedures[n] : "PROC" + std::to_string(n))
                                                     : "v4:" + std::string(n < std::ssize(v4Operations) ? v4Operations[n]
                                                                                                         : "OP" + std::to_string(n));
            if (value != 0)
                counted[name] = value;
        }
    }
    return counted;
}

NfsCalls operator-(const NfsCalls& after, const NfsCalls& before)
{
    NfsCalls added;
    for (const auto& [name, count] : after) {
        auto was = before.find(name);
        const long more = count - (was == before.end() ? 0 : was->second);
        if (more != 0)
            added[name] = more;
    }
    return added;
}

std::string describe(const NfsCalls& calls)
{
    std::string text;
    for (const auto& [name, count] : calls)
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
    return text.empty() ? "none" : text;
}
