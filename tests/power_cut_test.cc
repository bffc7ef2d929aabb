// SPDX-License-Identifier: MIT
// Power cuts at the block level: starts of the launcher in a guest machine
// on ext4, XFS and Btrfs, the key directory's disk behind the kernel's
// dm-log-writes target, and every state that a power cut may leave of that
// disk rebuilt from the log: every prefix of it from just before the starts,
// and random subsets of the ordinary writes between two flushes (a disk may
// have written any of them when its power went). Each state is mounted
// (its journal replayed) and its key directory read: before the first server
// started the key file is absent or holds the whole key that the servers
// got, after it the key file holds that key; a later start on the state
// hands on its key, or makes a fresh one where none was. Its own check: a
// writer that writes the key in place without a flush fails it.

#include "fleet_round.h"
#include "guest.h"
#include "key_helpers.h"
#include "write_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

#ifndef TOLVEND_GUEST_TOOL
#error "TOLVEND_GUEST_TOOL names the guest's static helper"
#endif

namespace {

namespace fs = std::filesystem;

// How the starts of a round run in the guest.
enum class Starts {
    first,     // one first start
    together,  // four starts at once
    staggered, // four starts 30 ms apart, on a disk of about 20 operations a second
    link,      // four starts at once on a key path that is a symbolic link to the missing key file
    unflushed, // no launcher: a writer that writes the key in place without a flush, then starts its server
};

// The short name of each way of starting, as TOLVEND_POWER_CUT_STARTS (a
// list of them, with commas; unset: all) picks them.
const char* keyOf(Starts starts)
{
    switch (starts) {
    case Starts::first:
        return "first";
    case Starts::together:
        return "together";
    case Starts::staggered:
        return "staggered";
    case Starts::link:
        return "link";
    case Starts::unflushed:
        return "unflushed";
    }
    return "?";
}

bool picked(Starts starts)
{
    const char* list = std::getenv("TOLVEND_POWER_CUT_STARTS");
    return list == nullptr || *list == '\0' || ("," + std::string(list) + ",").contains("," + std::string(keyOf(starts)) + ",");
}

const char* nameOf(Starts starts)
{
    switch (starts) {
    case Starts::first:
        return "one first start";
    case Starts::together:
        return "four at once";
    case Starts::staggered:
        return "four staggered on a slow disk";
    case Starts::link:
        return "four at once through a link";
    case Starts::unflushed:
        return "writer without a flush (self-test)";
    }
    return "?";
}

// A number from the environment (the soak command sets them), or `otherwise`.
long setting(const char* name, long otherwise)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

// The rounds of each case, the random subsets of each epoch between two
// flushes that a round checks at most, and the seed of those subsets. The
// test command runs one round of each, and three of the staggered starts,
// whose timing decides whether a later start meets the first one's key
// before it is on the disk (on ext4, 7 rounds of 8 did); the soak command
// runs many.
int rounds(Starts starts)
{
    return static_cast<int>(setting("TOLVEND_POWER_CUT_ROUNDS", starts == Starts::staggered ? 3 : 1));
}
int subsetsPerEpoch()
{
    return static_cast<int>(setting("TOLVEND_POWER_CUT_SUBSETS", 2));
}
uint64_t seed()
{
    static const uint64_t chosen = [] {
        long given = setting("TOLVEND_POWER_CUT_SEED", 0);
        return given != 0 ? static_cast<uint64_t>(given)
                          : static_cast<uint64_t>(std::random_device{}()) % 1000000000u + 1;
    }();
    return chosen;
}

// The shell script that runs a round's starts in the guest, on the key
// directory mounted at /mnt; each start's output and status go to
// /run/starts.
std::string startsScript(Starts starts)
{
    auto start = [](const std::string& path, int i) {
        const std::string n = std::to_string(i);
        return "(/bin/tolvend-launcher -output " + path + " >/run/starts/" + n + ".out 2>&1; echo $? >/run/starts/" + n +
               ".status) &\n";
    };
    std::string script;
    switch (starts) {
    case Starts::first:
        return start("/mnt/keys/key", 0) + "wait\n";
    case Starts::together:
    case Starts::link:
        for (int i = 0; i < 4; ++i)
            script += start(starts == Starts::link ? "/mnt/keys/link" : "/mnt/keys/key", i);
        return script + "wait\n";
    case Starts::staggered:
        for (int i = 0; i < 4; ++i)
            script += (i > 0 ? "sleep 0.03\n" : "") + start("/mnt/keys/key", i);
        return script + "wait\n";
    case Starts::unflushed:
        return "key=$(head -c 48 /dev/urandom | base64); printf %s \"$key\" > /mnt/keys/key; /bin/tolvend -k \"$key\"\n";
    }
    return script;
}

// A file system of the key directory, as made on the host.
struct FileSystemKind {
    const char* type;
    long sizeMiB;
};

// Makes the image `image` with a file system of `kind` whose top holds the
// key directory `keys` (mode 700) and in it the link `link` to the missing
// key file `target`.
bool makeKeyImage(const FileSystemKind& kind, const std::string& image, const std::string& mnt, std::string& why)
{
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, kind.sizeMiB << 20) != 0) {
        why = "cannot make " + image;
        return false;
    }
    ::close(fd);
    const std::string type = kind.type;
    std::vector<std::string> mkfs{"mkfs." + type, type == "ext4" ? "-F" : "-f", "-q", image};
    RunOptions options;
    if (type == "xfs") {
        // mkfs.xfs makes a file system under 300 MB only for a test suite,
        // which it knows by these variables.
        options.env = sharedServer().env(::getenv("PATH"));
        for (const char* variable : {"TEST_DIR=/nonexistent", "TEST_DEV=/nonexistent", "QA_CHECK_FS=1"})
            options.env->push_back(variable);
    }
    Outcome made = run(mkfs, options);
    if (made.status != 0) {
        why = commandText(mkfs) + ": " + made.out + made.err;
        return false;
    }
    fs::create_directories(mnt);
    Outcome mounted = run({"mount", "-o", "loop", "-t", type, image, mnt});
    if (mounted.status != 0) {
        why = "mount " + image + ": " + mounted.err;
        return false;
    }
    fs::create_directory(mnt + "/keys");
    ::chmod((mnt + "/keys").c_str(), 0700);
    makeLink("target", mnt + "/keys/link");
    Outcome unmounted = run({"umount", mnt});
    if (unmounted.status != 0) {
        why = "umount " + mnt + ": " + unmounted.err;
        return false;
    }
    return true;
}

