// SPDX-License-Identifier: MIT
// Starts at once on a real distributed file system, GlusterFS: a volume of
// one brick and a replicated volume of two bricks, each mounted by two
// clients as two machines mount one network volume; also while another
// machine lists the key directory; and the faults such a volume has while
// starts run: a brick killed and started again, a client killed and mounted
// again, a brick paused, and on the network between a client's machine and
// the servers a cut, a cut of one brick, delays that reorder packets, and
// loss. Every server gets the one whole key that is stored, every later
// start hands that key on, and every file that a start leaves in the key
// directory is named by that start.

#include "fleet_round.h"
#include "gluster_volume.h"
#include "key_helpers.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The key directory at the top of each volume.
constexpr const char* keys = "/keys";

// A key path named `name` in the key directory of `volume`; through a link,
// a link to the missing file `target` beside it, made through a client.
RoundPath keyPath(const GlusterCluster& cluster, const GlusterVolume& volume, const std::string& name,
                  const std::string& target = "")
{
    if (!target.empty())
        makeLink(target, cluster.reach(volume.one + keys + "/" + name));
    return {name, target.empty() ? name : target, {}};
}

// The key directory of `volume` through each client, as the starts reach it.
std::vector<std::string> keyDirs(const GlusterVolume& volume)
{
    return {volume.one + keys, volume.two + keys};
}

// The key stored in `file` in the key directory of `volume`, as both clients
// read it; where they read it differently, the test fails.
std::string storedKey(const GlusterCluster& cluster, const GlusterVolume& volume, const std::string& file)
{
    std::vector<KeyView> views;
    for (const std::string& mount : {volume.one, volume.two}) {
        const std::string path = mount + keys + "/" + file;
        KeyView view{"the client at " + mount, "(no key file)"};
        if (exists(cluster.reach(path))) {
            EXPECT_TRUE(cluster.read(path, view.content));
        }
        views.push_back(view);
    }
    return agreedKey(file, views);
}

// The regular files in the key directory of `volume`, as each client lists
// it and, with `bricksToo`, as each brick holds it, other than the key files
// `stored`. A brick of a replica that a client lost for a while (the brick
// killed, cut off from the client's machine, or given up by the client on a
// lossy network) keeps the names removed through that client meanwhile, and
// the files whose writes it missed, until the volume heals it: at once
// where its self-heal daemon lost the brick too (a brick killed), and
// otherwise at the daemon's next look, every ten minutes
// (cluster.heal-timeout). A name on a brick that no client lists and that
// the volume has recorded as a change of the key directory still to be
// made on another brick is the volume's to heal, and counted in `toHeal`,
// where given, rather than as left.
std::set<std::string> volumeLeftovers(const GlusterCluster& cluster, const GlusterVolume& volume,
                                      const std::set<std::string>& stored, bool bricksToo = true,
                                      std::set<std::string>* toHeal = nullptr)
{
    // The volume's record first: it goes only after the brick is healed.
    const std::set<std::string> recorded = bricksToo ? cluster.namesToHeal(volume, keys) : std::set<std::string>{};
    std::set<std::string> out = leftovers({cluster.reach(volume.one) + keys, cluster.reach(volume.two) + keys}, stored);
    const std::set<std::string> listed = out;
    for (const std::string& brick : bricksToo ? volume.bricks : std::vector<std::string>{})
        for (const std::string& name : filesUnder(brick + keys)) {
            if (stored.contains(name) || listed.contains(name))
                continue;
            if (!recorded.contains(name))
                out.insert(name);
            else if (toHeal != nullptr)
                toHeal->insert(name);
        }
    return out;
}

struct FleetCase {
    const char* name;
    VolumeKind volume;
    bool throughLink;
    bool listed; // the key directory listed through both clients meanwhile
    int rounds;
};

void PrintTo(const FleetCase& c, std::ostream* os)
{
    *os << c.name;
}

class GlusterFleet : public testing::TestWithParam<FleetCase> {};

