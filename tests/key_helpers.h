// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the tests of the key file: expected outcomes, the launcher
// traced by strace with injected faults, layouts of links, a shared volume
// made of two FUSE mounts of one directory, and file systems on loop devices.

#include "support.h"

#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

// A fatal report with `text`, nothing on standard output, status 2, and a
// trace that names where the error arose and `main`, where it ended the
// launcher.
void expectPanic(const Outcome& result, const std::string& text);

// Status 0, the success line and nothing on standard error.
void expectSuccess(const Outcome& result);

mode_t modeOf(const std::string& path);

// The system's description of an error number, as the launcher words it.
std::string reason(int code);

// How strace runs the launcher: the system calls it fails (`inject`
// expressions), the paths it restricts itself to, and where its log goes.
struct Strace {
    std::vector<std::string> injects;
    std::vector<std::string> paths;
    std::string log = "/dev/null";
    std::vector<std::string> options;
};

// The launcher with `args` under strace as `how` says.
std::vector<std::string> traced(const Strace& how, const std::vector<std::string>& args);
Outcome runTraced(const Strace& how, const std::vector<std::string>& args, const RunOptions& options = {});

// Which call of `name` in a first start on a new key file (at `keyPath`, or
// in a directory of its own), traced as `how` says with descriptors shown
// as their paths (strace -y: "3</dir/key>"), is the `occurrence`-th one
// whose line holds `text`; "#N" stands for the N-th call. 0 when none.
int callNumber(const std::string& name, const std::string& text, const Strace& how,
               const std::string& keyPath = "", int occurrence = 1);

// Whether a line of `trace` holds both `call` and `result`.
bool traceHas(const std::string& trace, const std::string& call, const std::string& result);

void makeLink(const std::string& text, const std::string& at);

// The key that `server` was handed, once its record is there; a text that
// no key can be when it got none.
std::string keyHandedTo(const FakeServer& server);

// Regular files under `dir`, by their names relative to it.
std::set<std::string> filesUnder(const std::string& dir);

// The argument vector that runs `argv` as the unprivileged user 65534.
std::vector<std::string> asNobody(const std::vector<std::string>& argv);

// How the new key file is made, as its layout and file system leave it.
enum class Way {
    anonymous,   // an anonymous file, linked under the name once it is whole
    temporary,   // no anonymous files: a temporary name, then the key file's name by link()
    renamed,     // link() refused too: the temporary file renamed, never over a key file
    inPlace,     // neither a second name nor such a rename: written in place under a lock
    throughLink, // the path is a chain of symbolic links: an anonymous file where it leads
};

const char* nameOf(Way way);

// A key directory laid out for `way`: the path to give the launcher, the
// file where the key ends up, and the injections that take away from the
// file system what that way does without. Which call to fail is found by a
// dry run of a first start under strace (see `callNumber`).
struct Layout {
    // In a new directory under `parent`.
    explicit Layout(Way way, const std::string& parent = "/tmp");
    TempDir dir;
    std::string path;
    std::string keyFile;
    std::vector<std::string> injects;

    // Has the first call of `name` whose traced line holds `text` fail with
    // `error`, as a file system fails it that cannot do what it asks.
    void refuse(const std::string& name, const std::string& text, const std::string& error);

    // Which call of `name` a first start makes here is the first whose
    // traced line holds `text` ("#N": the N-th call).
    int callOf(const std::string& name, const std::string& text) const;
};

// A start, then two more, all in front of one fake server each: every
// server got the one whole key that stands in the key file.
void expectLaterStartsAgree(const Layout& layout);

// One directory mounted twice with bindfs, as two machines see one network
// volume: neither mount takes anonymous files. Unmounted when it goes out
// of scope. `ready` is false, with `why`, where FUSE cannot be used.
struct SharedVolume {
    SharedVolume();
    ~SharedVolume();
    SharedVolume(const SharedVolume&) = delete;
    SharedVolume& operator=(const SharedVolume&) = delete;
    TempDir root;
    std::string base;
    std::string one;
    std::string two;
    bool ready = false;
    std::string why;
    std::vector<pid_t> daemons; // the two bindfs processes, children of this test process
};

// A file system of the key directory's own: `tmpfs`, or `ext4`, `xfs` or
// `btrfs` made on a loop device over a sparse image. Unmounted, its loop
// device detached and its image removed when it goes out of scope. `ready`
// is false, with `why`, where it cannot be made here.
struct ScratchFileSystem {
    explicit ScratchFileSystem(const std::string& kind);
    ~ScratchFileSystem();
    ScratchFileSystem(const ScratchFileSystem&) = delete;
    ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;
    std::string type;
    TempDir root; // the image and the mount point
    std::string mount;
    std::string device; // the loop device, once attached
    bool mounted = false;
    bool ready = false;
    std::string why;
};

// A file of an ext4 image made for a case: its name, content and times, in
// seconds before now (negative: ahead of now).
struct ImageFile {
    std::string name;
    std::string content;
    long modifiedAgo = 0;
    long changedAgo = 0;
};

// An ext4 image `image` holding `files` with the times they ask for, as only
// an image lets a test set them (no tool sets a change time back): made with
// mke2fs and debugfs, no root needed. Throws, naming the step, where it
// cannot be made.
void makeImage(const std::string& image, const std::vector<ImageFile>& files);

// The argument vector that runs `argv` in a mount namespace of its own in
// which the image `image` is mounted at `mount` (root only).
std::vector<std::string> withImageMounted(const std::string& image, const std::string& mount,
                                          const std::vector<std::string>& argv);

// Ends the test as skipped unless `thing` (a SharedVolume, a
// ScratchFileSystem, a GlusterCluster or a CephCluster, `what` in the
// message) could be mounted here; in continuous integration it fails
// instead.
#define REQUIRE_MOUNTED(thing, what) REQUIRE_AT_HAND((thing).ready, what, (thing).why)

#define REQUIRE_SHARED_VOLUME(volume) REQUIRE_MOUNTED(volume, "shared volume")
#define REQUIRE_FILE_SYSTEM(fs) REQUIRE_MOUNTED(fs, (fs).type + " file system")
