// SPDX-License-Identifier: MIT
// Starts at once on CephFS, two ceph-fuse clients of one file system standing
// for two machines: on a plain key path and through a link, while another
// machine lists the key directory, and while the cluster has the faults it
// has in a fleet: an OSD killed, the active MDS killed (its standby takes
// over), the MDS paused, a client killed. Every server gets the one whole
// key that is stored, or a start fails with a report where the fault allows
// it and starts no server; every later start hands that key on; every file
// that a start leaves in the key directory is named by that start; and no
// start waits longer than the cluster's own timeouts allow.
//
// One cluster serves every case in turn, in one test (CTest runs each test
// in a process of its own, and a cluster takes 20 to 40 s to make here):
// each fault is undone, and the cluster found whole again, before the next
// round.

#include "ceph_cluster.h"
#include "fleet_round.h"
#include "key_helpers.h"
#include "proc_files.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The key directory at the top of the file system.
constexpr const char* keys = "/keys";

// The longest a start may take: through the surviving client of a killed
// one, the MDS first takes the dead client's capabilities back, after the
// session timeout; a start that needs the MDS while the active one is killed
// waits for the standby, which the monitor lets take over after the beacon
// grace and which then replays the journal. The rest is room for a loaded
// machine.
constexpr std::chrono::milliseconds startLimit = sessionTimeout + mdsBeaconGrace + std::chrono::seconds(50);

// How long the standby MDS may take to become active once the active one is
// killed: the beacon grace, and the replay of the journal.
constexpr std::chrono::milliseconds takeoverLimit = mdsBeaconGrace + std::chrono::seconds(50);

enum class Fault {
    none,
    listed,       // the key directory listed, each entry with its status, through both clients in turn
    osdKilled,    // osd.0 killed, and started again once the cluster has seen it down
    mdsKilled,    // the active MDS killed, and started again (as the standby) once the other has taken over
    mdsPaused,    // the active MDS stopped for five seconds, within its beacon grace, and let go on
    clientKilled, // the second client killed, and mounted again
};

// Whether `fault` strikes a daemon.
bool strikes(Fault fault)
{
    return fault != Fault::none && fault != Fault::listed;
}

struct Case {
    const char* name;
    Fault fault;
    int rounds;
    // When a fault strikes in each round (in turn): once a start holds its
    // temporary file open, and then this many starts have ended.
    long strikeAfter[2] = {0, 5};
};

// Twenty starts a round, ten on a plain key path and ten through a link,
// half through each client. A killed client is a round of half a minute,
// the session timeout: a single one, whose fault strikes while a start
// through that client writes, and so holds what the starts through the
// other client need.
constexpr Case cases[] = {
    {"AtOnce", Fault::none, 5},
    {"Listed", Fault::listed, 5},
    {"OsdKilled", Fault::osdKilled, 2},
    {"ActiveMdsKilled", Fault::mdsKilled, 2},
    {"MdsPaused", Fault::mdsPaused, 2},
    {"ClientKilled", Fault::clientKilled, 1},
};

// How each of `starts` (on `paths`) ended; one that has not ended within
// `startLimit` fails the test, naming it, and is killed.
std::vector<Outcome> awaitStarts(std::vector<Running>& starts, const std::vector<std::string>& paths)
{
    EXPECT_TRUE(eventually("the end of every start", [&] {
        return std::ranges::all_of(starts, [](const Running& s) { return hasEnded(s); });
    }, startLimit));
    return awaitAll(starts, paths);
}

// The key directory through each client, as the starts reach it.
std::vector<std::string> keyDirs(const CephCluster& cluster)
{
    return {cluster.one + keys, cluster.two + keys};
}

// The key directory through each client, as this process reaches it.
std::vector<std::string> reachedKeyDirs(const CephCluster& cluster)
{
    return {cluster.reach(cluster.one + keys), cluster.reach(cluster.two + keys)};
}

// The key stored in `file` in the key directory, as both clients read it;
// where they read it differently, the test fails.
std::string storedKey(const CephCluster& cluster, const std::string& file)
{
    std::vector<KeyView> views;
    for (const std::string& mount : {cluster.one, cluster.two})
        views.push_back(viewOf("the client at " + mount, cluster.reach(mount + keys + "/" + file)));
    return agreedKey(file, views);
}

// Whether the process `pid` holds one of the starts' temporary files
// (".NAME.incomplete-…") under `dir` open.
bool writesTemporaryFile(pid_t pid, const std::string& dir)
{
    std::error_code failed;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", failed)) {
        const std::string file = std::filesystem::read_symlink(fd.path(), failed).string();
        if (file.starts_with(dir) && file.contains(".incomplete-"))
            return true;
    }
    return false;
}