// Ten starts at once on one absent key path, half through each client, as
// ten replicas on two machines, also while another machine lists the key
// directory with each entry's status through both clients: each server gets
// the one whole key that is stored, and nothing else is left in the key
// directory.
TEST_P(GlusterFleet, EveryServerGetsTheOneStoredKey)
{
    const FleetCase& c = GetParam();
    GlusterCluster cluster({c.volume});
    REQUIRE_GLUSTER(cluster);
    const GlusterVolume& volume = cluster.volume(c.volume);
    std::filesystem::create_directory(cluster.reach(volume.one + keys));
    std::vector<FakeServer> servers = cluster.servers(10);
    std::set<std::string> stored;
    int wrongRounds = 0;
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        // A new key name each round: a key, once stored, is never removed.
        RoundPath path = c.throughLink ? keyPath(cluster, volume, "key" + n, "target" + n)
                                       : keyPath(cluster, volume, "key" + n);
        std::vector<std::string> paths;
        addStarts(path, keyDirs(volume), 10, paths);
        std::optional<Lister> lister;
        if (c.listed)
            lister.emplace(std::vector<std::string>{cluster.reach(volume.one + keys), cluster.reach(volume.two + keys)});
        std::vector<Running> starts = startTogether(paths, servers, insideOf(cluster));
        const std::vector<RoundStart> ends = roundStarts(paths, awaitAll(starts, paths), servers);
        if (lister) {
            lister->end();
            EXPECT_GT(lister->listings, 0) << "the key directory was not listed while the starts ran";
        }

        const std::string key = storedKey(cluster, volume, path.file);
        const Judged judged = expectHandedOn(path, ends, key, false);
        stored.insert(path.file);
        const std::set<std::string> left = volumeLeftovers(cluster, volume, stored);
        EXPECT_EQ(left, std::set<std::string>{}) << "left in the key directory";
        if (!isGeneratedKey(key) || judged.wrong > 0 || !left.empty())
            ++wrongRounds;
    }
    std::cout << c.name << ": " << c.rounds << " rounds of 10 starts, " << wrongRounds << " of them went wrong\n";
}

INSTANTIATE_TEST_SUITE_P(Volumes, GlusterFleet, testing::Values(
    FleetCase{"OneBrick", VolumeKind::single, false, false, 10},
    FleetCase{"OneBrickThroughLink", VolumeKind::single, true, false, 10},
    FleetCase{"Replicated", VolumeKind::mirrored, false, false, 10},
    FleetCase{"ReplicatedThroughLink", VolumeKind::mirrored, true, false, 10},
    FleetCase{"OneBrickListed", VolumeKind::single, false, true, 10},
    FleetCase{"OneBrickThroughLinkListed", VolumeKind::single, true, true, 10}),
    [](const testing::TestParamInfo<FleetCase>& param) { return std::string(param.param.name); });