// What one state showed, mounted on the host.
struct StateSeen {
    bool mounted = false;
    std::string failure; // why it could not be mounted or read
    bool present = false;
    std::string key;
    std::set<std::string> others; // other files in the key directory
    Outcome later;                // a later start on it
    std::string laterKey;         // what that start handed on
    std::string keyAfter;         // the key file after it
};

// Where a state is mounted on the host, and the fake server of the later
// starts.
struct Checker {
    std::string dir;
    std::string image;
    std::string mnt;
    std::string type;
    std::string keyFile; // relative to the top: "keys/key" or "keys/target"
    std::string keyPath; // what the launcher is given, relative to the top
    FakeServer server;
};

StateSeen inspect(Checker& checker)
{
    StateSeen seen;
    Outcome mounted = run({"mount", "-o", "loop", "-t", checker.type, checker.image, checker.mnt});
    if (mounted.status != 0) {
        seen.failure = "the file system does not mount: " + mounted.err;
        return seen;
    }
    seen.mounted = true;
    const std::string file = checker.mnt + "/" + checker.keyFile;
    seen.present = exists(file);
    if (seen.present)
        seen.key = readFile(file);
    for (const std::string& name : filesUnder(checker.mnt + "/keys"))
        if ("keys/" + name != checker.keyFile)
            seen.others.insert(name);
    ::unlink((checker.server.bin + "/record").c_str());
    seen.later = run(launcher({"-output", checker.mnt + "/" + checker.keyPath}), {.env = checker.server.env()});
    if (checker.server.recorded())
        seen.laterKey = keyHandedTo(checker.server);
    if (exists(file))
        seen.keyAfter = readFile(file);
    Outcome unmounted = run({"umount", checker.mnt});
    if (unmounted.status != 0) {
        ADD_FAILURE() << "umount " << checker.mnt << ": " << unmounted.err;
        run({"umount", "--lazy", checker.mnt});
    }
    return seen;
}

