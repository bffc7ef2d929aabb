// SPDX-License-Identifier: MIT
#pragma once

// Three guest machines of the NFS tests, joined only to each other: a
// server, the kernel's own NFS server (nfsd, with rpcbind, rpc.mountd and
// rpc.statd from Debian's nfs-kernel-server, nfs-common and rpcbind, their
// shared libraries beside them in its initramfs) exporting two directories
// of an ext4 disk, one `sync` and one `async`; and two clients, each on a
// cable of its own to the server (unix datagram sockets between qemu's: no
// packet leaves them), mounting both with default options (hard, attribute
// caching on), over NFSv3 and NFSv4.2, and the `sync` one once more `soft`.
// Any of them can lose its power and boot again; the server's disk keeps
// only what the server wrote to it.

#include "guest.h"

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum class NfsVersion { v3, v4 };
const char* nameOf(NfsVersion version); // "NFSv3", "NFSv4.2"

// What a client mounts of the server.
enum class NfsMount {
    hard,  // the `sync` export, default options
    async, // the `async` export, default options
    soft,  // the `sync` export, `soft,timeo=20,retrans=1`: a call fails after about 4 s without an answer
};

// The key directory of `mount` over `version`, as a client reaches it
// ("/mnt/v3/keys"), and the directory of that export on the server's disk,
// as the server reaches it ("/srv/sync/keys").
std::string clientKeys(NfsVersion version, NfsMount mount = NfsMount::hard);
std::string serverKeys(NfsMount mount = NfsMount::hard);

// The NFS calls that the server answered, by their names ("GETATTR",
// "v4:OPEN"), as its /proc/net/rpc/nfsd counts them.
using NfsCalls = std::map<std::string, long>;

struct NfsMachines {
    // The server's NFSv4 lease and grace period, in seconds (nfsd's default
    // is 90; the test command's rounds take a shorter one).
    explicit NfsMachines(int leaseSeconds);
    NfsMachines(const NfsMachines&) = delete;
    NfsMachines& operator=(const NfsMachines&) = delete;
    bool ready = false;
    std::string why;
    int lease;

    TempDir dir;
    std::unique_ptr<Guest> server;
    std::array<std::unique_ptr<Guest>, 2> clients;

    // Runs `script` on the server or on client `i`, with the NFS programs
    // on PATH; a failure to answer in `limit` is one with status -1.
    GuestReply onServer(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(120));
    GuestReply onClient(int i, const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(120));

    // The server's machine loses its power, or client `i`'s does: its qemu
    // is killed at once. Safe to call while another thread waits for that
    // machine's answer, which then comes back with status -1.
    void cutServer();
    void cutClient(int i);
    // Boots the server again on the disk it had, and starts its NFS
    // service; boots client `i` again and mounts the exports. Each boot has
    // a directory of its own (its console and logs stay).
    bool bootServer(std::string& failure);
    bool bootClient(int i, std::string& failure);
    // Stops the server's machine (SIGSTOP to its qemu: no packet is
    // answered, none is refused) or lets it go on.
    bool pauseServer(bool paused);

    // What the server has answered so far.
    NfsCalls calls();

private:
    std::string prepare(const std::string& name, const std::vector<std::string>& names,
                        std::vector<std::pair<std::string, std::string>>& files, std::vector<std::string>& programs,
                        std::string& failure);
    std::vector<std::pair<std::string, std::string>> serverFiles, clientFiles;
    std::vector<std::string> serverPrograms, clientPrograms;
    std::string disk;
    int serverBoots = 0;
    std::array<int, 2> clientBoots{};
};

// The calls in `after` that are not in `before`, by name; none of them
// zero.
NfsCalls operator-(const NfsCalls& after, const NfsCalls& before);
std::string describe(const NfsCalls& calls); // "GETATTR 1, ACCESS 1" or "none"

// Ends the test as skipped unless `machines` booted; in continuous
// integration it fails instead.
#define REQUIRE_NFS_MACHINES(machines) REQUIRE_AT_HAND((machines).ready, "NFS machines", (machines).why)