// What a trace of a listed round showed, the FUSE traffic of both clients
// recorded beside the starts' system calls: a listing through one client
// noted a start's temporary file while it was still empty, and that client
// (its metadata cache) went on answering for the file with that status for
// a second, also after a start through the other client had written the
// key into the file and given it the key's name. The first look at the
// key's name through the first client went to the brick and saw the key
// whole; a start there that had lost the race for the name, whose link()
// has the kernel ask the client about the name anew, got the cached empty
// status, which the kernel then kept for its own second; that start's read
// found nothing to read, and it handed its server an empty key.
//
// The same steps one after the other, each as a start or an operator takes
// it, on a plain key path and through a link: a start through the first
// client hands on the whole key.
TEST(GlusterListing, StartHandsOnTheWholeKeyThatAListingThroughItsClientSawEmpty)
{
    GlusterCluster cluster({VolumeKind::single});
    REQUIRE_GLUSTER(cluster);
    const std::string one = cluster.single.one + keys;
    const std::string two = cluster.single.two + keys;
    std::filesystem::create_directory(cluster.reach(one));
    std::vector<FakeServer> servers = cluster.servers(1);
    const std::string key(64, 'K');
    const int rounds = 6;
    int emptyViews = 0; // rounds in which the first client showed the key file empty
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool throughLink = round % 2 == 1;
        const std::string n = std::to_string(round);
        const std::string file = (throughLink ? "target" : "key") + n;
        const std::string path = (throughLink ? "link" : "key") + n;
        if (throughLink)
            makeLink(file, cluster.reach(two + "/" + path));
        // A start through the second client makes its temporary file ...
        const std::string temporary = cluster.reach(two + "/." + file + ".incomplete-0123456789abcdef");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << temporary << ": " << std::strerror(errno);
        // ... while the key directory is listed through the first client;
        EXPECT_TRUE(listWithStatus(cluster.reach(one)));
        // it writes the key, flushes it and gives the file the key's name.
        EXPECT_EQ(::write(fd, key.data(), key.size()), std::ssize(key));
        EXPECT_EQ(::fsync(fd), 0);
        EXPECT_EQ(::link(temporary.c_str(), cluster.reach(two + "/" + file).c_str()), 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_EQ(::unlink(temporary.c_str()), 0);
        // Through the first client, the key's name is seen, and a start that
        // lost the race for it meets it where it would have made it.
        const std::string seen = cluster.reach(one + "/" + file);
        struct stat status;
        EXPECT_EQ(::stat(seen.c_str(), &status), 0) << std::strerror(errno);
        const int made = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_TRUE(made < 0 && errno == EEXIST) << "an exclusive creation of the key file's name did not fail";
        if (made >= 0)
            ::close(made);
        if (::stat(seen.c_str(), &status) == 0 && status.st_size == 0)
            ++emptyViews;
        // A start through the first client hands on the whole key.
        const Outcome result = run(cluster.inside(launcher({"-output", one + "/" + path})),
                                   {.env = servers[0].env(servers[0].bin + ":" + ::getenv("PATH"))});
        expectSuccess(result);
        EXPECT_EQ(keyHandedTo(servers[0]), key);
        ::unlink((servers[0].bin + "/record").c_str());
    }
    std::cout << "the first client showed the key file empty in " << emptyViews << " of " << rounds << " rounds\n";
}

enum class Fault {
    brickKilled,  // the (first) brick killed, and started again
    clientKilled, // the second client killed, and mounted again
    brickPaused,  // the (first) brick stopped for five seconds, and let go on
    // Network faults between the second client's machine and the servers:
    clientCut, // no packet passes for `cutFor`
    brickCut,  // no packet of the (first) brick passes for `cutFor`
    delayed,   // each packet held back 100 to 300 ms, overtaking each other, while the starts run
    lossy,     // a fifth of the packets lost, while the starts run
};

bool overTheNetwork(Fault fault)
{
    return fault == Fault::clientCut || fault == Fault::brickCut || fault == Fault::delayed ||
           fault == Fault::lossy;
}

// How long a network cut lasts: longer than twice the clients' ping
// timeout, which the network faults' volumes set to three seconds, so that
// a client has given the cut-off brick up, and the calls that wait for it
// have failed, before the cut heals.
constexpr std::chrono::seconds cutFor{8};
constexpr const char* pingTimeout = "3";

// The longest a start may take under a fault, from its release: the cut and
// the ping timeout, and time enough for the client to come back and the
// start to finish on a loaded machine.
constexpr std::chrono::seconds startBound{45};

