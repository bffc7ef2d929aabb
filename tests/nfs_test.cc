// SPDX-License-Identifier: MIT
// The fleet on NFS for real: a server machine (the kernel's own NFS server,
// exporting a directory of an ext4 disk `sync`) and two client machines
// mounting it with default options, over NFSv3 and NFSv4.2. Each round ten
// starts at once over each version, five on each client, on a fresh key
// path, then a later start on each client: every server gets the one whole key stored, which
// both clients read and the server's disk holds; every file left in the key
// directory is named by a start (and where a machine lost its power, a
// start that looks for leftovers removes them); no start takes longer than
// its case's bound; a later start makes no more NFS calls than counted. The cases: a plain path, a path through a link, both clients
// listing the key directory meanwhile, delays that reorder packets and loss
// on one client's cable, a client machine's power cut, one early in its
// first NFS calls (the leftover that a create verifier dates ahead), the
// server machine's power cut and boot, and the server's absence (a hard
// mount waits; a soft one's failures are measured). Measured, not failed:
// an `async` export's loss of keys at the server's power cut.

#include "fleet_round.h"
#include "key_helpers.h"
#include "nfs_machines.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

enum class Fault {
    none,
    listed,         // both clients list the key directory with each entry's status while the starts run
    delayed,        // client 1's cable holds each packet back 200 ± 100 ms, both ways (so they overtake each other)
    lossy,          // client 1's cable loses a fifth of the packets, both ways
    clientCut,      // client 1's machine loses its power 0–50 ms after the release
    earlyClientCut, // the same, 130–200 ms after it: as its starts make their temporary files
    serverCut,      // the server's machine loses its power 0–50 ms after the release, and boots again
    serverAbsent,   // the server's machine stops 0–50 ms after the release for `absence`, and goes on
    asyncExport,    // starts on the `sync` and the `async` export, and the server's power cut right after them
};

struct FleetCase {
    const char* name;
    Fault fault;
    bool throughLink;
};

// How long the server stays away in the serverAbsent case: long enough that
// a soft mount's calls (timeo=20,retrans=1: about 4 s) fail meanwhile.
constexpr int absence = 20;

// A number from the environment (the soak command sets them), or `otherwise`.
long setting(const char* name, long otherwise)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

// The server's NFSv4 lease and grace period: nfsd's own 90 s in the soak,
// 15 s in the test command, whose client power cuts on NFSv4.2 would
// otherwise wait out 90 s each.
int leaseSeconds()
{
    return static_cast<int>(setting("TOLVEND_NFS_LEASE", 15));
}

int rounds()
{
    return static_cast<int>(setting("TOLVEND_NFS_ROUNDS", 1));
}

// Which cases run: TOLVEND_NFS_CASES, a list of their names with commas;
// unset, all.
bool picked(const FleetCase& c)
{
    const char* list = std::getenv("TOLVEND_NFS_CASES");
    return list == nullptr || *list == '\0' || ("," + std::string(list) + ",").contains("," + std::string(c.name) + ",");
}

// The retransmission timeout of a hard mount over TCP (timeo=600): a call
// whose request the server took but never answered (it lost its power) is
// sent again after it.
constexpr int retransmission = 60;

// The longest a start of `c` may take from its release, in seconds, where
// `boot` is how long the server machine took to boot again. A start on a
// healthy volume takes well under a second under emulation; 30 s covers a
// loaded machine.
int boundOf(const FleetCase& c, NfsVersion version, int boot)
{
    const int lease = leaseSeconds();
    const int margin = 30;
    switch (c.fault) {
    case Fault::none:
    case Fault::listed:
    case Fault::asyncExport:
        return margin;
    case Fault::delayed:
    case Fault::lossy:
        // Each of a start's dozen calls may wait for TCP's retransmissions.
        return 2 * margin;
    case Fault::clientCut:
    case Fault::earlyClientCut:
        // On NFSv4.2 a call of the other client that conflicts with the dead
        // client's delegation or open waits until its lease has run out.
        return version == NfsVersion::v4 ? 2 * lease + margin : margin;
    case Fault::serverCut:
        // A call the server took before its power went is sent again after
        // the retransmission timeout; on NFSv4.2 the server's grace period
        // follows its boot.
        return boot + retransmission + (version == NfsVersion::v4 ? lease : 0) + margin;
    case Fault::serverAbsent:
        return absence + retransmission + margin;
    }
    return margin;
}

