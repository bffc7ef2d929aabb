// SPDX-License-Identifier: MIT
#pragma once

// The machines of a test's cluster: namespaces of the test's own, where its
// daemons and clients run as on machines of their own; the commands run
// there, each within a bound, as steps that show the processes there and the
// last lines of the logs when one fails; the wait for a killed daemon and the
// lazy remount of a killed client; and a network, the servers on a bridge and
// each client's machine a network namespace of its own joined to it, with
// network faults switched on and off at the moment a test chooses and a
// delayer of packets. (The bound and the logs' last lines are support's:
// runBounded, logTail.)

#include "support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// Namespaces of the test's own (mount, network, PID), where a fixture runs
// the daemons and clients of a network file system as on machines of their
// own: the mounts made there are seen only there, and the sockets and ports
// are their own. Their first process, catatonit, is a child of the test
// that ends with it, and ending it ends every process there and drops every
// mount, also when the test process is killed. `ready` is false, with `why`,
// where they cannot be made.
struct OwnNamespaces {
    OwnNamespaces();
    ~OwnNamespaces();
    OwnNamespaces(const OwnNamespaces&) = delete;
    OwnNamespaces& operator=(const OwnNamespaces&) = delete;
    bool ready = false;
    std::string why;

    // The command line that runs `argv` there.
    std::vector<std::string> inside(std::vector<std::string> argv) const;
    // `path`, a path there, as this process reaches it.
    std::string reach(const std::string& path) const;
    // The processes there, by their ids as this process sees them.
    std::vector<pid_t> processes() const;

private:
    Running holder;  // unshare, which holds the namespaces and ends with the test process
    pid_t init = -1; // the first process of the namespaces, the reaper of all the others
};

// The network faults of a client's machine, each between it and the servers.
enum class NetworkFault {
    cut,     // no packet passes either way
    lossy,   // a fifth of the packets either way are lost
    delayed, // each packet is held back for 100 to 300 ms, so that they overtake
             // each other (only while a Delayer runs for the machine)
};

// The servers' address on the machines' network.
inline constexpr const char* serverAddress = "10.77.0.1";

// The machines of a cluster of a test: its namespaces (OwnNamespaces) under
// the temporary directory `root`, and what runs there. A cluster's fixture
// is made of it: it checks what the cluster needs, enters the namespaces,
// and sets the cluster up step by step; `ready` is false, with `why` saying
// what failed and what the machines showed then, where it could not.
struct Machines {
    Machines() = default;
    virtual ~Machines();
    Machines(const Machines&) = delete;
    Machines& operator=(const Machines&) = delete;

    TempDir root;
    bool ready = false;
    std::string why;

    // The command line that runs `argv` in the namespaces, where the mounts
    // are.
    std::vector<std::string> inside(std::vector<std::string> argv) const;
    // `path`, a path in the namespaces, as this process reaches it.
    std::string reach(const std::string& path) const;
    // The processes of the namespaces, by their ids as this process sees them.
    std::vector<pid_t> processes() const;
    // The first of them whose command line (its arguments joined by spaces)
    // `matches`; -1 when none does.
    pid_t process(const std::function<bool(const std::string& commandLine)>& matches) const;
    // `count` fake servers in the cluster's directory, where starts in the
    // namespaces find them.
    std::vector<FakeServer> servers(size_t count) const;

    // What the machines show of themselves when a step fails: the cluster's
    // own account of its state (`state`), the processes of the namespaces
    // with their state, where each waits in the kernel and their command
    // lines, and the last lines of each of `logs`.
    std::string report(const std::vector<std::string>& logs) const;

    // Waits until the killed process `pid`, the cluster's `what`, is gone,
    // reaped by the first process of the namespaces (until then a cluster
    // may take it for running).
    testing::AssertionResult reaped(pid_t pid, const std::string& what) const;
    // Mounts `mount` again with `command` once its killed client `killed`
    // has been reaped: the dead mount is unmounted lazily first (starts that
    // still hold files on it would keep a plain unmount busy; they go on
    // failing as before). A failure shows the report with `logs`.
    testing::AssertionResult remount(const std::string& mount, pid_t killed, const std::vector<std::string>& command,
                                     const std::vector<std::string>& logs);