// Brings `fault` about on `volume` while `starts` run, and waits until the
// volume is whole again: both clients connected to every brick.
void strike(GlusterCluster& cluster, const GlusterVolume& volume, Fault fault, const StartClock& clock)
{
    const std::string& brick = volume.bricks[0];
    // A client that lost a brick tries again every few seconds.
    const std::chrono::seconds reconnect{60};
    switch (fault) {
    case Fault::brickKilled: {
        const pid_t process = cluster.brickProcess(brick);
        ASSERT_GT(process, 0) << "no process serves the brick " << brick
                              << cluster.report({cluster.brickLog(brick), cluster.glusterdLog()});
        ASSERT_TRUE(sendSignal(process, SIGKILL));
        ASSERT_TRUE(cluster.restartBricks(volume, process));
        break;
    }
    case Fault::clientKilled: {
        const pid_t process = cluster.clientProcess(volume.two);
        ASSERT_GT(process, 0) << "no client process serves " << volume.two
                              << cluster.report({cluster.clientLog(volume.two)});
        ASSERT_TRUE(sendSignal(process, SIGKILL));
        ASSERT_TRUE(cluster.remount(volume, volume.two, process));
        break;
    }
    case Fault::brickPaused: {
        const pid_t process = cluster.brickProcess(brick);
        ASSERT_GT(process, 0) << "no process serves the brick " << brick
                              << cluster.report({cluster.brickLog(brick), cluster.glusterdLog()});
        ASSERT_TRUE(sendSignal(process, SIGSTOP));
        // The fault itself: the brick answers nothing for five seconds,
        // well within the clients' ping timeout (42 seconds), so that they
        // wait for it rather than give it up.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        ASSERT_TRUE(sendSignal(process, SIGCONT));
        ASSERT_TRUE(cluster.connected(volume));
        break;
    }
    case Fault::clientCut:
    case Fault::brickCut: {
        auto cut = [&](bool on) {
            return fault == Fault::clientCut ? cluster.turn(1, NetworkFault::cut, on)
                                             : cluster.turnBrickCut(1, brick, on);
        };
        const auto from = std::chrono::steady_clock::now();
        ASSERT_TRUE(cut(true));
        // The client of the machine notices: it gives the brick up.
        ASSERT_TRUE(cluster.gaveUp(volume, 1, 0));
        std::this_thread::sleep_for(cutFor - (std::chrono::steady_clock::now() - from));
        ASSERT_TRUE(cut(false));
        ASSERT_TRUE(cluster.connected(volume, reconnect));
        break;
    }
    case Fault::delayed:
    case Fault::lossy: {
        const NetworkFault network = fault == Fault::delayed ? NetworkFault::delayed : NetworkFault::lossy;
        ASSERT_TRUE(cluster.turn(1, network, true));
        EXPECT_TRUE(eventually("the end of every start", [&] { return clock.allEnded(); }, startBound));
        ASSERT_TRUE(cluster.turn(1, network, false));
        ASSERT_TRUE(cluster.struck(1, network));
        ASSERT_TRUE(cluster.connected(volume, reconnect));
        break;
    }
    }
}

// Waits for the moment a fault strikes in round `round`, while starts
// write: once a start's temporary file (".NAME.incomplete-…", not among
// `before`) is in the key directory `dir` on a brick, and then, from round to
// round, until none, 3, 6 or 9 of `starts` have ended. Where the starts all
// end before such a file is seen, the fault strikes after them.
void awaitMoment(const std::string& dir, const std::set<std::string>& before, const std::vector<Running>& starts,
                 int round)
{
    auto ended = [&] { return std::ranges::count_if(starts, [](const Running& s) { return hasEnded(s); }); };
    ASSERT_TRUE(eventually("a temporary file of the round in " + dir + " or the end of every start", [&] {
        for (const std::string& name : filesUnder(dir))
            if (name.contains(".incomplete-") && !before.contains(name))
                return true;
        return ended() == std::ssize(starts);
    }));
    const long count = 3 * (round % 4);
    ASSERT_TRUE(eventually("the end of " + std::to_string(count) + " starts", [&] { return ended() >= count; }));
}

// Where `name` is left in the key directory of `volume`: on which bricks,
// with its size, and in the listing through which clients. (A client is
// not asked about the name itself: a client that looks up a name that one
// brick still holds and the other no longer does removes it there, and
// such a lookup has been seen never to come back.)
std::string whereLeft(const GlusterCluster& cluster, const GlusterVolume& volume, const std::string& name)
{
    std::string out;
    for (const std::string& brick : volume.bricks)
        if (struct stat status; ::lstat((brick + keys + "/" + name).c_str(), &status) == 0)
            out += ", on the brick " + brick + " (" + std::to_string(status.st_size) + " bytes)";
    for (const std::string& mount : {volume.one, volume.two})
        if (filesUnder(cluster.reach(mount + keys)).contains(name))
            out += ", listed through the client at " + mount;
    return out;
}

// `text`, a line each, indented.
std::string indented(const std::vector<std::string>& text)
{
    std::string out;
    for (const std::string& line : text)
        out += "  " + line + "\n";
    return out.empty() ? "  (none)\n" : out;
}