// One start of a round on client `client`, on `path`, before its client
// machine has reported it.
RoundStart clientStart(int client, const std::string& path)
{
    return {.who = "a start on client " + std::to_string(client) + " (" + path + ")",
            .path = path,
            .client = client,
            .ended = false};
}

// The script that runs `paths` at once on a client machine and reports
// each start: "start I STATUS MS KEY", then its output and errors line by
// line ("out I …", "err I …"); with `listDir`, a listing of that directory
// with each entry's status meanwhile, again and again ("listings N").
std::string startsScript(const std::vector<std::string>& paths, const std::string& listDir)
{
    std::string script = "rm -rf /run/starts /run/handed /run/stop /run/listings; mkdir -p /run/starts /run/handed\n";
    if (!listDir.empty())
        script += "(n=0; while [ ! -e /run/stop ]; do ls -l " + listDir +
                  " >/dev/null 2>&1; n=$((n+1)); done; echo $n > /run/listings) &\n";
    script += "nfs-tool starts /run/starts";
    for (const std::string& path : paths)
        script += " " + path;
    script += "\n";
    if (!listDir.empty())
        script += "touch /run/stop; wait\necho listings $(cat /run/listings)\n";
    script += "cd /run/starts\nfor s in *.status; do i=${s%.status}; read st ms pid < $s; key=-\n"
              "  [ -e /run/handed/$pid ] && key=$(cat /run/handed/$pid)\n"
              "  echo \"start $i $st $ms $key\"; sed \"s/^/out $i /\" $i.out; sed \"s/^/err $i /\" $i.err\ndone\n";
    return script;
}

// Reads a client's report of its starts (`first` is the index of its first
// start in `starts`); the listings it made, if any.
long readReport(const std::string& report, std::vector<RoundStart>& starts, size_t first)
{
    long listings = -1;
    for (const std::string& line : lines(report)) {
        std::istringstream words(line);
        std::string kind;
        size_t i = 0;
        words >> kind;
        if (kind == "listings") {
            words >> listings;
            continue;
        }
        if (!(words >> i) || first + i >= starts.size())
            continue;
        RoundStart& start = starts[first + i];
        std::string rest;
        std::getline(words, rest);
        rest = rest.empty() ? rest : rest.substr(1);
        if (kind == "start") {
            std::istringstream fields(rest);
            std::string key;
            fields >> start.exit >> start.ms >> key;
            start.handed = key == "-" ? std::nullopt : std::optional<std::string>(key);
            start.ended = true;
        } else if (kind == "out") {
            start.out += rest + "\n";
        } else if (kind == "err") {
            start.err += rest + "\n";
        }
    }
    return listings;
}

// How many times `text` is in `console`.
size_t countOf(const std::string& console, const std::string& text)
{
    size_t count = 0;
    for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1))
        ++count;
    return count;
}

// The keys that the servers of a machine that lost its power got, as its
// fake server wrote them on its console, from the console's `from`th byte on.
std::vector<std::string> handedOnConsole(const std::string& console, size_t from)
{
    std::vector<std::string> keys;
    for (const std::string& line : lines(console.substr(std::min(from, console.size())))) {
        std::istringstream words(line);
        std::string kind, pid, key;
        if (words >> kind >> pid >> key && kind == "handed")
            keys.push_back(key);
    }
    return keys;
}

// A file of the key directory on the server's disk: its size, modification
// and change times.
struct ServerFile {
    long size = 0;
    long modified = 0;
    long changed = 0;
};

// The regular files in `dir` on the server's disk, and the server's clock.
std::map<std::string, ServerFile> serverFiles(NfsMachines& machines, const std::string& dir, long& now)
{
    const GuestReply listed = machines.onServer("date +%s; cd " + dir +
                                                " && for f in $(find . -type f); do echo \"${f#./} $(stat -c '%s %Y %Z' $f)\"; done");
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, ServerFile> files;
    std::istringstream in(listed.out);
    in >> now;
    std::string name;
    ServerFile file;
    while (in >> name >> file.size >> file.modified >> file.changed)
        files[name] = file;
    return files;
}

