// SPDX-License-Identifier: MIT
// Guest machines of the tests under qemu: the kernel found where
// tools/install-deps unpacked it, the accelerator chosen, the initramfs made
// (busybox, the modules with what they depend on, the programs under test, an
// init script and the command channel's agent), the boot retried when it
// hangs, and the command channel.

#include "guest.h"

#include "proc_files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <linux/kvm.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef TOLVEND_GUEST_KERNEL
#error "TOLVEND_GUEST_KERNEL names where tools/install-deps unpacks the guest kernel"
#endif

namespace {

namespace fs = std::filesystem;

// How long a boot may take to reach the command channel before it counts as
// hung: a boot under emulation takes about 3 s, on a loaded machine several
// times that.
constexpr std::chrono::seconds bootLimit{40};
constexpr int bootTries = 3;

} // namespace

const GuestKernel& guestKernel()
{
    static const GuestKernel kernel = [] {
        GuestKernel found;
        const std::string root = TOLVEND_GUEST_KERNEL;
        std::error_code failed;
        for (const auto& entry : fs::directory_iterator(root + "/boot", failed))
            if (entry.path().filename().string().starts_with("vmlinuz-")) {
                found.image = entry.path();
                found.modules = root + "/lib/modules/" + entry.path().filename().string().substr(8);
            }
        if (found.image.empty())
            found.why = "no guest kernel under " + root + " (tools/install-deps unpacks it)";
        else if (!exists(found.modules + "/modules.dep"))
            found.why = "no modules.dep in " + found.modules + " (tools/install-deps makes it)";
        else
            found.ready = true;
        return found;
    }();
    return kernel;
}

namespace {

// Whether KVM can run a guest here. A machine whose processor shows no
// hardware virtualisation may still have a /dev/kvm (a nested one, passed
// through): a guest there hangs, so the processor's flags decide first.
bool kvmWorks(std::string& why)
{
    bool flagged = false;
    std::istringstream cpuinfo(readWhole("/proc/cpuinfo"));
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.starts_with("flags") && (line.contains(" vmx") || line.contains(" svm")))
            flagged = true;
    if (!flagged) {
        why = "the processor shows no vmx or svm in /proc/cpuinfo";
        return false;
    }
    int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = "/dev/kvm cannot be opened: " + std::string(std::strerror(errno));
        return false;
    }
    const bool api = ::ioctl(fd, KVM_GET_API_VERSION, 0) == KVM_API_VERSION;
    int vm = api ? ::ioctl(fd, KVM_CREATE_VM, 0) : -1;
    ::close(fd);
    if (vm < 0) {
        why = "/dev/kvm makes no machine";
        return false;
    }
    ::close(vm);
    why = "the processor has hardware virtualisation and /dev/kvm makes a machine";
    return true;
}

} // namespace

const Accelerator& accelerator()
{
    static const Accelerator chosen = [] {
        Accelerator a;
        a.name = kvmWorks(a.why) ? "kvm" : "tcg";
        std::cout << "guest machines run under " << (a.name == "kvm" ? "KVM" : "software emulation (tcg)") << ": "
                  << a.why << "\n";
        return a;
    }();
    return chosen;
}

namespace {

// A "newc" cpio archive, the format the kernel unpacks as an initramfs.
struct Cpio {
    std::string data;
    unsigned inode = 1;

    void entry(const std::string& name, mode_t mode, const std::string& content, unsigned rdevMajor = 0,
               unsigned rdevMinor = 0)
    {
        char header[111];
        std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08zX%08X",
                      inode++, static_cast<unsigned>(mode), 0u, 0u, 1u, 0u, static_cast<unsigned>(content.size()),
                      0u, 0u, rdevMajor, rdevMinor, name.size() + 1, 0u);
        data += header;
        data += name;
        data += '\0';
        pad();
        data += content;
        pad();
    }
    void pad() { data.append((4 - data.size() % 4) % 4, '\0'); }
    void directory(const std::string& name) { entry(name, S_IFDIR | 0755, ""); }
    void file(const std::string& name, const std::string& content, mode_t mode)
    {
        entry(name, S_IFREG | mode, content);
    }
    void finish() { entry("TRAILER!!!", 0, ""); }
};