struct FaultCase {
    const char* name;
    Fault fault;
    VolumeKind volume;
    int rounds;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class GlusterFault : public testing::TestWithParam<FaultCase> {};

// Twenty starts at once, ten on a plain key path and ten through a link,
// half through each client, while the fault strikes, at another moment of
// the starts each round. No start hangs; each one either hands its server
// the one whole key stored or fails with a report and starts no server;
// later starts through both clients hand the stored key on; and every file
// left in the key directory besides the key files, through a client or on a
// brick (other than what the volume has still to heal there), is named on
// the standard error of a start (by its name alone: each start names it
// through its own mount).
TEST_P(GlusterFault, NoStartHangsNoServerGetsAnotherKeyAndEveryLeftoverIsNamed)
{
    const FaultCase& c = GetParam();
    GlusterCluster cluster({c.volume}, overTheNetwork(c.fault)
                                           ? std::vector<std::pair<std::string, std::string>>{{"network.ping-timeout",
                                                                                               pingTimeout}}
                                           : std::vector<std::pair<std::string, std::string>>{});
    REQUIRE_GLUSTER(cluster);
    const GlusterVolume& volume = cluster.volume(c.volume);
    // Packets of the delayed machine are held back by a queue of the test's own.
    std::optional<Delayer> delayer;
    if (c.fault == Fault::delayed) {
        delayer.emplace(cluster, 1);
        ASSERT_TRUE(delayer->ready) << delayer->why;
    }
    std::filesystem::create_directory(cluster.reach(volume.one + keys));
    std::vector<FakeServer> servers = cluster.servers(20);
    std::vector<FakeServer> laterServers = cluster.servers(4);
    std::set<std::string> stored;
    std::string said; // what every start so far wrote to its standard error
    std::set<std::string> unnamedSoFar;
    Judged all;
    std::set<std::string> toHeal;    // names on a brick that the volume had still to heal
    double longest = 0;              // seconds, the longest that a start took
    std::set<std::string> reports;   // a few reports of starts that failed
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        RoundPath plain = keyPath(cluster, volume, "key" + n);
        RoundPath linked = keyPath(cluster, volume, "link" + n, "target" + n);
        std::vector<std::string> paths;
        addStarts(plain, keyDirs(volume), 10, paths);
        addStarts(linked, keyDirs(volume), 10, paths);
        const std::set<std::string> before = filesUnder(volume.bricks[0] + keys);
        const auto released = std::chrono::steady_clock::now();
        std::vector<Running> starts = startTogether(paths, servers, insideOf(cluster));
        StartClock clock(starts, released, startBound);
        ASSERT_NO_FATAL_FAILURE(awaitMoment(volume.bricks[0] + keys, before, starts, round));
        ASSERT_NO_FATAL_FAILURE(strike(cluster, volume, c.fault, clock));
        auto ended = eventually("the end of every start within " + std::to_string(startBound.count()) +
                                    " s of its release",
                                [&] { return clock.allEnded(); },
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    startBound - (std::chrono::steady_clock::now() - released)));
        const std::vector<double> took = clock.stop();
        if (!ended) {
            // A start that waits in the kernel for its client, which waits
            // for a brick, cannot be killed: what the bricks hold is shown,
            // and they are started again, which ends those calls, so that
            // the round's starts can be reaped and the test ends.
            ADD_FAILURE() << ended.message() << "\n"
                          << cluster.heldCalls(volume)
                          << cluster.report({cluster.clientLog(volume.one), cluster.clientLog(volume.two)});
            EXPECT_TRUE(cluster.restartAllBricks(volume));
            awaitAll(starts, paths);
            return;
        }
        longest = std::max(longest, std::ranges::max(took));
        const std::vector<RoundStart> ends = roundStarts(paths, awaitAll(starts, paths), servers, "start", took);
        for (const RoundStart& start : ends) {
            if (start.exit != 0 && reports.size() < 3)
                reports.insert(start.err.substr(0, start.err.find('\n')));
            said += start.err;
        }