// The key stored in `file`, as both clients read it over `version` from
// `mount`, and as the server's disk holds it; where they differ, the test
// fails.
std::string storedKey(NfsMachines& machines, NfsVersion version, NfsMount mount, const std::string& file)
{
    const std::string read = "[ -e FILE ] && cat FILE || echo '(no key file)'";
    auto readAt = [&](const std::string& path) {
        std::string script = read;
        for (size_t at; (at = script.find("FILE")) != std::string::npos;)
            script.replace(at, 4, path);
        return script;
    };
    const KeyView server{"the server's disk", machines.onServer(readAt(serverKeys(mount) + "/" + file)).out};
    if (mount != NfsMount::hard)
        return server.content; // measured, not judged
    std::vector<KeyView> views{server};
    for (int i = 0; i < 2; ++i)
        views.push_back({"client " + std::to_string(i), machines.onClient(i, readAt(clientKeys(version, mount) + "/" + file)).out});
    return agreedKey(file, views);
}

// What a later start on client `i` did: its outcome, the key its server got,
// and the NFS calls that the server answered meanwhile.
struct LaterStart {
    RoundStart start;
    NfsCalls calls;
};

LaterStart laterStart(NfsMachines& machines, int i, const std::string& path, std::chrono::seconds limit)
{
    const NfsCalls before = machines.calls();
    std::vector<RoundStart> one{clientStart(i, path)};
    const GuestReply reply = machines.onClient(i, startsScript({path}, ""), limit);
    readReport(reply.out, one, 0);
    return {one[0], machines.calls() - before};
}

// The calls of a later start that count: NFSv4's SEQUENCE and PUTFH only
// carry the operations of a compound (and a compound of SEQUENCE alone is a
// lease's renewal, which either client may send at any moment).
long countedCalls(const NfsCalls& calls)
{
    long count = 0;
    for (const auto& [name, n] : calls)
        if (name != "v4:SEQUENCE" && name != "v4:PUTFH" && name != "v4:PUTROOTFH")
            count += n;
    return count;
}

// The most of each NFS call that a later start may make, counted as above;
// any other call is one too many. On NFSv3: two GETATTR of the key file
// (its open revalidates the attributes: close-to-open consistency), an
// ACCESS where the client's cached access has expired, a LOOKUP of each
// name the start resolves in a directory that changed since the client
// looked (the key directory, the key file; through a link its target too),
// and through a link a READLINK; on a key made within ten minutes, which it
// flushes, an FSSTAT (its fstatfs asks whether the file system is one whose
// flushes need a commit of their own). On NFSv4.2 an OPEN, a GETATTR and a
// CLOSE (each with a GETATTR), an ACCESS and a GETATTR more where the cached
// access has expired, a LOOKUP (with GETFH, ACCESS and GETATTR) of each name
// as above, and the fstatfs's GETATTR; a read delegation spares most of them.
NfsCalls callCeiling(NfsVersion version, bool throughLink)
{
    const long link = throughLink ? 1 : 0;
    if (version == NfsVersion::v3)
        return {{"GETATTR", 2}, {"ACCESS", 1}, {"LOOKUP", 2 + link}, {"READLINK", link}, {"FSSTAT", 1}};
    return {{"v4:OPEN", 1},         {"v4:CLOSE", 1},          {"v4:ACCESS", 2 + 2 + link},
            {"v4:GETATTR", 4 + 2 + link + 1}, {"v4:LOOKUP", 2 + link}, {"v4:GETFH", 2 + link},
            {"v4:READLINK", link}};
}

long expectedCalls(NfsVersion version, bool throughLink)
{
    long most = 0;
    for (const auto& [name, count] : callCeiling(version, throughLink))
        most += count;
    return most;
}

// The calls of `calls` beyond their ceiling, by name; "" when none.
std::string callsBeyond(const NfsCalls& calls, NfsVersion version, bool throughLink)
{
    const NfsCalls ceiling = callCeiling(version, throughLink);
    std::string beyond;
    for (const auto& [name, count] : calls) {
        if (name == "v4:SEQUENCE" || name == "v4:PUTFH" || name == "v4:PUTROOTFH")
            continue;
        auto most = ceiling.find(name);
        if (most == ceiling.end() || count > most->second)
            beyond += (beyond.empty() ? "" : ", ") + name + " " + std::to_string(count) + " (at most " +
                      std::to_string(most == ceiling.end() ? 0 : most->second) + ")";
    }
    return beyond;
}