constexpr const char* keyLost = "the key file is absent after a server started";

// What is wrong with a state that `seen` shows, `afterServer` (a server had
// started when the power went) or not, the servers having got `handed`;
// empty when it holds.
std::string judge(const StateSeen& seen, bool afterServer, const std::string& handed)
{
    if (!seen.mounted)
        return seen.failure;
    std::string wrong;
    if (!seen.others.empty()) {
        wrong += "left in the key directory:";
        for (const std::string& name : seen.others)
            wrong += " " + name;
        wrong += "; ";
    }
    if (seen.present && (seen.key != handed || !isGeneratedKey(seen.key)))
        wrong += "the key file holds " +
                 (handed.empty() ? std::to_string(seen.key.size()) + " bytes" : describeKey(seen.key, handed)) + "; ";
    if (!seen.present && afterServer)
        wrong += std::string(keyLost) + "; ";
    if (!exitedWith(seen.later.status, 0) || seen.later.out != successLine)
        wrong += "a later start ended with status " + std::to_string(seen.later.status) + ": " + seen.later.err + "; ";
    else if (seen.present && seen.laterKey != seen.key)
        wrong += "a later start handed on " + describeKey(seen.laterKey, seen.key) + " than the state's; ";
    else if (!seen.present && (!isGeneratedKey(seen.laterKey) || seen.keyAfter != seen.laterKey))
        wrong += "a later start on no key file handed on " + describeKey(seen.laterKey, seen.keyAfter) + "; ";
    if (!wrong.empty())
        wrong.resize(wrong.size() - 2);
    return wrong;
}

// A state of the key disk: every entry of the log before `upTo`, and of the
// run of ordinary writes that begins there, those in `subset` (none: all the
// entries up to `upTo`, a prefix).
struct State {
    size_t upTo;
    std::vector<size_t> subset;
    bool prefix() const { return subset.empty(); }
};

// How a round's states went.
struct Verdict {
    int checked = 0;
    int prefixes = 0;
    int failed = 0;
    std::vector<std::string> failures; // the first few, each with its log entry
    std::map<std::string, int> shown;  // how many failed states showed each thing wrong
    int unmounted = 0;                 // states before any server started that the file system refused
    std::string firstUnmounted;        // the first of them, with its log entry and the reason
};

// Checks `states` of the round whose log is `log`, the image before the log
// being `base`: each state is made on a copy of the image, incrementally
// for the prefixes, and inspected and judged.
Verdict checkStates(const WriteLog& log, const std::string& base, Checker& checker, const std::vector<State>& states,
                    size_t firstServer, const std::string& handed)
{
    Verdict verdict;
    const std::string working = checker.dir + "/working.img";
    std::string why;
    if (!copyImage(base, working, why)) {
        ADD_FAILURE() << why;
        return verdict;
    }
    int logFd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC);
    int work = ::open(working.c_str(), O_RDWR | O_CLOEXEC);
    size_t applied = 0; // the entries of the log on the working image
    for (const State& state : states) {
        for (; applied < state.upTo; ++applied)
            if (!replay(log, log.entries[applied], logFd, work, why)) {
                ADD_FAILURE() << why;
                break;
            }
        if (!copyImage(working, checker.image, why)) {
            ADD_FAILURE() << why;
            break;
        }
        if (!state.prefix()) {
            int image = ::open(checker.image.c_str(), O_RDWR | O_CLOEXEC);
            for (size_t i : state.subset)
                if (!replay(log, log.entries[i], logFd, image, why))
                    ADD_FAILURE() << why;
            ::close(image);
        }
        const bool afterServer = firstServer < state.upTo;
        const StateSeen seen = inspect(checker);
        ++verdict.checked;
        verdict.prefixes += state.prefix() ? 1 : 0;
        const std::string wrong = judge(seen, afterServer, handed);
        if (wrong.empty())
            continue;
        // A state that the file system does not mount before any server
        // started holds no key that anyone has: the journal's affair, not the
        // launcher's (ext4 refused one in about a hundred rounds of starts at
        // once, its journal's commit on the disk before the blocks it
        // commits). Shown, not failed; after a server started it fails.
        if (!seen.mounted && !afterServer) {
            if (verdict.unmounted++ == 0)
                verdict.firstUnmounted = "entry " + std::to_string(state.upTo) + (state.prefix() ? "" : " and a subset after") +
                                         ": " + wrong.substr(0, wrong.find('\n'));
            continue;
        }
        ++verdict.failed;
        ++verdict.shown[wrong.substr(0, wrong.find(':'))];
        if (verdict.failures.size() < 4) {
            std::string which =
                state.prefix() ? "the prefix up to entry " + std::to_string(state.upTo) + " (" +
                                     (state.upTo > 0 ? describe(log.entries[state.upTo - 1]) : "none") + ")"
                               : "the entries before " + std::to_string(state.upTo) + " and " +
                                     std::to_string(state.subset.size()) + " writes of the epoch after";
            verdict.failures.push_back(which + " of " + std::to_string(log.entries.size()) +
                                       (afterServer ? " (after a server started)" : " (before any server started)") +
                                       ": " + wrong);
        }
    }
    ::close(work);
    ::close(logFd);
    return verdict;
}

