// SPDX-License-Identifier: MIT
// Helpers of the tests of the key file: expected outcomes, the launcher
// traced by strace with injected faults, key directories laid out for each
// way of making the key file, and volumes and file systems of a test's own.

#include "key_helpers.h"

#include "proc_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

// Checks the whole outcome: status 2, nothing on standard output, and on standard error the panic
// line, an empty line and then a trace that names main in src/main.cc. The ASSERT leaves this
// function when the head differs, so the trace is cut out only after a head that is there.
void expectPanic(const Outcome& result, const std::string& text)
{
    EXPECT_TRUE(exitedWith(result.status, 2)) << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, "");
    std::string head = "panic: " + text + "\n\n";
    ASSERT_TRUE(result.err.starts_with(head)) << result.err;
    std::string trace = result.err.substr(head.size());
    EXPECT_NE(trace.find("main\n\tsrc/main.cc:"), std::string::npos) << trace;
}

void expectSuccess(const Outcome& result)
{
    EXPECT_TRUE(exitedWith(result.status, 0)) << result.status << "\n" << result.err;
    EXPECT_EQ(result.out, successLine);
    EXPECT_EQ(result.err, "");
}

// Follows symbolic links, so a link gives its target's mode. The mask drops the file type and
// keeps the set-id and sticky bits beside the permissions: 0100600 comes back as 0600.
mode_t modeOf(const std::string& path)
{
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// The C library's description of an errno value, untranslated and in lower case: ENOENT gives "no
// such file or directory".
std::string reason(int code)
{
    std::string text = strerrordesc_np(code);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> traced(const Strace& how, const std::vector<std::string>& args)
{
    // The launcher alone: strace counts calls for each process it traces,
    // and the server's must not be counted or failed.
    std::vector<std::string> argv = strace({"-o", how.log});
    for (auto& inject : how.injects) {
        argv.push_back("-e");
        argv.push_back("inject=" + inject);
    }
    for (auto& path : how.paths) {
        argv.push_back("-P");
        argv.push_back(path);
    }
    // These must come before the launcher, since strace takes what follows the program's name as
    // that program's own arguments.
    argv.insert(argv.end(), how.options.begin(), how.options.end());
    for (auto& arg : launcher(args))
        argv.push_back(arg);
    return argv;
}

Outcome runTraced(const Strace& how, const std::vector<std::string>& args, const RunOptions& options)
{
    return run(traced(how, args), options);
}

// Finds which call of `name`, counted from 1, a fault has to hit, by a dry run under the same
// injected faults and path filters. A `text` of "#3" picks the third call whatever its arguments;
// other text picks the `occurrence`-th call whose line contains it. If the second and fifth openat
// lines match, occurrence 2 gives 5. The result is 0 when no call fits.
int callNumber(const std::string& name, const std::string& text, const Strace& how, const std::string& keyPath,
               int occurrence)
{
    TempDir dir;
    Strace dry = how;
    dry.log = dir / "trace";
    // Has strace print the path behind each descriptor, so that `text` can also match calls that
    // take only a descriptor.
    dry.options.push_back("-y");
    runTraced(dry, {"-output", keyPath.empty() ? dir / "key" : keyPath});
    const int nth = text.starts_with('#') ? std::stoi(text.substr(1)) : 0;
    int number = 0;
    for (const std::string& line : lines(readFile(dir / "trace"))) {
        // A call begins its line or follows a space, as after a process number. Asking for that
        // keeps symlinkat from counting as linkat.
        if (!line.starts_with(name + "(") && !line.contains(" " + name + "("))
            continue;
        ++number;
        // The number counts every call of that name, matching or not, because strace's `when=`
        // does too; `occurrence` goes down only on lines that contain the text.
        if (nth != 0 ? number == nth : line.contains(text) && --occurrence == 0)
            return number;
    }
    return 0;
}

bool traceHas(const std::string& trace, const std::string& call, const std::string& result)
{
    for (const std::string& line : lines(trace))
        if (line.contains(call) && line.contains(result))
            return true;
    return false;
}

const char* nameOf(Way way)
{
    switch (way) {
    case Way::anonymous:
        return "anonymous";
    case Way::temporary:
        return "temporary";
    case Way::renamed:
        return "renamed";
    case Way::inPlace:
        return "inPlace";
    case Way::throughLink:
        return "throughLink";
    }
    return "?";
}

// Each way is reached by refusing what the launcher would do before it: temporary refuses
// O_TMPFILE, renamed also the linkat, inPlace also the renameat2. The order matters, because each
// refusal is numbered in a dry run under the earlier ones, where the launcher has already fallen
// back.
Layout::Layout(Way way, const std::string& parent) : dir(parent), path(dir / "key"), keyFile(dir / "key")
{
    if (way == Way::throughLink) {
        std::filesystem::create_directory(dir / "sub");
        // Two relative links in a row: link leads to sub/mid, whose target is resolved from sub,
        // so the key belongs at sub/target, which does not exist yet.
        makeLink("sub/mid", dir / "link");
        makeLink("target", dir / "sub/mid");
        path = dir / "link";
        keyFile = dir / "sub/target";
    }
    if (way == Way::anonymous || way == Way::throughLink)
        return;
    refuse("openat", "O_TMPFILE", "EOPNOTSUPP");
    if (way == Way::temporary)
        return;
    refuse("linkat", ".incomplete-", "EPERM");
    if (way == Way::inPlace)
        refuse("renameat2", ".incomplete-", "EINVAL");
}

// Adds one fault, such as "openat:error=EPERM:when=4". The dry run writes its key in a directory
// of its own, so the layout stays without one; the number holds as long as the launcher makes the
// same calls for both paths.
void Layout::refuse(const std::string& name, const std::string& text, const std::string& error)
{
    int number = callNumber(name, text, {.injects = injects});
    injects.push_back(name + ":error=" + error + ":when=" + std::to_string(number));
}

int Layout::callOf(const std::string& name, const std::string& text) const
{
    int number = callNumber(name, text, {.injects = injects}, path);
    // The dry run made a real key at this layout's path; it goes, and the links stay, so that the
    // next start has to make the key again.
    std::filesystem::remove(keyFile);
    return number;
}

// Starts the launcher twice without faults: each server must get the stored key, and the file must
// be unchanged at the end.
void expectLaterStartsAgree(const Layout& layout)
{
    std::string stored = readFile(layout.keyFile);
    EXPECT_TRUE(isGeneratedKey(stored)) << stored.size();
    for (int start = 0; start < 2; ++start) {
        FakeServer server;
        expectSuccess(run(launcher({"-output", layout.path}), {.env = server.env()}));
        EXPECT_EQ(keyHandedTo(server), stored);
    }
    EXPECT_EQ(readFile(layout.keyFile), stored);
}

void makeLink(const std::string& text, const std::string& at)
{
    if (::symlink(text.c_str(), at.c_str()) != 0)
        throw std::runtime_error("symlink " + at);
}

// Any other number of arguments gives a sentence no key equals, so a comparison fails with a
// readable message.
std::string keyHandedTo(const FakeServer& server)
{
    std::vector<std::string> args = server.record().all("arg");
    return args.size() == 3 ? args[2] : "(no key: the server was not started with one)";
}

std::set<std::string> filesUnder(const std::string& dir)
{
    std::set<std::string> out;
    // Symbolic links are neither listed nor followed, so a file reached through one appears only
    // under its own path.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.symlink_status().type() == std::filesystem::file_type::regular)
            // Relative to `dir` as given, which may lead through /proc/PID/root.
            out.insert(entry.path().lexically_relative(dir));
    return out;
}

// Clearing the supplementary groups matters: the caller's would otherwise still grant access.
std::vector<std::string> asNobody(const std::vector<std::string>& argv)
{
    std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

SharedVolume::SharedVolume() : base(root / "base"), one(root / "one"), two(root / "two")
{
    why = whyNoFuse();
    if (!why.empty())
        return;
    for (const std::string& dir : {base, one, two})
        std::filesystem::create_directory(dir);
    ::chmod(base.c_str(), 0777);
    for (const std::string& mount : {one, two}) {
        // The children from before the mount are noted so that only newcomers count as daemons;
        // they are recorded before the status is checked, so the destructor ends them even after a
        // failed mount.
        std::vector<pid_t> before = childrenOf(::getpid(), ::getpid());
        Outcome mounted = run({"bindfs", base, mount});
        // bindfs leaves its daemon behind, which this process adopts.
        for (pid_t pid : childrenOf(::getpid(), ::getpid()))
            if (std::find(before.begin(), before.end(), pid) == before.end())
                daemons.push_back(pid);
        if (!exitedWith(mounted.status, 0)) {
            why = "bindfs: " + mounted.err;
            return;
        }
    }
    ready = true;
}

SharedVolume::~SharedVolume()
{
    for (const std::string& mount : {one, two})
        run({"umount", mount});
    // Unmounted, each daemon ends by itself; one that does not is ended.
    for (pid_t daemon : daemons) {
        // A nonzero result is either the reaped daemon or an error because there is no such child;
        // both end the wait.
        if (!eventually("the end of bindfs " + std::to_string(daemon),
                        [&] { return ::waitpid(daemon, nullptr, WNOHANG) != 0; }, std::chrono::seconds(10))) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
        }
    }
}

// Fills the image through mke2fs without mounting it, then sets the times inside it with debugfs,
// because no ordinary system call sets a ctime.
void makeImage(const std::string& image, const std::vector<ImageFile>& files)
{
    const std::string content = image + ".content";
    std::filesystem::create_directory(content);
    for (const ImageFile& file : files)
        writeFile(content + "/" + file.name, file.content, 0600);
    Outcome made = run({"mke2fs", "-q", "-t", "ext4", "-d", content, image, "8M"});
    std::filesystem::remove_all(content);
    if (made.status != 0)
        throw std::runtime_error("mke2fs " + image + ": " + made.err);
    const time_t now = ::time(nullptr);
    for (const ImageFile& file : files)
        for (auto [field, ago] : {std::pair{"mtime", file.modifiedAgo}, {"ctime", file.changedAgo}}) {
            // Times are seconds since the epoch: with `now` at 1000, an age of 60 is written as
            // "@940".
            Outcome set = run({"debugfs", "-w", "-R",
                               "sif " + file.name + " " + field + " @" + std::to_string(now - ago), image});
            if (set.status != 0)
                throw std::runtime_error("debugfs " + image + ": " + set.err);
        }
}

std::vector<std::string> withImageMounted(const std::string& image, const std::string& mount,
                                          const std::vector<std::string>& argv)
{
    std::vector<std::string> args{image, mount};
    args.insert(args.end(), argv.begin(), argv.end());
    // The shell takes image and mount point as $1 and $2, drops them, and becomes the command,
    // whose arguments pass unsplit.
    return inPrivateMounts("mount -o loop \"$1\" \"$2\" && shift 2 && exec \"$@\"", args);
}

ScratchFileSystem::ScratchFileSystem(const std::string& kind) : type(kind), mount(root / "mnt")
{
    if (::geteuid() != 0) {
        why = "needs root to mount";
        return;
    }
    std::filesystem::create_directory(mount);
    // No loop device is involved here, so `device` stays empty and the destructor detaches
    // nothing.
    if (type == "tmpfs") {
        Outcome done = run({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", mount});
        if (done.status != 0) {
            why = "mount tmpfs: " + done.err;
            return;
        }
        mounted = ready = true;
        return;
    }
    const std::string mkfs = "mkfs." + type;
    if (run({"sh", "-c", "command -v " + mkfs}).status != 0) {
        why = mkfs + " is not installed";
        return;
    }
    // Sparse: XFS takes no file system under 300 MB.
    const std::string image = root / "image";
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t{320} << 20) != 0) {
        why = "cannot make the image " + image + ": " + reason(errno);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    ::close(fd);
    Outcome attached = run({"losetup", "--find", "--show", image});
    if (attached.status != 0) {
        why = "no loop device: " + attached.err;
        return;
    }
    // Set before the file system is made, so that the destructor detaches the device even if mkfs
    // or the mount fails.
    device = attached.out.substr(0, attached.out.find('\n'));
    // Both options force creation; mkfs.ext4 spells it with a capital.
    Outcome made = run({mkfs, type == "ext4" ? "-F" : "-f", "-q", device});
    if (made.status != 0) {
        why = mkfs + ": " + made.err;
        return;
    }
    Outcome done = run({"mount", "-t", type, device, mount});
    if (done.status != 0) {
        why = "mount " + type + ": " + done.err;
        return;
    }
    mounted = ready = true;
}

// Unmounts first, since a loop device cannot be let go while a file system on it is in use.
ScratchFileSystem::~ScratchFileSystem()
{
    // Whatever a failed test left open there must not keep it mounted.
    if (mounted && run({"umount", mount}).status != 0)
        run({"umount", "--lazy", mount});
    if (!device.empty())
        run({"losetup", "--detach", device});
}