// Waits for the moment a fault strikes, while starts write: once a start
// holds its temporary file under `dir` open, and then until `count` of
// `starts` have ended. Where the starts all end before such a file is seen,
// the fault strikes after them.
void awaitMoment(const std::vector<Running>& starts, const std::string& dir, long count)
{
    auto ended = [&] { return std::ranges::count_if(starts, [](const Running& s) { return hasEnded(s); }); };
    auto writing = [&] {
        return std::ranges::any_of(starts, [&](const Running& s) {
            // (the launcher is nsenter's child)
            return std::ranges::any_of(childrenOf(s.pid, s.pid), [&](pid_t pid) { return writesTemporaryFile(pid, dir); });
        });
    };
    ASSERT_TRUE(eventually("a start writing its temporary file, or the end of every start",
                           [&] { return writing() || ended() == std::ssize(starts); }));
    ASSERT_TRUE(eventually("the end of " + std::to_string(count) + " starts", [&] { return ended() >= count; }));
}

// The daemon that a fault strikes, and its process.
struct Target {
    std::string name;
    pid_t process = -1;
};

// The daemon that `fault` strikes: found before the starts begin, so that
// the fault lands while they run.
Target aim(const CephCluster& cluster, Fault fault)
{
    Target target;
    switch (fault) {
    case Fault::none:
    case Fault::listed:
        return target;
    case Fault::osdKilled:
        target.name = "osd.0";
        break;
    case Fault::mdsKilled:
    case Fault::mdsPaused:
        target.name = cluster.activeMds();
        break;
    case Fault::clientKilled:
        target.name = "client.two";
        break;
    }
    target.process = target.name.empty() ? -1 : cluster.process(target.name);
    return target;
}

// Brings `fault` about on `target` while starts run, undoes it, and waits
// until the cluster is whole again.
void strike(CephCluster& cluster, Fault fault, const Target& target)
{
    switch (fault) {
    case Fault::none:
    case Fault::listed:
        break;
    case Fault::osdKilled:
        ASSERT_TRUE(sendSignal(target.process, SIGKILL));
        // The fault itself: until the OSD is back, the other one alone holds
        // the data.
        ASSERT_TRUE(cluster.await(target.name + " down and the placement groups degraded", [](const std::string& status) {
            return status.contains("osd: 2 osds: 1 up") && !placementGroupsClean(status);
        }));
        ASSERT_TRUE(cluster.restart(target.name, target.process));
        break;
    case Fault::mdsKilled:
        ASSERT_TRUE(sendSignal(target.process, SIGKILL));
        ASSERT_TRUE(eventually("the standby MDS active in place of the killed " + target.name, [&] {
            const std::string now = cluster.activeMds();
            return !now.empty() && now != target.name;
        }, takeoverLimit)) << cluster.report({cluster.logOf(target.name)});
        ASSERT_TRUE(cluster.restart(target.name, target.process));
        break;
    case Fault::mdsPaused:
        ASSERT_TRUE(sendSignal(target.process, SIGSTOP));
        // The fault itself: the MDS answers nothing for five seconds, within
        // its beacon grace, so that the clients and the monitor wait for it.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ASSERT_TRUE(sendSignal(target.process, SIGCONT));
        ASSERT_TRUE(cluster.whole());
        EXPECT_EQ(cluster.activeMds(), target.name) << "the paused MDS was replaced" << cluster.report({cluster.logOf(target.name)});
        break;
    case Fault::clientKilled:
        ASSERT_TRUE(sendSignal(target.process, SIGKILL));
        ASSERT_TRUE(cluster.remountTwo(target.process));
        break;
    }
}

// What the rounds of a case saw.
struct Tally {
    int failed = 0; // starts that failed with a report, where the fault allows it
    int wrong = 0;  // starts that went wrong, later starts included
    double first = 1e9; // the earliest end of a start after the round's release, in seconds
    double last = 0;    // the latest
    double later = 0;   // the longest that later starts took
    long listings = 0;
    long emptyKeys = 0;
};

