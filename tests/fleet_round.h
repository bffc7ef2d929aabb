// SPDX-License-Identifier: MIT
#pragma once

// A round of a fleet's starts on a shared volume, and its judgement, the
// same for every volume (two bindfs mounts of one directory, GlusterFS,
// CephFS, NFS): starts let go at the same moment on one key path through
// several clients, when and how each ended, the key stored there as each
// client and the server's side read it, what each start handed its server
// held against that key, the files left beside the key files and whether a
// start named them, a report of the round's starts, and another machine's
// listing of the key directory meanwhile.

#include "support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// How a start's command line is made from the launcher's arguments: the
// launcher itself, or the launcher under strace, or in other namespaces.
using Through = std::function<std::vector<std::string>(const std::vector<std::string>& args)>;

// The launcher run in the namespaces of `machines` (a cluster's, with an
// `inside` of its own), where their mounts are.
template <typename Namespaces>
Through insideOf(const Namespaces& machines)
{
    return [&machines](const std::vector<std::string>& args) { return machines.inside(launcher(args)); };
}

// Starts the launcher on each of `paths` at the same moment, each in front
// of its own of `servers` and made into a command line by `through` (none:
// the launcher itself): all are let go together once every one is ready.
std::vector<Running> startTogether(const std::vector<std::string>& paths, const std::vector<FakeServer>& servers,
                                   const Through& through = {});

// How each of `starts` (on `paths`) ended. A start that has not ended within
// the time limit fails the test, naming it, and is killed.
std::vector<Outcome> awaitAll(std::vector<Running>& starts, const std::vector<std::string>& paths);

// Starts all of `paths` at once, as startTogether does, and checks that each
// ended with 0 and the success line and handed its server the one whole key
// stored at `stored`.
void startAllAtOnce(const std::vector<std::string>& paths, const std::vector<FakeServer>& servers,
                    const std::string& stored, const Through& through = {});

// When each of a round's starts ended, in seconds from their release, as a
// thread of the test notes it while the test strikes its faults, until
// every start has ended or the limit has passed.
struct StartClock {
    // Watches `starts`, released at `released`, for at most `limit`.
    StartClock(const std::vector<Running>& starts, std::chrono::steady_clock::time_point released,
               std::chrono::milliseconds limit);
    ~StartClock();
    StartClock(const StartClock&) = delete;
    StartClock& operator=(const StartClock&) = delete;
    const std::chrono::steady_clock::time_point released;

    // Whether every start has ended by now.
    bool allEnded() const;
    // Waits until every start has ended or the limit has passed.
    void wait();
    // Stops watching (before the starts are reaped); the seconds each start
    // took, negative for one that had not ended.
    std::vector<double> stop();

private:
    std::vector<std::atomic<long>> endedMs; // from the release; -1 while it runs
    std::jthread thread;
};

// A key path of a round: its name in the key directory, the name of the
// file where its key is stored (the link's target, for a path through a
// link), and which of the round's starts take it.
struct RoundPath {
    std::string name;
    std::string file;
    std::vector<size_t> starts;
};

// `count` more starts on `path`, through each of the key directories `dirs`
// (the one directory as each client reaches it) in turn, added to the
// round's `paths`.
void addStarts(RoundPath& path, const std::vector<std::string>& dirs, int count, std::vector<std::string>& paths);

// One start of a round, as it ended, wherever it ran.
struct RoundStart {
    std::string who;   // as a report names it: "start 3 on /mnt/one/keys/key0"
    std::string path;  // the key path it was given, as its client reaches it
    int client = -1;   // the client it started through, where a suite counts them
    bool ended = true; // false where no end was seen (its machine lost its power)
    int exit = -1;     // its exit status; -1 when it was ended by a signal
    int signal = 0;    // the signal that ended it
    long ms = -1;      // how long it took from the release, where known
    std::string out;
    std::string err;
    std::optional<std::string> handed; // the key its server got; none where no server started
};