    // Runs each of `argvs` in the namespaces, all at once, each within
    // `commandLimit`; "" when each ended with 0, else what the first that
    // did not said (its command line, status, output and errors) and the
    // report with its `logs`.
    std::string attempt(const std::vector<std::vector<std::string>>& argvs,
                        const std::vector<std::vector<std::string>>& logs) const;

    // The network (once made): switches the fault `fault` of machine
    // `machine` on or off, or the fault of the list `list` there (one of
    // `cutPort`'s): one write each.
    testing::AssertionResult turn(int machine, NetworkFault fault, bool on);
    testing::AssertionResult turnList(int machine, const std::string& list, bool on);
    // Whether any packet met the rules of `fault` on machine `machine`
    // (while its list held the servers' address, or not), as iptables counts.
    testing::AssertionResult struck(int machine, NetworkFault fault) const;
    // The network namespace of machine `machine`, as this process reaches it.
    std::string machineNetwork(int machine) const;
    // The command line that runs `argv` in the network of machine `machine`
    // (inside the namespaces).
    std::vector<std::string> onMachine(int machine, std::vector<std::string> argv) const;

protected:
    // Enters the namespaces; false, with `why`, where they cannot be made.
    bool enter();
    // Runs `argv` in the namespaces as `attempt` does; false, with `why`
    // saying what failed, when it fails.
    bool step(const std::vector<std::string>& argv, const std::vector<std::string>& logs = {});
    bool steps(const std::vector<std::vector<std::string>>& argvs, const std::vector<std::vector<std::string>>& logs);
    // Covers /tmp in the namespaces with a tmpfs of their own, in which only
    // the cluster's directory and the directory of the launcher under test
    // (which a checkout under /tmp builds there) are seen, each at its place.
    bool ownTmp();
    // The network: the servers at `serverAddress` on a bridge in the first
    // network namespace, and `count` machines, each a network namespace of
    // its own (/run/netns/machine-N in the namespaces) joined to the bridge
    // by a veth pair, with the iptables rules of their faults, each switched
    // by an xt_recent list of its own (in place from the start, so that a
    // fault lands within microseconds of the moment a test chooses).
    bool makeNetwork(int count);
    // Adds the rules of a cut of the servers' TCP port `port` alone, switched
    // by the list `list`.
    void cutPort(const std::string& list, const std::string& port);
    // Puts the rules in place on each machine.
    bool loadFaults();
    // Opens the lists of every machine for the switches, once a process of
    // the machine runs there (the lists stay open after it, with the network
    // namespace).
    bool openFaults();
    // What the cluster says of its own state at the head of a report; none
    // here.
    virtual std::string state() const;

private:
    std::optional<OwnNamespaces> space; // where all of it runs
    int machines = 0;
    std::vector<std::string> listNames; // the lists of every machine
    std::string faultRules;             // every machine's iptables rules of its faults
    std::map<std::pair<int, std::string>, int> lists; // the lists, open for writing, by machine and name
};

// Holds back every packet that the rules of the fault `NetworkFault::delayed` of a
// machine hand to its queue for 100 to 300 ms, each for a random time, and
// then lets it pass, until it goes out of scope. A thread of the test that
// joins the machine's network namespace and speaks to the kernel's queue
// (NFQUEUE) through netlink directly. `ready` is false, with `why`, where
// it could not take the queue.
struct Delayer {
    Delayer(const Machines& machines, int machine);
    ~Delayer();
    Delayer(const Delayer&) = delete;
    Delayer& operator=(const Delayer&) = delete;
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::string why;
    std::atomic<long> held{0}; // packets held back so far
    std::jthread thread;
};