// A module's name as modules.dep spells its file ("dm-log-writes" and
// "dm_log_writes" are one).
std::string moduleKey(std::string name)
{
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

// The modules `wanted`, each after what it depends on, as paths under the
// kernel's modules directory.
std::vector<std::string> moduleOrder(const std::vector<std::string>& wanted, std::string& why)
{
    std::map<std::string, std::string> pathOf;          // module key -> its path
    std::map<std::string, std::vector<std::string>> needs; // path -> the paths it depends on
    std::istringstream dep(readWhole(guestKernel().modules + "/modules.dep"));
    for (std::string line; std::getline(dep, line);) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string path = line.substr(0, colon);
        std::string base = fs::path(path).filename();
        pathOf[moduleKey(base.substr(0, base.find('.')))] = path;
        std::istringstream rest(line.substr(colon + 1));
        for (std::string needed; rest >> needed;)
            needs[path].push_back(needed);
    }
    std::vector<std::string> order;
    std::set<std::string> placed;
    std::function<void(const std::string&)> place = [&](const std::string& path) {
        if (!placed.insert(path).second)
            return;
        for (const std::string& needed : needs[path])
            place(needed);
        order.push_back(path);
    };
    for (const std::string& name : wanted) {
        auto found = pathOf.find(moduleKey(name));
        if (found == pathOf.end()) {
            why = "the guest kernel has no module " + name;
            return {};
        }
        place(found->second);
    }
    return order;
}

// The guest's first process: mounts what a shell needs, loads the modules,
// and hands over to the agent of the command channel. When it ends, the
// kernel panics, and the panic ends qemu (panic=-1, -no-reboot).
constexpr const char* initScript = R"sh(#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /run /mnt
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s /bin
export PATH=/bin
while read -r module; do
  insmod "/lib/modules/$module" || echo "init: insmod $module failed"
done < /etc/modules
port=
for i in $(seq 1000); do
  for p in /sys/class/virtio-ports/*; do
    [ "$(cat "$p/name" 2>/dev/null)" = command ] && [ -e "/dev/${p##*/}" ] && port=/dev/${p##*/}
  done
  [ -n "$port" ] && break
  sleep 0.01
done
[ -n "$port" ] || { echo "init: no command port"; exit 1; }
echo "init: command port $port"
exec sh /etc/agent "$port"
)sh";

// The agent of the command channel: one line in, "ID BASE64-SCRIPT", one
// line out, "ID STATUS oBASE64-OUTPUT eBASE64-ERRORS"; "ready" first.
constexpr const char* agentScript = R"sh(exec 3<>"$1"
echo ready >&3
while read -r id script <&3; do
  echo "$script" | base64 -d > /tmp/command
  sh /tmp/command </dev/null >/tmp/out 2>/tmp/err
  status=$?
  echo "$id $status o$(base64 -w 0 /tmp/out) e$(base64 -w 0 /tmp/err)" >&3
done
)sh";

std::string fileContent(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The shared libraries of the host program `program` and its dynamic
// loader, as ldd lists them; empty for a static one. False with `why` where
// ldd cannot say.
bool librariesOf(const std::string& program, std::vector<std::string>& libraries, std::string& why)
{
    Outcome listed = run({"ldd", program});
    if (listed.out.contains("not a dynamic executable") || listed.err.contains("not a dynamic executable"))
        return true;
    if (listed.status != 0) {
        why = "ldd " + program + ": " + listed.err;
        return false;
    }
    for (const std::string& line : lines(listed.out)) {
        // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
        size_t arrow = line.find("=> ");
        size_t start = arrow != std::string::npos ? arrow + 3 : line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] != '/')
            continue;
        libraries.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return true;
}