// What the later starts of a measured key path did, held against the key
// stored there before them.
std::string laterSaid(const std::vector<LaterStart>& later, const std::string& key)
{
    std::string text;
    for (const LaterStart& one : later)
        text += (text.empty() ? "" : ", ") +
                (one.start.exit == 0 ? "handed on " + describeKey(one.start.handed.value_or(""), key)
                                     : "status " + std::to_string(one.start.exit) + " (" +
                                           one.start.err.substr(0, one.start.err.find('\n')) + ")");
    return text;
}

// A key path of a round: where the starts reach it, its name and the name
// of the file where its key is stored (a link's target), and whether the
// round judges it (the `sync` export mounted hard) or measures it (the
// `async` export, the soft mount).
struct KeyPath {
    NfsVersion version;
    NfsMount mount;
    std::string name;
    std::string file;
    std::string onClient() const { return clientKeys(version, mount) + "/" + name; }
    bool judged() const { return mount == NfsMount::hard; }
};

// How a case went over one version, over its rounds.
struct Tally {
    int wrongRounds = 0;
    long longest = 0; // ms, the longest start
    int bound = 0;    // s
    std::vector<long> laterCalls;
};

// The fleet's rounds on both versions at once: each round's starts take a
// key path over NFSv3 and one over NFSv4.2, ten each, five on each client,
// so that one boot of the machines, and one power cut, serves both.
TEST(NfsFleet, EveryServerGetsTheOneStoredKey)
{
    NfsMachines machines(leaseSeconds());
    REQUIRE_NFS_MACHINES(machines);
    const std::vector<FleetCase> cases{
        {"plain", Fault::none, false},          {"link", Fault::none, true},
        {"listed", Fault::listed, false},       {"delayed", Fault::delayed, false},
        {"lossy", Fault::lossy, false},         {"client-cut", Fault::clientCut, false},
        {"early-client-cut", Fault::earlyClientCut, false},
        {"server-cut", Fault::serverCut, false}, {"server-absent", Fault::serverAbsent, false},
        {"async-export", Fault::asyncExport, false}};
    const std::vector<NfsVersion> versions{NfsVersion::v3, NfsVersion::v4};
    std::mt19937 random(std::random_device{}());
    std::string said; // what every start wrote on its standard error
    std::cout << "the server's lease and grace period " << leaseSeconds() << " s, " << rounds()
              << " round(s) of each case, each over NFSv3 and NFSv4.2 at once" << std::endl;
    for (const FleetCase& c : cases) {
        if (!picked(c))
            continue;
        SCOPED_TRACE(c.name);
        std::map<NfsVersion, Tally> tallies;
        for (NfsVersion version : versions)
            tallies[version].bound = boundOf(c, version, 0);
        for (int round = 0; round < rounds(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::map<NfsVersion, bool> roundWrong;
            std::string measured; // what the round measures besides its judgement
            std::vector<KeyPath> keyPaths;
            for (NfsVersion version : versions) {
                const std::string n = std::string(version == NfsVersion::v3 ? "v3-" : "v4-") + c.name + "-" +
                                      std::to_string(round);
                keyPaths.push_back({version, NfsMount::hard, (c.throughLink ? "link-" : "key-") + n,
                                    c.throughLink ? "target-" + n : "key-" + n});
                if (c.fault == Fault::asyncExport)
                    keyPaths.push_back({version, NfsMount::async, "key-" + n, "key-" + n});
                if (c.fault == Fault::serverAbsent)
                    keyPaths.push_back({version, NfsMount::soft, "soft-" + n, "soft-" + n});
                if (c.throughLink) {
                    ASSERT_EQ(machines.onClient(0, "ln -s target-" + n + " " + clientKeys(version) + "/link-" + n).status, 0);
                }
            }
            // Each client's starts, five on each key path.
            std::vector<RoundStart> starts;
            std::vector<std::vector<std::string>> pathsOf(2);
            std::vector<size_t> firstOf(2);
            for (int client = 0; client < 2; ++client) {
                firstOf[client] = starts.size();
                for (const KeyPath& path : keyPaths)
                    for (int i = 0; i < 5; ++i) {
                        starts.push_back(clientStart(client, path.onClient()));
                        pathsOf[client].push_back(path.onClient());
                    }
            }

            if (c.fault == Fault::delayed || c.fault == Fault::lossy) {
                const std::string netem = c.fault == Fault::delayed ? "delay 200ms 100ms" : "loss 20%";
                const GuestReply onClient = machines.onClient(1, "/usr/sbin/tc qdisc add dev eth0 root netem " + netem);
                ASSERT_EQ(onClient.status, 0) << onClient.out << onClient.err;
                const GuestReply onServer = machines.onServer("/usr/sbin/tc qdisc add dev eth1 root netem " + netem);
                ASSERT_EQ(onServer.status, 0) << onServer.out << onServer.err;
            }

            // The round: both clients' starts at once, and the fault.
            std::string listDirs;
            if (c.fault == Fault::listed)
                for (NfsVersion version : versions)
                    listDirs += " " + clientKeys(version);
            const size_t marksBefore = countOf(machines.clients[0]->console(), "nfs-tool: released");
            const size_t consoleBefore = machines.clients[1]->console().size();
            std::vector<GuestReply> replies(2);
            const auto limit = std::chrono::seconds(boundOf(c, NfsVersion::v4, 40) + 60);
            const auto began = std::chrono::steady_clock::now();
            std::vector<std::thread> clients;
            for (int i = 0; i < 2; ++i)
                clients.emplace_back([&, i] { replies[i] = machines.onClient(i, startsScript(pathsOf[i], listDirs), limit); });
            auto afterRelease = [&](int fromMs, int toMs) {
                EXPECT_TRUE(eventually([&] {
                    return countOf(machines.clients[0]->console(), "nfs-tool: released") > marksBefore;
                })) << "client 0 never released its starts";
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(fromMs, toMs)(random)));
            };
            int bootTook = 0;
            std::string failure;
            switch (c.fault) {
            case Fault::clientCut:
                afterRelease(0, 50);
                machines.cutClient(1);
                break;
            case Fault::earlyClientCut:
                afterRelease(130, 200);
                machines.cutClient(1);
                break;
            case Fault::serverCut: {
                afterRelease(0, 50);
                machines.cutServer();
                const auto cut = std::chrono::steady_clock::now();
                EXPECT_TRUE(machines.bootServer(failure)) << failure;
                bootTook = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut).count()) + 1;
                break;
            }
            case Fault::serverAbsent:
                afterRelease(0, 50);
                EXPECT_TRUE(machines.pauseServer(true));
                std::this_thread::sleep_for(std::chrono::seconds(absence));
                EXPECT_TRUE(machines.pauseServer(false));
                break;
            default:
                break;
            }
            for (std::thread& client : clients)
                client.join();
            const long roundMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
            for (NfsVersion version : versions)
                tallies[version].bound = std::max(tallies[version].bound, boundOf(c, version, bootTook));
            const bool clientCut = c.fault == Fault::clientCut || c.fault == Fault::earlyClientCut;
            for (int i = 0; i < 2; ++i) {
                if (i == 1 && clientCut)
                    continue;
                EXPECT_EQ(replies[i].status, 0) << "client " << i << ": " << replies[i].out << replies[i].err;
                const long listings = readReport(replies[i].out, starts, firstOf[i]);
                if (c.fault == Fault::listed) {
                    EXPECT_GT(listings, 0) << "client " << i << " did not list the key directories";
                    measured += " client " + std::to_string(i) + " listed them " + std::to_string(listings) + " times;";
                }
            }
            if (c.fault == Fault::delayed || c.fault == Fault::lossy) {
                const GuestReply shown = machines.onClient(1, "/usr/sbin/tc -s qdisc show dev eth0; /usr/sbin/tc qdisc del dev eth0 root");
                const GuestReply serverShown = machines.onServer("/usr/sbin/tc -s qdisc show dev eth1; /usr/sbin/tc qdisc del dev eth1 root");
                EXPECT_EQ(shown.status, 0) << shown.err;
                EXPECT_EQ(serverShown.status, 0) << serverShown.err;
                if (c.fault == Fault::lossy) {
                    EXPECT_FALSE(shown.out.contains("dropped 0,")) << "netem lost no packet: " << shown.out;
                }
                const size_t at = shown.out.find("Sent");
                measured += " client 1's qdisc: " + shown.out.substr(at, shown.out.find(')', at) + 1 - at) + ";";
            }

            // A machine that lost its power: what its servers got (its
            // console kept it), then its boot.
            std::vector<std::string> cutHanded;
            if (clientCut) {
                EXPECT_EQ(replies[1].status, -1) << "client 1 answered after its power cut";
                cutHanded = handedOnConsole(machines.clients[1]->console(), consoleBefore);
                ASSERT_TRUE(machines.bootClient(1, failure)) << failure;
            }
            if (c.fault == Fault::asyncExport) {
                machines.cutServer();
                ASSERT_TRUE(machines.bootServer(failure)) << failure;
            }
            for (const RoundStart& start : starts)
                said += start.err;

            std::map<std::string, std::string> keyOf; // by the key path as the clients reach it
            std::set<std::string> judgedKeys;
            for (const KeyPath& path : keyPaths) {
                keyOf[path.onClient()] = storedKey(machines, path.version, path.mount, path.file);
                if (path.judged())
                    judgedKeys.insert(keyOf[path.onClient()]);
            }
            for (const KeyPath& path : keyPaths) {
                Tally& tally = tallies[path.version];
                const std::string key = keyOf[path.onClient()];
                std::vector<LaterStart> later;
                for (int i = 0; i < 2; ++i)
                    later.push_back(laterStart(machines, i, path.onClient(), limit));
                for (const LaterStart& one : later)
                    said += one.start.err;
                std::string wrong;
                int handedLost = 0; // servers whose key is no longer stored
                int failed = 0;
                for (const RoundStart& start : starts) {
                    if (start.path != path.onClient() || (clientCut && start.client == 1))
                        continue;
                    if (path.judged()) {
                        tally.longest = std::max(tally.longest, start.ms);
                        if (std::string what = misstep(start, key, false); !what.empty())
                            wrong += start.who + " " + what + "\n";
                        else if (start.ms > tally.bound * 1000L)
                            wrong += "a start on client " + std::to_string(start.client) + " took " +
                                     std::to_string(start.ms) + " ms, beyond its bound of " + std::to_string(tally.bound) +
                                     " s\n";
                    } else if (start.exit != 0) {
                        ++failed;
                    } else if (start.handed != key) {
                        ++handedLost;
                    }
                }
                // (the servers of the client that lost its power got keys of
                // both versions' key paths: each is one of the two)
                if (path.judged() && path.version == versions.back())
                    for (const std::string& handed : cutHanded)
                        if (!judgedKeys.contains(handed))
                            wrong += "a server on the client that lost its power got a key that no key file holds: " +
                                     describeKey(handed, key) + "\n";
                for (const LaterStart& one : later) {
                    if (!path.judged())
                        continue;
                    if (std::string what = misstep(one.start, key, false); !what.empty())
                        wrong += "later: " + one.start.who + " " + what + "\n";
                    const long counted = countedCalls(one.calls);
                    tally.laterCalls.push_back(counted);
                    // (a machine that booted again makes its state anew)
                    const bool booted = clientCut || c.fault == Fault::serverCut || c.fault == Fault::asyncExport;
                    if (!booted) {
                        EXPECT_EQ(callsBeyond(one.calls, path.version, c.throughLink), "")
                            << "a later start over " << nameOf(path.version) << " on client " << one.start.client
                            << " made more NFS calls than counted: " << describe(one.calls);
                    }
                }
                EXPECT_EQ(wrong, "") << path.name;
                if (path.judged() && (!wrong.empty() || !isGeneratedKey(key)))
                    roundWrong[path.version] = true;
                const std::string over = std::string(" ") + nameOf(path.version) + " ";
                if (path.mount == NfsMount::async) {
                    // The key that the round's servers got, held against what
                    // the server's disk kept of it.
                    std::string held;
                    for (const RoundStart& start : starts)
                        if (start.path == path.onClient() && start.exit == 0 && held.empty())
                            held = start.handed.value_or("");
                    const std::string kept = key == "(no key file)\n" ? "no key file"
                                             : key.empty()             ? "an empty key file"
                                             : key == held             ? "the servers' key"
                                                                       : describeKey(key, held);
                    measured += over + "async export: the server's disk kept " + kept + "; " +
                                std::to_string(handedLost) + " of 10 servers held a key that is no longer stored; the "
                                "later starts: " + laterSaid(later, key) + ";";
                }
                if (path.mount == NfsMount::soft)
                    measured += over + "soft mount: " + std::to_string(failed) + " of 10 starts failed, " +
                                std::to_string(handedLost) + " handed on another key than the one stored;";
            }

            // Leftovers on the server's disk, each key path's temporary
            // files (".FILE.incomplete-…"). Where a client lost its power they
            // are its starts', and a start there that looks for them, as one
            // does ten minutes later (its clock set ahead, and back again),
            // removes them.
            for (const KeyPath& path : keyPaths) {
                long now = 0;
                auto leftOf = [&] {
                    std::map<std::string, ServerFile> left;
                    for (const auto& [name, file] : serverFiles(machines, serverKeys(path.mount), now))
                        if (name != path.file && name.starts_with("." + path.file + "."))
                            left[name] = file;
                    return left;
                };
                std::map<std::string, ServerFile> left = leftOf();
                const std::string over = std::string(" ") + nameOf(path.version) + " ";
                if (path.judged() && clientCut && !left.empty()) {
                    int ahead = 0;
                    for (const auto& [name, file] : left)
                        ahead += file.modified > now + 86400 ? 1 : 0;
                    measured += over + std::to_string(left.size()) + " left by the cut starts (" +
                                std::to_string(ahead) + " dated ahead by a create verifier);";
                    const GuestReply swept = machines.onClient(
                        1, "date -s @$(( $(date +%s) + 660 )) >/dev/null\ntolvend-launcher -output " + path.onClient() +
                               " >/dev/null; status=$?\ndate -s @$(( $(date +%s) - 660 )) >/dev/null\nexit $status");
                    EXPECT_EQ(swept.status, 0) << swept.err;
                    said += swept.err;
                    left = leftOf();
                    if (!left.empty())
                        roundWrong[path.version] = true;
                    EXPECT_TRUE(left.empty()) << left.size() << " leftovers of the cut starts are still there after a "
                                              << "start that looks for them, first " << left.begin()->first
                                              << ": " << swept.err;
                }
                std::set<std::string> names;
                for (const auto& [name, file] : left)
                    names.insert(name);
                const std::set<std::string> notNamed = unnamed(names, said);
                if (path.judged()) {
                    EXPECT_EQ(notNamed, std::set<std::string>{}) << "left in the key directory, named by no start";
                    if (!notNamed.empty())
                        roundWrong[path.version] = true;
                } else if (!left.empty()) {
                    measured += over + std::to_string(left.size()) + " files left on the " +
                                (path.mount == NfsMount::soft ? "soft mount" : "async export") + " (" +
                                std::to_string(notNamed.size()) + " named by no start);";
                }
            }
            for (NfsVersion version : versions)
                tallies[version].wrongRounds += roundWrong[version] ? 1 : 0;
            std::cout << c.name << ", round " << round << ": " << roundMs << " ms"
                      << (bootTook > 0 ? ", the server booted again in " + std::to_string(bootTook) + " s" : "") << ";"
                      << measured << std::endl; // (seen as it comes, also in a log)
        }
        for (NfsVersion version : versions) {
            const Tally& tally = tallies[version];
            std::string calls;
            for (long count : tally.laterCalls)
                calls += (calls.empty() ? "" : " ") + std::to_string(count);
            std::cout << c.name << " over " << nameOf(version) << ": " << rounds() << " round(s), " << tally.wrongRounds
                      << " went wrong; the longest start took " << tally.longest << " ms, its bound " << tally.bound
                      << " s; the later starts' NFS calls: " << calls << " (at most "
                      << expectedCalls(version, c.throughLink) << ")" << std::endl;
        }
    }
}

} // namespace
