// SPDX-License-Identifier: MIT
#pragma once

// A CephFS of the test's own, as machines that share a network file system
// see one: a monitor and a manager, two object storage daemons (OSDs) on
// BlueStore in files, an active and a standby metadata server (MDS), a file
// system whose pools keep two copies of everything, mounted by two ceph-fuse
// clients (two clients stand for two machines).
//
// As the GlusterFS of the tests, all of it runs in namespaces of its own
// (mount, network, PID: Machines), whose first process is a child of
// the test: the configuration, keys, data, sockets and logs are under its
// temporary directory, and there directories of its own cover /etc/ceph,
// /var/lib/ceph, /var/log/ceph and /run, so that nothing of the system's
// Ceph is read or written; its daemons listen on its own loopback device;
// and ending that first process ends every daemon and client and drops the
// mounts, also when the test process is killed.

#include "key_helpers.h"
#include "machines.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The settings that bound how long a fault lasts, as the cluster has them.
// The monitor takes an MDS for failed when it has sent no beacon for this
// long (a standby then takes over); a pause of the MDS shorter than this is
// waited out.
inline constexpr std::chrono::seconds mdsBeaconGrace{10};
// The MDS takes a silent client's capabilities back after this long: the
// least that the monitor accepts for a file system's session timeout.
inline constexpr std::chrono::seconds sessionTimeout{30};

struct CephCluster : Machines {
    CephCluster();

    std::string one; // where the first client mounts the file system
    std::string two; // where the second client mounts it

    // The process of the daemon `name` ("osd.0", "mds.a", "client.two" for
    // the client that mounts at `two`), by its id as this process sees it;
    // -1 when none runs.
    pid_t process(const std::string& name) const;
    // The name of the active MDS ("mds.a"); empty when none is active or the
    // monitor does not answer.
    std::string activeMds() const;

    // The log of the daemon `name` ("osd.0"), whose last lines a report
    // shows (Machines::report).
    std::string logOf(const std::string& name) const;
    // Waits until the status of the cluster (`ceph status`) `holds`; the
    // failure names what was `awaited` and shows the last status.
    testing::AssertionResult await(const std::string& awaited,
                                   const std::function<bool(const std::string& status)>& holds) const;
    // Waits until the cluster is whole: both OSDs up and in, every placement
    // group active and clean (both copies of everything in place), one MDS
    // active and the other standing by, both clients mounted.
    testing::AssertionResult whole() const;

    // Starts the daemon `name` ("osd.0", "mds.a") again once its killed
    // process `killed` has been reaped, and waits until the cluster is whole.
    testing::AssertionResult restart(const std::string& name, pid_t killed);
    // Mounts `two` again once its killed client `killed` has been reaped,
    // and waits until the cluster is whole.
    testing::AssertionResult remountTwo(pid_t killed);

    // The resident memory of all the cluster's processes together.
    long residentKiB() const;

private:
    // What the cluster says of itself (`ceph status`), or of its failure to
    // answer, at the head of a report.
    std::string state() const override;
};

// Whether the cluster's status (`ceph status`) shows every placement group
// active and clean.
bool placementGroupsClean(const std::string& status);

// Ends the test as skipped, saying why, unless CephFS can be used here (as
// root, with FUSE, installed); in continuous integration, which runs as root,
// the test fails instead.
#define REQUIRE_CEPH(cluster) REQUIRE_MOUNTED(cluster, "CephFS")