// One round of `c`, number `n` of all: twenty starts at once on the fresh
// key paths "keyN" and "linkN" (a link to the missing "targetN"), half
// through each client, while the case's fault strikes; then two later starts
// on each, one through each client.
void runRound(CephCluster& cluster, const Case& c, int n, int round, Tally& tally, std::string& said,
              std::set<std::string>& stored)
{
    const std::string id = std::to_string(n);
    makeLink("target" + id, cluster.reach(cluster.one + keys + "/link" + id));
    RoundPath plain{"key" + id, "key" + id, {}}, linked{"link" + id, "target" + id, {}};
    std::vector<std::string> paths;
    for (RoundPath* path : {&plain, &linked})
        addStarts(*path, keyDirs(cluster), 10, paths);
    std::vector<FakeServer> servers(paths.size());
    std::optional<Lister> lister;
    if (c.fault == Fault::listed)
        lister.emplace(reachedKeyDirs(cluster));
    const Target target = aim(cluster, c.fault);
    if (strikes(c.fault)) {
        ASSERT_GT(target.process, 0) << "no process serves " << (target.name.empty() ? "the active MDS" : target.name)
                                     << cluster.report({});
    }
    const Clock::time_point released = Clock::now();
    std::vector<Running> starts = startTogether(paths, servers, insideOf(cluster));
    // When each start ended, noted while the fault strikes, until they all
    // have or `startLimit` has passed.
    StartClock clock(starts, released, startLimit);
    if (strikes(c.fault)) {
        // A killed client strikes a start through it as it writes.
        ASSERT_NO_FATAL_FAILURE(awaitMoment(starts, c.fault == Fault::clientKilled ? cluster.two : "",
                                            c.strikeAfter[round % 2]));
        ASSERT_NO_FATAL_FAILURE(strike(cluster, c.fault, target));
    }
    clock.wait();
    const std::vector<double> took = clock.stop();
    std::string late;
    for (size_t i = 0; i < paths.size(); ++i)
        if (took[i] < 0)
            late += "start " + std::to_string(i) + " on " + paths[i] + "\n";
    EXPECT_EQ(late, "") << "these starts had not ended " << startLimit.count() << " ms after their release";
    const std::vector<RoundStart> ends = roundStarts(paths, awaitAll(starts, paths), servers, "start", took);
    if (lister) {
        lister->end();
        tally.listings += lister->listings;
        tally.emptyKeys += lister->emptyKeys;
    }
    for (double end : took)
        if (end >= 0) {
            tally.first = std::min(tally.first, end);
            tally.last = std::max(tally.last, end);
        }
    for (const RoundStart& start : ends)
        said += start.err;

    std::string wrong;
    for (const RoundPath* path : {&plain, &linked}) {
        RoundPath later{path->name, path->file, {}};
        std::vector<std::string> laterPaths;
        addStarts(later, keyDirs(cluster), 2, laterPaths);
        std::vector<FakeServer> laterServers(2);
        const Clock::time_point laterReleased = Clock::now();
        std::vector<Running> again = startTogether(laterPaths, laterServers, insideOf(cluster));
        const std::vector<RoundStart> laterEnds =
            roundStarts(laterPaths, awaitStarts(again, laterPaths), laterServers, "a later start");
        tally.later = std::max(tally.later, std::chrono::duration<double>(Clock::now() - laterReleased).count());
        for (const RoundStart& start : laterEnds)
            said += start.err;
        const std::string key = storedKey(cluster, path->file);
        const Judged judged = judge(ends, key, c.fault == Fault::clientKilled, path->starts);
        const Judged laterJudged = judge(laterEnds, key, false);
        tally.failed += judged.failed;
        tally.wrong += judged.wrong + laterJudged.wrong;
        wrong += judged.lines + laterJudged.lines;
        stored.insert(path->file);
    }
    EXPECT_EQ(wrong, "");

    std::string unnamedLines;
    for (const std::string& name : unnamed(leftovers(reachedKeyDirs(cluster), stored), said))
        unnamedLines += name + "\n";
    EXPECT_EQ(unnamedLines, "") << "left in the key directory, named by no start; the starts of the round:\n"
                                << roundReport(ends);
}

// `seconds` as "12.3 s".
std::string shown(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string shownSince(Clock::time_point then)
{
    return shown(std::chrono::duration<double>(Clock::now() - then).count());
}

TEST(CephFS, EveryServerGetsTheOneStoredKeyWhateverStrikes)
{
    const Clock::time_point begun = Clock::now();
    CephCluster cluster;
    REQUIRE_CEPH(cluster);
    std::cout << "CephFS: the cluster whole and mounted in " << shownSince(begun) << ", its processes resident in "
              << cluster.residentKiB() / 1024 << " MiB\n";
    std::filesystem::create_directory(cluster.reach(cluster.one + keys));
    std::set<std::string> stored;
    std::string said; // what every start so far wrote to its standard error
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point caseBegun = Clock::now();
        Tally tally;
        for (int round = 0; round < c.rounds; ++round, ++n) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(runRound(cluster, c, n, round, tally, said, stored));
        }
        std::cout << "CephFS " << c.name << ": " << c.rounds << " rounds of 20 starts in " << shownSince(caseBegun)
                  << ": " << tally.failed << " failed, " << tally.wrong << " went wrong (later starts included); "
                  << "the starts ended " << shown(tally.first) << " to " << shown(tally.last) << " after their release, the later ones within " << shown(tally.later);
        if (c.fault == Fault::listed)
            std::cout << "; " << tally.listings << " listings, " << tally.emptyKeys << " key files seen empty";
        std::cout << "\n";
    }
    std::cout << "CephFS: " << leftovers(reachedKeyDirs(cluster), stored).size() << " files left beside the keys, all named; "
              << "the cluster's processes resident in " << cluster.residentKiB() / 1024 << " MiB at the end\n";
}

} // namespace
