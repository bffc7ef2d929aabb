// SPDX-License-Identifier: MIT
#pragma once

// A GlusterFS of the test's own, as machines that share a network volume
// see one: glusterd with its working directory under a temporary directory,
// the bricks of the volumes a test asks for (one brick, a replica of two, a
// replica of two with an arbiter), each volume mounted by two FUSE clients
// that stand for two machines.
//
// All of it runs in namespaces of its own (mount, network, PID: Machines), whose
// first process is a child of the test: the mounts are seen only there, the
// sockets and ports are its own, nothing reaches a glusterd of the system,
// and ending that first process ends every daemon, brick and client and
// drops every mount, also when the test process is killed. There, the
// places where GlusterFS keeps its state, logs, sockets and temporary files
// (/var/lib/glusterd, /var/log/glusterfs, /run, /tmp) are the cluster's
// own, and of the machine's /tmp only the cluster's directory and the
// launcher's build directory are seen: a cluster of another test beside it
// never meets it, and a launcher built under /tmp is there.
//
// The network is the cluster's own too (Machines): glusterd and the bricks
// serve at `serverAddress` on the bridge, and the first client of every
// volume runs on machine 0, the second on machine 1, each with the network
// faults of its machine.

#include "key_helpers.h"
#include "machines.h"

#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct GlusterVolume {
    std::string name;                // empty where the cluster has no such volume
    std::vector<std::string> bricks; // their directories, as glusterd serves them
    std::string one;                 // where the first client (machine 0) mounts it
    std::string two;                 // where the second client (machine 1) mounts it
};

enum class VolumeKind {
    single,     // one brick
    mirrored,   // two bricks, each a replica of the other
    arbitrated, // two bricks and an arbiter that keeps their names and status only
};

struct GlusterCluster : Machines {
    // A cluster with the volumes `kinds`, each with the options `settings`
    // (name and value, as `gluster volume set` takes them) before it starts.
    explicit GlusterCluster(std::vector<VolumeKind> kinds = {VolumeKind::single, VolumeKind::mirrored},
                            std::vector<std::pair<std::string, std::string>> settings = {});

    GlusterVolume single;
    GlusterVolume mirrored;
    GlusterVolume arbitrated;

    const GlusterVolume& volume(VolumeKind kind) const;

    // Reads `path`, a file on a mount of the cluster, into `content`; where
    // it cannot, says why, with the report of the client of that mount.
    testing::AssertionResult read(const std::string& path, std::string& content) const;

    // The logs that a report shows the last lines of (Machines::report).
    std::string glusterdLog() const;
    std::string brickLog(const std::string& brick) const;
    std::string clientLog(const std::string& mount) const;

    // The process of the brick in the directory `brick`, or of the client
    // that mounts at `mount`, by its id as this process sees it; -1 when
    // none runs.
    pid_t brickProcess(const std::string& brick) const;
    pid_t clientProcess(const std::string& mount) const;

    // Starts the bricks of `volume` that are not running, once the process
    // `killed` of one of them has been reaped (until then glusterd takes it
    // for running and does nothing), and waits until both clients are
    // connected to every brick again.
    testing::AssertionResult restartBricks(const GlusterVolume& volume, pid_t killed);
    // Kills every brick of `volume` and starts them again, which ends every
    // call that one of them held back (the call of a client to a brick
    // that is gone fails), and waits until both clients are connected to
    // every brick again.
    testing::AssertionResult restartAllBricks(const GlusterVolume& volume);
    // The calls that the bricks of `volume` hold, as a statedump of each
    // lists them: each call's operation and the translator where it waits.
    std::string heldCalls(const GlusterVolume& volume) const;
    // Mounts `mount` of `volume` again, once its client `killed` has been
    // reaped, and waits until it is connected to every brick.
    testing::AssertionResult remount(const GlusterVolume& volume, const std::string& mount, pid_t killed);
    // Waits until both clients of `volume` are connected to every brick, at
    // most `limit`.
    testing::AssertionResult connected(const GlusterVolume& volume,
                                       std::chrono::milliseconds limit = awaitLimit) const;

    // What the bricks of `volume` hold for the volume to heal, a line each
    // (the brick, its index and the entry there): a name that another brick
    // must still add or remove, a file whose copies still differ.
    std::vector<std::string> pendingHeals(const GlusterVolume& volume) const;
    // The names in the directory `dir` of `volume` (a path from the
    // volume's root) that a brick has recorded as changed there and not yet
    // on every other brick: names that the volume has still to add to, or
    // remove from, another brick's copy of the directory.
    std::set<std::string> namesToHeal(const GlusterVolume& volume, const std::string& dir) const;

    // Waits until the client on machine `machine` has given up the brick
    // `brick` (an index into the volume's bricks).
    testing::AssertionResult gaveUp(const GlusterVolume& volume, int machine, size_t brick) const;
    // Sets `option` of `volume` to `value`, as `gluster volume set` does.
    testing::AssertionResult set(const GlusterVolume& volume, const std::string& option,
                                 const std::string& value) const;

    // Switches the cut between machine `machine` and the brick `brick`
    // alone on or off: one write.
    testing::AssertionResult turnBrickCut(int machine, const std::string& brick, bool on);

private:
    std::string host;
    std::map<std::string, std::string> brickLists; // the list that cuts a brick, by its directory

    std::vector<std::string> gluster(std::vector<std::string> args) const;
    std::vector<std::string> mountOn(int machine, const GlusterVolume& volume, const std::string& mount) const;
    bool makeVolume(GlusterVolume& volume, VolumeKind kind,
                    const std::vector<std::pair<std::string, std::string>>& settings);
    bool mountVolume(const GlusterVolume& volume);
    bool cutBricksApart(const GlusterVolume& volume);
    testing::AssertionResult connectedTo(const GlusterVolume& volume, const std::string& mount, size_t brick,
                                         bool up, std::chrono::milliseconds limit) const;
    pid_t processWhere(const std::string& option, const std::string& value) const;
};

// Ends the test as skipped, saying why, unless GlusterFS can be used here
// (as root, with FUSE, installed); in continuous integration, which runs as
// root, the test fails instead.
#define REQUIRE_GLUSTER(cluster) REQUIRE_MOUNTED(cluster, "GlusterFS")