// The states to check of `log` from the entry `from` on: every prefix that
// differs from the one before, and for each run of ordinary writes (which the
// next flush makes durable) up to `subsets` random proper subsets of it.
std::vector<State> statesOf(const WriteLog& log, size_t from, int subsets, std::mt19937_64& random)
{
    std::vector<State> states{{from, {}}};
    for (size_t i = from; i < log.entries.size(); ++i)
        if (log.entries[i].writes())
            states.push_back({i + 1, {}});
    std::vector<State> more;
    for (size_t i = from; i < log.entries.size();) {
        if (!log.entries[i].ordinary()) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < log.entries.size() && log.entries[end].ordinary())
            ++end;
        const size_t length = end - i;
        // Each subset once: all of them where they are few, else random
        // ones, and none that is a prefix (the prefixes are checked anyway).
        std::set<std::vector<size_t>> chosen;
        const bool all = length < 20 && (size_t{1} << length) <= static_cast<size_t>(subsets) + length + 1;
        for (uint64_t n = 0, tries = 0; length > 1 && chosen.size() < static_cast<size_t>(subsets) &&
                                        tries < 4 * static_cast<uint64_t>(subsets) + (all ? (uint64_t{1} << length) : 0);
             ++n, ++tries) {
            if (all && n >= (uint64_t{1} << length))
                break;
            std::vector<size_t> subset;
            for (size_t j = i; j < end; ++j)
                if (all ? ((n >> (j - i)) & 1) != 0 : random() % 2 == 0)
                    subset.push_back(j);
            bool isPrefix = true;
            for (size_t k = 0; k < subset.size(); ++k)
                isPrefix = isPrefix && subset[k] == i + k;
            if (!isPrefix)
                chosen.insert(subset);
        }
        for (const std::vector<size_t>& subset : chosen)
            more.push_back({i, subset});
        i = end;
    }
    // In the order of the log, so that the working image only moves forward.
    states.insert(states.end(), more.begin(), more.end());
    std::stable_sort(states.begin(), states.end(), [](const State& a, const State& b) { return a.upTo < b.upTo; });
    return states;
}

struct PowerCutCase {
    const char* name;
    FileSystemKind kind;
};

void PrintTo(const PowerCutCase& c, std::ostream* os)
{
    *os << c.name;
}

class PowerCut : public testing::TestWithParam<PowerCutCase> {};

// The disks of the guest: the key disk (plain and slow), and the log.
constexpr const char* plainDisk = "/dev/vda";
constexpr const char* slowDisk = "/dev/vdb";
constexpr const char* logDisk = "/dev/vdc";