// The starts on `paths` of this machine, as `results` say they ended and
// `servers` recorded what each got, named "`label` I on PATH", with how long
// each `took` (seconds from the release) where given. Each server's record
// is taken away, so that the server serves the next round.
std::vector<RoundStart> roundStarts(const std::vector<std::string>& paths, const std::vector<Outcome>& results,
                                    const std::vector<FakeServer>& servers, const std::string& label = "start",
                                    const std::vector<double>& took = {});

// How `start` ended, as a report says it: "ended with status 2 after 380
// ms", "was ended by signal 9", "never reported its end".
std::string endOf(const RoundStart& start);

// Whether `start` failed with a report that names the key's directory as
// it reached it, and started no server.
bool failedClearly(const RoundStart& start);

// What went wrong with `start`: "" when it ended with 0 and the success line
// and handed its server the whole key `stored`, or, where it `mayFail`, when
// it failed clearly; else what it did instead ("handed on an empty key").
std::string misstep(const RoundStart& start, const std::string& stored, bool mayFail);

// How some of a round's starts went, held against the key stored.
struct Judged {
    int failed = 0;    // failed clearly, where they may
    int wrong = 0;     // went wrong
    std::string lines; // what went wrong, a line each, naming the start
};

// Judges the starts `which` (indices into `starts`), or all of `starts`,
// against the key `stored`, as `misstep` does.
Judged judge(const std::vector<RoundStart>& starts, const std::string& stored, bool mayFail,
             const std::vector<size_t>& which);
Judged judge(const std::vector<RoundStart>& starts, const std::string& stored, bool mayFail);

// Checks the starts of `path` among `starts` as `judge` does: the test
// fails, naming each start that went wrong, where any did.
Judged expectHandedOn(const RoundPath& path, const std::vector<RoundStart>& starts, const std::string& stored,
                      bool mayFail);

// What a server was handed as `key`, held against the key `stored`: "an
// empty key", "a cut or malformed key of N bytes", "the key stored" or
// "another key than the one stored".
std::string describeKey(const std::string& key, const std::string& stored);

// A key file as one client, or the server's side, reads it.
struct KeyView {
    std::string where;   // "the client at /mnt/one", "the server's disk"
    std::string content; // "(no key file)" where there is none
};

// The key file `path` (as this process reaches it) as `where` reads it.
KeyView viewOf(const std::string& where, const std::string& path);

// The key stored in the key file `file`, as every one of `views` reads it
// (the first's, where they differ); the test fails where two views differ
// or the key is not a whole key of the key generator's.
std::string agreedKey(const std::string& file, const std::vector<KeyView>& views);

// The regular files in the key directories `dirs` (the one directory as
// each client lists it, as this process reaches them), other than the key
// files `stored`.
std::set<std::string> leftovers(const std::vector<std::string>& dirs, const std::set<std::string>& stored);

// The names of `left` that no start named on its standard error (`said`:
// all that the starts wrote there). A start names a file by its path
// through its own client, so a name counts as named where "/NAME" is there.
std::set<std::string> unnamed(const std::set<std::string>& left, const std::string& said);

// How each of `starts` ended, a line each: whom, how, after how long, and
// what it wrote on its standard error.
std::string roundReport(const std::vector<RoundStart>& starts);

// Lists the directory `dir` (as this process reaches it), each entry with
// its status, as `ls -l` does; false when it cannot be opened.
bool listWithStatus(const std::string& dir);

// Another machine's look at the key directory, such as `ls -l` by an
// operator, a backup agent or a monitoring check: lists each of `dirs` (as
// this process reaches them, through different clients) in turn, each entry
// with its status, over and over until it ends or goes out of scope.
struct Lister {
    explicit Lister(std::vector<std::string> dirs);
    ~Lister();
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;
    // Stops listing, once the listing under way is done.
    void end();
    std::atomic<long> listings{0};  // directories listed whole so far
    std::atomic<long> emptyKeys{0}; // key files (not the starts' temporary files) seen empty
    std::jthread thread;
};
