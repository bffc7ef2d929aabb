// SPDX-License-Identifier: MIT
// A fleet's round on a shared volume and its judgement: the starts let go
// together and awaited, their ends, the key as each side reads it, what each
// start handed on, what is left beside the key files, and the listing of the
// key directory meanwhile.

#include "fleet_round.h"

#include "key_helpers.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Releases a batch of launcher processes together, turns their wait statuses and output into
// RoundStart records, and holds those against the stored key. Data runs from startTogether through
// awaitAll and roundStarts to misstep, which judge applies start by start. One index ties a start
// to its path, server, outcome and time, so those vectors must stay in the same order. A
// StartClock polls the same processes from its own thread and has to be stopped before awaitAll
// reaps them. Lister works apart from this, reading the directory in a loop on a second thread.
std::vector<Running> startTogether(const std::vector<std::string>& paths, const std::vector<FakeServer>& servers,
                                   const Through& through)
{
    int gate[2];
    // Close-on-exec keeps the gate's descriptors out of the programs executed later; a write end
    // left open there would hold back the end of file.
    if (::pipe2(gate, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    std::vector<Running> starts;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::vector<std::string> args{"-output", paths[i]};
        // The server's own directory comes first in PATH, so a lookup by name meets the fake
        // server before any installed one.
        starts.push_back(start(through ? through(args) : launcher(args),
                               {.env = servers[i].env(servers[i].bin + ":" + ::getenv("PATH")),
                                .gate = {gate[0], gate[1]}}));
    }
    ::close(gate[0]);
    ::close(gate[1]); // all go
    return starts;
}

std::vector<Outcome> awaitAll(std::vector<Running>& starts, const std::vector<std::string>& paths)
{
    std::vector<Outcome> results;
    for (size_t i = 0; i < starts.size(); ++i) {
        // A missed deadline only records a failure here, so the loop goes on and the remaining
        // starts are still reaped.
        EXPECT_TRUE(eventually("the end of start " + std::to_string(i) + " on " + paths[i],
                               [&] { return hasEnded(starts[i]); }));
        // Asked again because the start may have ended since the deadline; one still running is
        // killed so that finish has an end to collect.
        if (!hasEnded(starts[i]))
            ::kill(starts[i].pid, SIGKILL);
        results.push_back(finish(starts[i]));
    }
    return results;
}

void startAllAtOnce(const std::vector<std::string>& paths, const std::vector<FakeServer>& servers,
                    const std::string& stored, const Through& through)
{
    std::vector<Running> starts = startTogether(paths, servers, through);
    const std::vector<RoundStart> round = roundStarts(paths, awaitAll(starts, paths), servers);
    // With a single view there is nothing to compare, so this checks only that the stored key is
    // well formed.
    const std::string key = agreedKey(stored, {viewOf("the key directory", stored)});
    EXPECT_EQ(judge(round, key, false).lines, "");
}

StartClock::StartClock(const std::vector<Running>& starts, std::chrono::steady_clock::time_point when,
                       std::chrono::milliseconds limit)
    : released(when), endedMs(starts.size())
{
    // Set before the thread exists: a zero left here would read as a start that ended after 0 ms.
    for (std::atomic<long>& ms : endedMs)
        ms = -1;
    // The thread keeps a reference to `starts`, so that vector must outlive the watching and stay
    // unchanged during it.
    thread = std::jthread([this, &starts, limit](std::stop_token stopped) {
        const auto since = [&] { return std::chrono::steady_clock::now() - released; };
        while (!stopped.stop_requested() && !allEnded() && since() < limit) {
            // An end is noted once, at the first poll that sees it, so a time can be late by about
            // the 2 ms pause plus the polling itself.
            for (size_t i = 0; i < starts.size(); ++i)
                if (endedMs[i] < 0 && hasEnded(starts[i]))
                    endedMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(since()).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

StartClock::~StartClock()
{
    // Harmless after an earlier stop() or wait(), since a joined thread is not joined again.
    stop();
}

bool StartClock::allEnded() const
{
    // True for an empty round too, which lets the thread finish at once.
    return std::ranges::none_of(endedMs, [](const std::atomic<long>& ms) { return ms < 0; });
}

void StartClock::wait()
{
    // Joins without asking for a stop, so the thread runs on to one of its own two ends: all
    // starts ended, or the limit.
    if (thread.joinable())
        thread.join();
}

std::vector<double> StartClock::stop()
{
    thread.request_stop();
    // Joined before the times are read, so no value can change while they are copied.
    if (thread.joinable())
        thread.join();
    std::vector<double> took;
    for (const std::atomic<long>& ms : endedMs)
        took.push_back(ms < 0 ? -1 : static_cast<double>(ms) / 1000);
    return took;
}

void addStarts(RoundPath& path, const std::vector<std::string>& dirs, int count, std::vector<std::string>& paths)
{
    // The index is taken before the path is added. With two directories and a count of 10, starts
    // 0, 2, 4, 6 and 8 use the first; a second RoundPath added to the same `paths` gets 10 to 19.
    // `dirs` must not be empty.
    for (int i = 0; i < count; ++i) {
        path.starts.push_back(paths.size());
        paths.push_back(dirs[static_cast<size_t>(i) % dirs.size()] + "/" + path.name);
    }
}

std::vector<RoundStart> roundStarts(const std::vector<std::string>& paths, const std::vector<Outcome>& results,
                                    const std::vector<FakeServer>& servers, const std::string& label,
                                    const std::vector<double>& took)
{
    std::vector<RoundStart> out;
    for (size_t i = 0; i < paths.size(); ++i) {
        const Outcome& result = results[i];
        // A wait status of 512 gives exit 2, and 9 gives signal 9. A status of -1 means no end was
        // seen, and exit stays -1. Seconds are rounded back to milliseconds, 0.38 to 380; a
        // missing or negative time becomes -1.
        RoundStart start{.who = label + " " + std::to_string(i) + " on " + paths[i],
                         .path = paths[i],
                         .ended = result.status != -1,
                         .exit = WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1,
                         .signal = WIFSIGNALED(result.status) ? WTERMSIG(result.status) : 0,
                         .ms = i < took.size() && took[i] >= 0 ? std::lround(1000 * took[i]) : -1,
                         .out = result.out,
                         .err = result.err};
        // Without a record `handed` stays unset, which is different from a server that got an
        // empty key. The record is removed after reading, or the next round could take this key
        // for its own.
        if (servers[i].recorded())
            start.handed = keyHandedTo(servers[i]);
        ::unlink((servers[i].bin + "/record").c_str());
        out.push_back(start);
    }
    return out;
}

std::string endOf(const RoundStart& start)
{
    // Comes first because such a start also has exit -1 and would otherwise be reported as ended
    // by signal 0.
    if (!start.ended)
        return "never reported its end";
    const std::string after = start.ms >= 0 ? " after " + std::to_string(start.ms) + " ms" : "";
    if (start.exit < 0)
        return "was ended by signal " + std::to_string(start.signal) + after;
    return "ended with status " + std::to_string(start.exit) + after;
}

bool failedClearly(const RoundStart& start)
{
    // For "/mnt/one/keys/key0" this is "/mnt/one/keys", which has to appear in the first line of
    // the error output; a mention further down does not count.
    const std::string dir = start.path.substr(0, start.path.rfind('/'));
    return start.ended && start.exit == 2 && start.err.starts_with("panic: ") &&
           start.err.substr(0, start.err.find('\n')).contains(dir) && !start.handed;
}

std::string misstep(const RoundStart& start, const std::string& stored, bool mayFail)
{
    if (start.ended && start.exit == 0 && start.out == successLine) {
        // Status 0 and the success line are not enough: the key must equal the stored one and also
        // be well formed, so a cut key that was both stored and handed on is still reported.
        if (!start.handed)
            return "ended with the success line, but its server got no key";
        return *start.handed == stored && isGeneratedKey(*start.handed) ? ""
                                                                        : "handed on " + describeKey(*start.handed, stored);
    }
    // A start that handed on a key is never excused here, even where failure is allowed.
    if (mayFail && failedClearly(start))
        return "";
    return endOf(start) + (start.handed ? " after its server got " + describeKey(*start.handed, stored) : "") + ": " +
           start.out + start.err;
}

Judged judge(const std::vector<RoundStart>& starts, const std::string& stored, bool mayFail)
{
    std::vector<size_t> all;
    for (size_t i = 0; i < starts.size(); ++i)
        all.push_back(i);
    return judge(starts, stored, mayFail, all);
}

Judged judge(const std::vector<RoundStart>& starts, const std::string& stored, bool mayFail,
             const std::vector<size_t>& which)
{
    Judged judged;
    for (size_t i : which) {
        const std::string what = misstep(starts[i], stored, mayFail);
        if (!what.empty()) {
            ++judged.wrong;
            judged.lines += starts[i].who + " " + what + "\n";
        } else if (starts[i].exit != 0) {
            // Reached with a nonzero exit only when misstep accepted a clear failure, so `failed`
            // stays 0 unless `mayFail` is set.
            ++judged.failed;
        }
    }
    return judged;
}

Judged expectHandedOn(const RoundPath& path, const std::vector<RoundStart>& starts, const std::string& stored,
                      bool mayFail)
{
    const Judged judged = judge(starts, stored, mayFail, path.starts);
    EXPECT_EQ(judged.lines, "") << path.name << ": " << judged.wrong << " of " << path.starts.size()
                                << " starts went wrong";
    return judged;
}

std::string describeKey(const std::string& key, const std::string& stored)
{
    // Emptiness and form are tested before equality, so a malformed key is called that even when
    // the stored one is identical.
    if (key.empty())
        return "an empty key";
    if (!isGeneratedKey(key))
        return "a cut or malformed key of " + std::to_string(key.size()) + " bytes";
    return key == stored ? "the key stored" : "another key than the one stored";
}

KeyView viewOf(const std::string& where, const std::string& path)
{
    // The placeholder keeps a missing file distinct from an empty one, so agreedKey sees such
    // views as different.
    return {where, exists(path) ? readFile(path) : "(no key file)"};
}

std::string agreedKey(const std::string& file, const std::vector<KeyView>& views)
{
    // At least one view is required; at() throws on an empty list.
    const KeyView& first = views.at(0);
    for (const KeyView& view : views)
        EXPECT_EQ(first.content, view.content) << first.where << " and " << view.where << " read " << file
                                               << " differently";
    EXPECT_TRUE(isGeneratedKey(first.content)) << file << " holds " << first.content.size()
                                               << " bytes: " << first.content;
    // Returned even after a failed check, so the caller can go on to judge the starts against it.
    return first.content;
}

std::set<std::string> leftovers(const std::vector<std::string>& dirs, const std::set<std::string>& stored)
{
    std::set<std::string> out;
    // Collected in a set, so a name listed through several clients appears once.
    for (const std::string& dir : dirs)
        for (const std::string& name : filesUnder(dir))
            if (!stored.contains(name))
                out.insert(name);
    return out;
}

std::set<std::string> unnamed(const std::set<std::string>& left, const std::string& said)
{
    std::set<std::string> out;
    // The leading slash ties the match to the beginning of a path component: "key1" is not found
    // in "/mykey1".
    for (const std::string& name : left)
        if (!said.contains("/" + name))
            out.insert(name);
    return out;
}

std::string roundReport(const std::vector<RoundStart>& starts)
{
    std::string out;
    for (const RoundStart& start : starts)
        out += "  " + start.who + ": " + endOf(start) +
               (start.err.empty() ? ", nothing on standard error" : ": " + start.err) + "\n";
    return out;
}

namespace {

// Lists `dir` as listWithStatus does, counting in `emptyKeys` the key files
// there (not the starts' temporary files) that it sees empty.
bool listCounting(const std::string& dir, std::atomic<long>& emptyKeys)
{
    DIR* listed = ::opendir(dir.c_str());
    if (listed == nullptr)
        return false;
    while (const dirent* entry = ::readdir(listed)) {
        struct stat status {};
        // Links are not followed, so a link to an empty file is not counted. An entry that
        // vanished after readdir fails the call and is passed over. The count is of sightings: one
        // file seen empty in three listings adds 3.
        if (::fstatat(::dirfd(listed), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_size == 0 && !std::string_view(entry->d_name).contains(".incomplete-"))
            ++emptyKeys;
    }
    ::closedir(listed);
    return true;
}

} // namespace

bool listWithStatus(const std::string& dir)
{
    std::atomic<long> ignored{0};
    return listCounting(dir, ignored);
}

// The thread starts during construction and uses both counters, which are declared before it and
// so are initialised earlier and destroyed later.
Lister::Lister(std::vector<std::string> dirs)
    : thread([this, dirs = std::move(dirs)](std::stop_token stop) {
          // The turn advances even when a directory cannot be opened, so one failing client does
          // not keep the others from being listed.
          for (size_t turn = 0; !stop.stop_requested(); ++turn)
              if (listCounting(dirs[turn % dirs.size()], emptyKeys))
                  ++listings;
      })
{
}

Lister::~Lister()
{
    end();
}

void Lister::end()
{
    // The request is noticed between listings, so the join waits for the current one; afterwards
    // the counters are final.
    thread.request_stop();
    if (thread.joinable())
        thread.join();
}