TEST_P(PowerCut, EveryStateKeepsTheKeyThatServersGot)
{
    REQUIRE_ROOT("to mount the states of the key disk");
    const PowerCutCase& c = GetParam();
    // The states are mounted in a mount namespace of this test process's
    // own: they go with it, however it ends (and their loop devices with
    // them).
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string mkfs = std::string("mkfs.") + c.kind.type;
    REQUIRE_AT_HAND(::run({"sh", "-c", "command -v " + mkfs}).status == 0, mkfs, "not installed");

    TempDir dir;
    const std::string base = dir / "base.img";
    std::string why;
    ASSERT_TRUE(makeKeyImage(c.kind, base, dir / "prepare", why)) << why;
    for (const char* disk : {"plain.img", "slow.img"})
        ASSERT_TRUE(copyImage(base, dir / disk, why)) << why;
    {
        int log = ::open((dir / "log.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::ftruncate(log, off_t{256} << 20), 0);
        ::close(log);
    }
    std::vector<std::string> modules{"dm_log_writes"};
    if (std::string(c.kind.type) != "ext4")
        modules.push_back(c.kind.type);
    Guest guest({.dir = dir.path,
                 .modules = modules,
                 .files = {{TOLVEND_LAUNCHER, "/bin/tolvend-launcher"}, {TOLVEND_GUEST_TOOL, "/bin/guest-tool"},
                           {TOLVEND_GUEST_TOOL, "/bin/tolvend"}},
                 .disks = {{dir / "plain.img", ""}, {dir / "slow.img", "throttling.iops-total=20"}, {dir / "log.img", ""}}});
    REQUIRE_GUEST(guest);
    if (guest.boots > 1)
        std::cout << c.name << ": the guest booted on its attempt " << guest.boots << "\n";

    Checker checker{.dir = dir.path, .image = dir / "state.img", .mnt = dir / "state", .type = c.kind.type};
    fs::create_directory(checker.mnt);
    std::cout << c.name << ": seed " << seed() << " (TOLVEND_POWER_CUT_SEED=" << seed() << " repeats it), "
              << rounds(Starts::first) << " round(s) of each case (" << rounds(Starts::staggered)
              << " of the staggered starts), at most " << subsetsPerEpoch() << " subsets of each epoch\n";
    for (Starts starts : {Starts::first, Starts::together, Starts::staggered, Starts::link, Starts::unflushed}) {
        if (!picked(starts))
            continue;
        int failedStates = 0;
        int checkedStates = 0;
        for (int round = 0; round < rounds(starts); ++round) {
            SCOPED_TRACE(std::string(nameOf(starts)) + ", round " + std::to_string(round));
            const std::string disk = starts == Starts::staggered ? slowDisk : plainDisk;
            const std::string image = starts == Starts::staggered ? dir / "slow.img" : dir / "plain.img";
            // A fresh key disk each round: the guest lets go of the disk
            // and forgets what it read of it before the host rewrites it.
            ASSERT_TRUE(copyImage(base, image, why)) << why;
            const std::string script = std::string("set -e\n") + "blockdev --flushbufs " + disk +
                                       "\necho 3 > /proc/sys/vm/drop_caches\n"
                                       "rm -rf /run/starts /run/handed; mkdir -p /run/starts /run/handed\n"
                                       "guest-tool log-writes keylog " + disk + " " + logDisk + " >/dev/null\n"
                                       "mount -t " + c.kind.type + " /dev/mapper/keylog /mnt\n"
                                       "guest-tool mark keylog starts\n" + startsScript(starts) +
                                       "guest-tool mark keylog ended\n"
                                       "umount /mnt\n"
                                       "guest-tool remove keylog\n"
                                       "blockdev --flushbufs " + disk + "\n"
                                       "cd /run/starts; for f in *; do [ -e \"$f\" ] && echo \"start $f $(cat $f | tr '\\n' ' ')\"; done\n"
                                       "cd /run/handed; for f in *; do echo \"handed $(cat $f)\"; done\n";
            GuestReply reply = guest.run(script);
            ASSERT_EQ(reply.status, 0) << reply.out << reply.err << "\nconsole:\n" << guest.console();

            // What the starts did and their servers got.
            std::set<std::string> handed;
            int servers = 0;
            for (const std::string& line : lines(reply.out)) {
                if (line.starts_with("handed ")) {
                    handed.insert(line.substr(7));
                    ++servers;
                } else if (line.starts_with("start ") && line.contains(".status ")) {
                    EXPECT_TRUE(line.ends_with(".status 0 ")) << "a start in the guest failed: " << line;
                } else if (line.starts_with("start ") && line.contains(".out ")) {
                    EXPECT_TRUE(line.ends_with(".out read vantorel key success! ")) << line;
                }
            }
            const int expectedServers = starts == Starts::first || starts == Starts::unflushed ? 1 : 4;
            EXPECT_EQ(servers, expectedServers) << reply.out;
            EXPECT_EQ(handed.size(), 1u) << "the servers got different keys:\n" << reply.out;
            const std::string key = handed.empty() ? "" : *handed.begin();

            const std::string logCopy = dir / ("log-" + std::to_string(round) + ".img");
            ASSERT_TRUE(copyImage(dir / "log.img", logCopy, why)) << why;
            const WriteLog log = readWriteLog(logCopy);
            ASSERT_TRUE(log.ok) << log.why;
            const size_t from = log.find("starts");
            const size_t firstServer = log.find("server:", true);
            ASSERT_LT(from, log.entries.size()) << "no mark of the starts in the log";
            ASSERT_LT(firstServer, log.entries.size()) << "no server's mark in the log";
            for (const LogEntry& entry : log.entries) {
                if (entry.isMark() && entry.mark.starts_with("server:")) {
                    EXPECT_EQ(entry.mark.substr(7, key.size()), key) << "a server's mark names another key than it recorded";
                }
            }

            checker.keyFile = starts == Starts::link ? "keys/target" : "keys/key";
            checker.keyPath = starts == Starts::link ? "keys/link" : "keys/key";
            std::mt19937_64 random(seed() * 1000003 + static_cast<uint64_t>(starts) * 1009 + static_cast<uint64_t>(round));
            const std::vector<State> states = statesOf(log, from, subsetsPerEpoch(), random);
            const Verdict verdict = checkStates(log, base, checker, states, firstServer, key);
            checkedStates += verdict.checked;
            failedStates += verdict.failed;
            // Each server's entry, and how many writes its launcher had made
            // (the key's and the success line: 2 for the start that wrote
            // the key, 1 for one that read it).
            std::string marks;
            for (size_t i = 0; i < log.entries.size(); ++i)
                if (log.entries[i].isMark() && log.entries[i].mark.starts_with("server:"))
                    marks += (marks.empty() ? "" : ", ") + std::to_string(i) + " (" +
                             log.entries[i].mark.substr(log.entries[i].mark.rfind(':') + 1) + " writes)";
            std::cout << c.name << ", " << nameOf(starts) << ", round " << round << ": " << log.entries.size()
                      << " log entries, the starts from entry " << from << ", servers at entries " << marks
                      << "; " << verdict.checked << " states checked (" << verdict.prefixes
                      << " prefixes), " << verdict.failed << " failed"
                      << (verdict.unmounted > 0 ? ", " + std::to_string(verdict.unmounted) +
                                                      " before any server started did not mount (measured; the first at " +
                                                      verdict.firstUnmounted + ")"
                                                : "")
                      << "\n";
            for (const auto& [what, count] : verdict.shown)
                std::cout << "    " << count << " showed: " << what << "\n";
            for (const std::string& failure : verdict.failures)
                std::cout << "    " << failure << "\n";
            // Where states failed, the log from the starts to the first flush
            // after the last of them, to read what the disk had when.
            if (verdict.failed + verdict.unmounted > 0) {
                std::cout << "    the log:";
                for (size_t i = from; i < log.entries.size() && i < from + 60; ++i)
                    std::cout << (i == from ? " " : "; ") << i << " "
                              << (log.entries[i].isMark() ? log.entries[i].mark.substr(0, 12) : describe(log.entries[i]));
                std::cout << "\n";
            }
            if (starts != Starts::unflushed) {
                EXPECT_EQ(verdict.failed, 0) << verdict.failures.front();
            }
        }
        if (starts == Starts::unflushed) {
            EXPECT_GT(failedStates, 0) << "the judgement missed a key written in place without a flush on "
                                       << c.kind.type << " (" << checkedStates << " states checked)";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BlockLevel, PowerCut, testing::Values(
    PowerCutCase{"Ext4", {"ext4", 32}},
    PowerCutCase{"Xfs", {"xfs", 48}},
    PowerCutCase{"Btrfs", {"btrfs", 128}}),
    [](const testing::TestParamInfo<PowerCutCase>& given) { return std::string(given.param.name); });

} // namespace