        // Two later starts on each key path, one through each client, all at once.
        RoundPath laterPlain{plain.name, plain.file, {}};
        RoundPath laterLinked{linked.name, linked.file, {}};
        std::vector<std::string> laterPaths;
        addStarts(laterPlain, keyDirs(volume), 2, laterPaths);
        addStarts(laterLinked, keyDirs(volume), 2, laterPaths);
        std::vector<Running> again = startTogether(laterPaths, laterServers, insideOf(cluster));
        const std::vector<RoundStart> laterEnds =
            roundStarts(laterPaths, awaitAll(again, laterPaths), laterServers, "later start");
        for (const RoundStart& start : laterEnds)
            said += start.err;
        for (const auto& [path, later] : {std::pair{&plain, &laterPlain}, std::pair{&linked, &laterLinked}}) {
            const std::string key = storedKey(cluster, volume, path->file);
            const Judged judged = expectHandedOn(*path, ends, key, true);
            const Judged laterJudged = expectHandedOn(*later, laterEnds, key, false);
            all.failed += judged.failed;
            all.wrong += judged.wrong + laterJudged.wrong;
            stored.insert(path->file);
        }

        std::string newlyUnnamed;
        for (const std::string& name : unnamed(volumeLeftovers(cluster, volume, stored, true, &toHeal), said))
            if (unnamedSoFar.insert(name).second)
                newlyUnnamed += name + whereLeft(cluster, volume, name) + "\n";
        if (!newlyUnnamed.empty())
            ADD_FAILURE() << "left in the key directory, named by no start:\n"
                          << newlyUnnamed << "the starts of round " << round << ":\n"
                          << roundReport(ends) << "pending heals:\n"
                          << indented(cluster.pendingHeals(volume));
    }
    if (delayer) {
        EXPECT_GT(delayer->held, 0) << "no packet was held back";
    }
    std::cout << c.name << ": " << c.rounds << " rounds of 20 starts: " << all.failed << " failed, " << all.wrong
              << " went wrong (later starts included); "
              << volumeLeftovers(cluster, volume, stored).size()
              << " files left, " << unnamedSoFar.size() << " of them named by no start; the longest start took "
              << std::lround(std::ceil(longest)) << " s"
              << (volume.bricks.size() > 1 ? "; " + std::to_string(toHeal.size()) +
                                                 " files on a brick that the volume had still to heal"
                                           : "")
              << "\n";
    for (const std::string& report : reports)
        std::cout << "  " << report << "\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, GlusterFault, testing::Values(
    FaultCase{"OneBrickKilled", Fault::brickKilled, VolumeKind::single, 4},
    FaultCase{"ReplicatedBrickKilled", Fault::brickKilled, VolumeKind::mirrored, 4},
    FaultCase{"OneBrickClientKilled", Fault::clientKilled, VolumeKind::single, 6},
    FaultCase{"ReplicatedClientKilled", Fault::clientKilled, VolumeKind::mirrored, 6},
    FaultCase{"OneBrickPaused", Fault::brickPaused, VolumeKind::single, 3},
    FaultCase{"ReplicatedBrickPaused", Fault::brickPaused, VolumeKind::mirrored, 3},
    FaultCase{"OneBrickClientCut", Fault::clientCut, VolumeKind::single, 3},
    FaultCase{"ReplicatedBrickCut", Fault::brickCut, VolumeKind::mirrored, 3},
    FaultCase{"ReplicatedDelayed", Fault::delayed, VolumeKind::mirrored, 3},
    FaultCase{"ReplicatedLossy", Fault::lossy, VolumeKind::mirrored, 3}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// A network split into halves, each with one client's machine and some of
// a replicated volume's bricks: machine 0 no longer reaches `cutFromFirst`,
// machine 1 no longer reaches `cutFromSecond` (indices into the bricks).
struct Split {
    std::vector<size_t> cutFromFirst;
    std::vector<size_t> cutFromSecond;
};