// Makes `plan`'s initramfs at `path`.
bool makeInitramfs(const GuestPlan& plan, const std::string& path, std::string& why)
{
    // What every guest needs: the PCI transport of its virtio devices, the
    // command channel, and a source of randomness (without one, the kernel's
    // random pool takes a minute or more to be ready under emulation, and
    // every first start waits for it); then its disks' and network's drivers.
    std::vector<std::string> wanted{"virtio_pci", "virtio_console", "virtio_rng"};
    if (!plan.disks.empty())
        wanted.push_back("virtio_blk");
    if (!plan.cables.empty())
        wanted.push_back("virtio_net");
    wanted.insert(wanted.end(), plan.modules.begin(), plan.modules.end());
    std::vector<std::string> modules = moduleOrder(wanted, why);
    if (modules.empty())
        return false;
    Cpio cpio;
    for (const char* dir : {"bin", "dev", "etc", "lib", "lib/modules", "mnt", "proc", "run", "sys", "tmp"})
        cpio.directory(dir);
    cpio.entry("dev/console", S_IFCHR | 0600, "", 5, 1);
    cpio.file("bin/busybox", fileContent("/bin/busybox"), 0755);
    cpio.file("init", initScript, 0755);
    cpio.file("etc/agent", agentScript, 0644);
    std::string list;
    for (const std::string& module : modules) {
        const std::string name = fs::path(module).filename();
        cpio.file("lib/modules/" + name, fileContent(guestKernel().modules + "/" + module), 0644);
        list += name + "\n";
    }
    cpio.file("etc/modules", list, 0644);
    std::set<std::string> dirs{"bin", "dev", "etc", "lib", "lib/modules", "mnt", "proc", "run", "sys", "tmp"};
    std::vector<std::pair<std::string, std::string>> files = plan.files;
    std::set<std::string> libraries;
    for (const std::string& program : plan.programs) {
        files.emplace_back(program, program);
        std::vector<std::string> needed;
        if (!librariesOf(program, needed, why))
            return false;
        for (const std::string& library : needed)
            if (libraries.insert(library).second)
                files.emplace_back(library, library);
    }
    for (const auto& [host, guest] : files) {
        std::string inside = guest.substr(guest.find_first_not_of('/'));
        // Directories on the way that the archive does not hold yet.
        for (size_t slash = inside.find('/'); slash != std::string::npos; slash = inside.find('/', slash + 1))
            if (dirs.insert(inside.substr(0, slash)).second)
                cpio.directory(inside.substr(0, slash));
        struct stat status {};
        ::stat(host.c_str(), &status);
        cpio.file(inside, fileContent(host), status.st_mode & 0777);
    }
    cpio.finish();
    std::ofstream out(path, std::ios::binary);
    out << cpio.data;
    return static_cast<bool>(out.flush());
}

bool readable(const std::string& path)
{
    return ::access(path.c_str(), R_OK) == 0;
}

} // namespace

Guest::Guest(GuestPlan given) : plan(std::move(given))
{
    if (!guestKernel().ready) {
        why = guestKernel().why;
        return;
    }
    if (::run({"sh", "-c", "command -v qemu-system-x86_64"}).status != 0) {
        why = "qemu-system-x86_64 is not installed";
        return;
    }
    // Debian's busybox-static installs a static /bin/busybox; the dynamic
    // one would need a C library in the guest.
    if (!readable("/bin/busybox") || readWhole("/bin/busybox").contains("/lib64/ld-linux")) {
        why = "no static /bin/busybox (busybox-static)";
        return;
    }
    if (!makeInitramfs(plan, plan.dir + "/initramfs.cpio", why))
        return;
    std::string failure;
    for (int attempt = 1; attempt <= bootTries; ++attempt) {
        ++boots;
        if (boot(failure)) {
            ready = true;
            return;
        }
        const bool hung = !hasEnded(qemu);
        powerCut();
        if (!hung)
            break; // qemu refused to run it: a boot again would be refused too
        std::cout << "guest in " << plan.dir << ": boot " << attempt << " hung (" << failure << ")"
                  << (attempt < bootTries ? ", starting it again" : "") << "\n";
    }
    why = "no boot of " + std::to_string(bootTries) + " reached the command channel: " + failure + "; console:\n" +
          console();
}

Guest::~Guest()
{
    powerCut();
}

bool Guest::boot(std::string& failure)
{
    const std::string socketPath = plan.dir + "/command.sock";
    ::unlink(socketPath.c_str());
    std::vector<std::string> argv{"qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
                                  "-no-reboot", "-accel", accelerator().name, "-m",
                                  std::to_string(plan.memoryMiB), "-smp", "1"};
    if (accelerator().name == "kvm") {
        argv.push_back("-cpu");
        argv.push_back("host");
    }
    const std::vector<std::string> rest{
        "-kernel", guestKernel().image, "-initrd", plan.dir + "/initramfs.cpio",
        "-append", "console=ttyS0 panic=-1 quiet loglevel=4",
        "-serial", "file:" + plan.dir + "/console.log", "-monitor", "none",
        "-device", "virtio-rng-pci", "-device", "virtio-serial-pci",
        "-chardev", "socket,id=command,path=" + socketPath + ",server=on,wait=off",
        "-device", "virtserialport,chardev=command,name=command"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < plan.disks.size(); ++i) {
        const std::string id = "disk" + std::to_string(i);
        argv.push_back("-drive");
        argv.push_back("file=" + plan.disks[i].image + ",if=none,id=" + id + ",format=raw,cache=unsafe" +
                       (plan.disks[i].options.empty() ? "" : "," + plan.disks[i].options));
        argv.push_back("-device");
        argv.push_back("virtio-blk-pci,drive=" + id);
    }
    for (size_t i = 0; i < plan.cables.size(); ++i) {
        const std::string id = "net" + std::to_string(i);
        argv.push_back("-netdev");
        argv.push_back("dgram,id=" + id + ",local.type=unix,local.path=" + plan.cables[i].own +
                       ",remote.type=unix,remote.path=" + plan.cables[i].peer);
        argv.push_back("-device");
        // (without the network boot ROM, which the guest does not need)
        argv.push_back("virtio-net-pci,romfile=,netdev=" + id + ",mac=" + plan.cables[i].mac);
    }
    int log = ::open((plan.dir + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // qemu dies with the test process, however that ends (and does not
    // start where the test process ended before the request took hold).
    const pid_t test = ::getpid();
    qemu = start(argv, {.stdoutFd = log, .stderrFd = log, .beforeExec = [test] {
                            return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == test;
                        }});
    ::close(log);

    const auto deadline = std::chrono::steady_clock::now() + bootLimit;
    channel = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        failure = "the socket path " + socketPath + " is too long";
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    while (::connect(channel, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (hasEnded(qemu)) {
            failure = "qemu ended: " + readWhole(plan.dir + "/qemu.log");
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "qemu made no command socket";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pending.clear();
    std::string line;
    while (readLine(line, deadline))
        if (line == "ready")
            return true;
    failure = hasEnded(qemu) ? "qemu ended: " + readWhole(plan.dir + "/qemu.log")
                             : "no answer within " + std::to_string(bootLimit.count()) + " s";
    return false;
}

bool Guest::readLine(std::string& line, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched{.fd = channel, .events = POLLIN};
        int got = ::poll(&watched, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        if (got < 0 && errno != EINTR)
            return false;
        if (got <= 0)
            continue;
        char buffer[65536];
        ssize_t n = ::read(channel, buffer, sizeof buffer);
        if (n <= 0)
            return false; // the guest is gone
        pending.append(buffer, static_cast<size_t>(n));
    }
}

GuestReply Guest::run(const std::string& script, std::chrono::milliseconds limit)
{
    GuestReply reply;
    if (channel < 0) {
        reply.err = "the guest is gone";
        return reply;
    }
    const std::string id = "c" + std::to_string(next++);
    const std::string request = id + " " + base64(script) + "\n";
    for (size_t done = 0; done < request.size();) {
        // (a guest that is gone must not end the test with SIGPIPE)
        ssize_t n = ::send(channel, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            reply.err = "the command channel refused the command: " + std::string(std::strerror(errno));
            return reply;
        }
        done += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (readLine(line, deadline)) {
        std::istringstream fields(line);
        std::string got, status, out, err;
        fields >> got >> status >> out >> err;
        if (got != id)
            continue; // the answer to a command that ran out of time
        reply.status = std::stoi(status);
        reply.out = unbase64(std::string_view(out).substr(1));
        reply.err = unbase64(std::string_view(err).substr(1));
        return reply;
    }
    reply.err = "no answer from the guest within " + std::to_string(limit.count()) + " ms";
    return reply;
}

void Guest::powerCut()
{
    siginfo_t info{};
    if (qemu.pid > 0 && ::waitid(P_PID, static_cast<id_t>(qemu.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::kill(qemu.pid, SIGKILL);
        finish(qemu);
    }
    // One that is no longer this process's child (another hand reaped it)
    // is not signalled: its number may be another process's now.
    qemu.pid = -1;
    if (channel >= 0)
        ::close(channel);
    channel = -1;
}

std::string Guest::console() const
{
    return readWhole(plan.dir + "/console.log");
}