// How the starts of one round on both sides of a split went: the key paths,
// each start's path and outcome, and the later starts', once healed.
struct SplitRound {
    RoundPath plain;
    RoundPath linked;
    std::vector<std::string> paths;
    std::vector<RoundStart> ends;
    std::vector<std::string> laterPaths;
    std::vector<RoundStart> laterEnds;
    RoundPath laterPlain;
    RoundPath laterLinked;
};

// Splits the network as `split` says, waits until the clients have given
// up the bricks they no longer reach, releases twenty starts (ten on a
// plain key path, ten through a link, half through each client), heals the
// split once they have ended, waits until both clients are connected to
// every brick, and starts two more on each key path, one through each
// client.
void splitRound(GlusterCluster& cluster, const GlusterVolume& volume, const Split& split, int round,
                const std::vector<FakeServer>& servers, const std::vector<FakeServer>& laterServers,
                SplitRound& out)
{
    const std::string n = std::to_string(round);
    out.plain = keyPath(cluster, volume, "key" + n);
    out.linked = keyPath(cluster, volume, "link" + n, "target" + n);
    addStarts(out.plain, keyDirs(volume), 10, out.paths);
    addStarts(out.linked, keyDirs(volume), 10, out.paths);
    auto turn = [&](bool on) {
        for (size_t brick : split.cutFromFirst)
            ASSERT_TRUE(cluster.turnBrickCut(0, volume.bricks[brick], on));
        for (size_t brick : split.cutFromSecond)
            ASSERT_TRUE(cluster.turnBrickCut(1, volume.bricks[brick], on));
    };
    ASSERT_NO_FATAL_FAILURE(turn(true));
    for (size_t brick : split.cutFromFirst)
        ASSERT_TRUE(cluster.gaveUp(volume, 0, brick));
    for (size_t brick : split.cutFromSecond)
        ASSERT_TRUE(cluster.gaveUp(volume, 1, brick));
    const auto released = std::chrono::steady_clock::now();
    std::vector<Running> starts = startTogether(out.paths, servers, insideOf(cluster));
    StartClock clock(starts, released, startBound);
    EXPECT_TRUE(eventually("the end of every start", [&] { return clock.allEnded(); }, startBound));
    const std::vector<double> took = clock.stop();
    out.ends = roundStarts(out.paths, awaitAll(starts, out.paths), servers, "start", took);
    ASSERT_NO_FATAL_FAILURE(turn(false));
    ASSERT_TRUE(cluster.connected(volume, std::chrono::seconds(60)));
    out.laterPlain = RoundPath{out.plain.name, out.plain.file, {}};
    out.laterLinked = RoundPath{out.linked.name, out.linked.file, {}};
    addStarts(out.laterPlain, keyDirs(volume), 2, out.laterPaths);
    addStarts(out.laterLinked, keyDirs(volume), 2, out.laterPaths);
    std::vector<Running> again = startTogether(out.laterPaths, laterServers, insideOf(cluster));
    out.laterEnds = roundStarts(out.laterPaths, awaitAll(again, out.laterPaths), laterServers, "later start");
}

// The starts of `path` that went through the client at `mount`.
RoundPath startsThrough(const RoundPath& path, const std::vector<std::string>& paths, const std::string& mount)
{
    RoundPath out{path.name, path.file, {}};
    for (size_t i : path.starts)
        if (paths[i].starts_with(mount + "/"))
            out.starts.push_back(i);
    return out;
}

// Every start of `path` failed with a report that names the key's directory
// as it reached it, and started no server.
void expectFailedClearly(const RoundPath& path, const std::vector<RoundStart>& ends)
{
    for (size_t i : path.starts)
        EXPECT_TRUE(failedClearly(ends[i])) << ends[i].who << " " << endOf(ends[i]) << ": " << ends[i].out
                                            << ends[i].err;
}

// With client quorum (a replica of two with an arbiter, `cluster.quorum-type
// auto`), a network split into a half with one client's machine, a data
// brick and the arbiter, and a half with the other client's machine and the
// other data brick: the starts in the minority half fail with a report, as
// the volume refuses them every change, and those in the majority half
// store one key and hand it on; once the split heals, every later start
// hands that key on and no brick holds another. The same split of a replica
// of two without quorum, each half a client's machine and a brick, is shown
// as a measurement: each half may store a key of its own, which no start
// can see, and GlusterFS has the file in split brain afterwards.
TEST(GlusterSplit, WithQuorumTheMinoritysStartsFailAndNoSecondKeyAppears)
{
    GlusterCluster cluster({VolumeKind::arbitrated, VolumeKind::mirrored}, {{"network.ping-timeout", pingTimeout}});
    REQUIRE_GLUSTER(cluster);
    ASSERT_TRUE(cluster.set(cluster.arbitrated, "cluster.quorum-type", "auto"));
    ASSERT_TRUE(cluster.set(cluster.mirrored, "cluster.quorum-type", "none"));
    std::vector<FakeServer> servers = cluster.servers(20);
    std::vector<FakeServer> laterServers = cluster.servers(4);

    const GlusterVolume& quorate = cluster.arbitrated;
    std::filesystem::create_directory(cluster.reach(quorate.one + keys));
    std::set<std::string> stored;
    std::string said;
    int minorityFailed = 0;
    std::string minorityReport;
    const int rounds = 2;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("with quorum, round " + std::to_string(round));
        SplitRound r;
        // Machine 0 with the first data brick and the arbiter; machine 1
        // with the second data brick.
        ASSERT_NO_FATAL_FAILURE(splitRound(cluster, quorate, Split{{1}, {0, 2}}, round, servers, laterServers, r));
        for (const std::vector<RoundStart>* ends : {&r.ends, &r.laterEnds})
            for (const RoundStart& start : *ends)
                said += start.err;
        for (const auto& [path, later] : {std::pair{&r.plain, &r.laterPlain}, std::pair{&r.linked, &r.laterLinked}}) {
            const std::string key = storedKey(cluster, quorate, path->file);
            expectHandedOn(startsThrough(*path, r.paths, quorate.one), r.ends, key, false);
            const RoundPath minority = startsThrough(*path, r.paths, quorate.two);
            expectFailedClearly(minority, r.ends);
            minorityFailed += static_cast<int>(minority.starts.size());
            for (size_t i : minority.starts)
                minorityReport = r.ends[i].err.substr(0, r.ends[i].err.find('\n'));
            expectHandedOn(*later, r.laterEnds, key, false);
            for (size_t brick : {0, 1}) { // the data bricks: each holds that key, or nothing yet
                const std::string copy = quorate.bricks[brick] + keys + "/" + path->file;
                if (exists(copy)) {
                    EXPECT_EQ(readFile(copy), key) << "the brick " << quorate.bricks[brick] << " holds another key";
                }
            }
            stored.insert(path->file);
        }
    }
    std::string unnamedLines;
    for (const std::string& name : unnamed(volumeLeftovers(cluster, quorate, stored, false), said))
        unnamedLines += name + "\n";
    EXPECT_EQ(unnamedLines, "") << "left in the key directory, named by no start";
    std::cout << "with quorum: " << rounds << " rounds of 20 starts, " << minorityFailed
              << " in the minority half, every one failed: " << minorityReport << "\n";

    // Without quorum, each half a machine and a brick: a measurement.
    const GlusterVolume& split = cluster.mirrored;
    std::filesystem::create_directory(cluster.reach(split.one + keys));
    SplitRound r;
    ASSERT_NO_FATAL_FAILURE(splitRound(cluster, split, Split{{1}, {0}}, 0, servers, laterServers, r));
    std::set<std::string> handed;
    int failed = 0;
    for (const RoundStart& start : r.ends) {
        if (start.handed)
            handed.insert(*start.handed);
        else
            ++failed;
    }
    int laterFailed = 0;
    std::string laterReport;
    for (const RoundStart& start : r.laterEnds)
        if (start.exit != 0) {
            ++laterFailed;
            laterReport = start.err.substr(0, start.err.find('\n'));
        }
    std::cout << "without quorum (a measurement): 20 starts on two key paths handed on " << handed.size()
              << " different keys, " << failed << " failed; after the split healed, " << laterFailed << " of "
              << r.laterEnds.size() << " later starts failed" << (laterReport.empty() ? "" : ": " + laterReport)
              << "\n";
}

} // namespace
