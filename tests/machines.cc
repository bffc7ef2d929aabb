// SPDX-License-Identifier: MIT
// The machines of a test's cluster: its namespaces, the bounded commands and
// steps run there with their reports, the waits for a killed daemon and the
// remounts, and its network, with the faults and the delayer of packets.

#include "machines.h"

#include "proc_files.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The target of the symbolic link `path`; empty when there is none.
std::string linkTarget(const std::string& path)
{
    // The overload with an error code does not throw: a missing link, or a process that ended
    // while /proc was being read, gives an empty path. The comparisons made with it then simply
    // fail.
    std::error_code failed;
    return std::filesystem::read_symlink(path, failed).string();
}

} // namespace

// Starts unshare as a child of this process and finds the first process of the new namespaces,
// whose pid, as seen from outside, goes to init; the other methods reach the namespaces through
// it. The result is left in ready, with the reason for a failure in why, so the caller has to look
// at ready before using the object.
OwnNamespaces::OwnNamespaces()
{
    // The namespaces end with their first process, and that process with
    // unshare, and unshare with this process.
    holder = start({"unshare", "--mount", "--propagation", "private", "--net", "--pid", "--fork", "--kill-child",
                    "--mount-proc", "catatonit", "-P"},
                   {.beforeExec = [] { return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0; }});
    // The only child of unshare still runs unshare's own program between the fork and the exec.
    // Waiting for the link to end in /catatonit therefore also waits until unshare has finished
    // its preparations, among them the mount of /proc.
    if (!eventually("the first process of the namespaces", [&] {
            std::vector<pid_t> children = childrenOf(holder.pid, holder.pid);
            if (children.size() == 1 && linkTarget("/proc/" + std::to_string(children[0]) + "/exe").ends_with("/catatonit"))
                init = children[0];
            // A refused unshare ends at once, so its end also stops the wait instead of letting
            // the time run out.
            return init > 0 || hasEnded(holder);
        })) {
        why = "catatonit did not start in namespaces of its own";
        return;
    }
    // The wait succeeded without a child being found, so unshare has ended and its error output
    // can be collected.
    if (init < 0) {
        Outcome refused = finish(holder);
        why = "unshare: " + refused.err;
        return;
    }
    ready = true;
}

// Killing the first process of a pid namespace makes the kernel kill the others in it. unshare
// waits for that process, so its end, seen through holder, shows that the namespace is gone.
// Nothing is killed when init was never found.
OwnNamespaces::~OwnNamespaces()
{
    if (init > 0) {
        EXPECT_TRUE(sendSignal(init, SIGKILL));
        EXPECT_TRUE(eventually("the end of the test's namespaces", [&] { return hasEnded(holder); }));
    }
}

// The "--" ends nsenter's own options, so that those in argv reach the command. init is a pid of
// the outer namespace, so the result has to be run from outside, as start does in attempt.
std::vector<std::string> OwnNamespaces::inside(std::vector<std::string> argv) const
{
    std::vector<std::string> out{"nsenter", "--target", std::to_string(init), "--mount", "--pid", "--net", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// The kernel resolves /proc/<pid>/root with the mounts of that process, so a file of the
// namespaces can be opened without entering them. The path must be absolute, as it is appended
// without a separator: "/run/x" with init 4711 gives "/proc/4711/root/run/x".
std::string OwnNamespaces::reach(const std::string& path) const
{
    return "/proc/" + std::to_string(init) + "/root" + path;
}

std::vector<pid_t> OwnNamespaces::processes() const
{
    // The link's text names the namespace by its inode, as in "pid:[4026532201]", so equal texts
    // mean the same namespace. The pids returned are those of the outer /proc and can be signalled
    // from the test.
    const std::string namespaceOf = linkTarget("/proc/" + std::to_string(init) + "/ns/pid");
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") == std::string::npos &&
            linkTarget("/proc/" + pid + "/ns/pid") == namespaceOf)
            out.push_back(std::stoi(pid));
    }
    std::ranges::sort(out);
    return out;
}

namespace {

// The iptables rules of a machine's fault `list`: `action` on each way
// between the machine and the servers (on the port `port` alone, where
// given), while the list holds the servers' address.
std::string faultRule(const std::string& list, const std::string& port, const std::string& action)
{
    const std::string server = serverAddress;
    // The servers' port is the destination on the way out but the source on the way back, so the
    // two rules need different options. Without a port, packets of all protocols match.
    const std::string out = port.empty() ? "" : " -p tcp --dport " + port;
    const std::string in = port.empty() ? "" : " -p tcp --sport " + port;
    // The list holds the servers' address alone, so it is compared with the destination in OUTPUT
    // and with the source in INPUT; a single entry switches both ways. The action comes last and
    // may start with further matches, as that of "lossy" does.
    return "-A OUTPUT -d " + server + out + " -m recent --name " + list + " --rcheck --rdest " + action + "\n" +
           "-A INPUT -s " + server + in + " -m recent --name " + list + " --rcheck --rsource " + action + "\n";
}

// The list that switches `fault`.
const char* listOf(NetworkFault fault)
{
    // These names must agree with those in makeNetwork, since turn and struck look up the lists by
    // them. Without a default, the compiler can warn of an enumerator that has no case.
    switch (fault) {
    case NetworkFault::cut:
        return "cut";
    case NetworkFault::lossy:
        return "lossy";
    case NetworkFault::delayed:
        break;
    }
    return "delayed";
}

} // namespace

Machines::~Machines()
{
    // These descriptors belong to the test's process, so the end of the namespaces would not close
    // them.
    for (const auto& [name, fd] : lists)
        ::close(fd);
    // Every other process of the namespaces ends with the first, and the
    // mounts go with the last of them: before the cluster's directory goes.
    space.reset();
}

// Has to succeed before inside and reach are used, as these go through space without checking it.
// After a failure space stays filled but not ready, and why holds its reason.
bool Machines::enter()
{
    space.emplace();
    if (!space->ready)
        why = space->why;
    return space->ready;
}

std::vector<std::string> Machines::inside(std::vector<std::string> argv) const
{
    return space->inside(std::move(argv));
}

std::string Machines::reach(const std::string& path) const
{
    return space->reach(path);
}

std::vector<pid_t> Machines::processes() const
{
    // Before enter, or after it failed, the list is empty, so report and process can be called at
    // those times too.
    return space && space->ready ? space->processes() : std::vector<pid_t>{};
}

pid_t Machines::process(const std::function<bool(const std::string& commandLine)>& matches) const
{
    for (pid_t pid : processes())
        if (matches(commandLineOf(pid)))
            return pid;
    return -1;
}

std::vector<FakeServer> Machines::servers(size_t count) const
{
    std::vector<FakeServer> out;
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(root.path);
    return out;
}

std::string Machines::state() const
{
    return "";
}

std::string Machines::report(const std::vector<std::string>& logs) const
{
    // Each process gets a line with its pid, its state letter, the kernel function it sleeps in
    // (wchan) and its command line, which shows where a hung command is stuck. The ends of the
    // logs follow.
    std::string text = state() + "\nthe processes of the cluster's namespaces:\n";
    for (pid_t pid : processes())
        text += "  " + std::to_string(pid) + " " + std::string(1, stateOf(pid)) + " " +
                readWhole("/proc/" + std::to_string(pid) + "/wchan") + " " + commandLineOf(pid) + "\n";
    for (const std::string& log : logs)
        text += logTail(log);
    return text;
}

std::string Machines::attempt(const std::vector<std::vector<std::string>>& argvs,
                              const std::vector<std::vector<std::string>>& logs) const
{
    // All the commands are started before the first is waited for, so they run at the same time;
    // commands that depend on each other need separate calls. The limit is given anew to each
    // wait, so three hanging commands may take up to three limits.
    std::vector<Running> running;
    for (const std::vector<std::string>& argv : argvs)
        running.push_back(start(inside(argv)));
    std::string failure;
    for (size_t i = 0; i < argvs.size(); ++i) {
        Outcome outcome = finishWithin(running[i], commandLimit);
        // Only the first failure in the order of argvs is kept, with a report made at that moment,
        // but the loop goes on so that the other commands are finished too. logs may be shorter
        // than argvs: a command without an entry is reported without logs.
        if (failure.empty() && !exitedWith(outcome.status, 0))
            failure = commandText(argvs[i]) + ": status " + std::to_string(outcome.status) + ": " + outcome.out +
                      outcome.err + report(i < logs.size() ? logs[i] : std::vector<std::string>{});
    }
    return failure;
}

bool Machines::steps(const std::vector<std::vector<std::string>>& argvs,
                     const std::vector<std::vector<std::string>>& logs)
{
    // Each call replaces why, and a success empties it, so the text has to be read before the next
    // step.
    why = attempt(argvs, logs);
    return why.empty();
}

bool Machines::step(const std::vector<std::string>& argv, const std::vector<std::string>& logs)
{
    return steps({argv}, {logs});
}

testing::AssertionResult Machines::reaped(pid_t pid, const std::string& what) const
{
    // A killed process keeps its /proc entry as a zombie until its parent has waited for it.
    // Waiting for the entry to vanish therefore waits for the reaping and not just for the death.
    const std::string process = "/proc/" + std::to_string(pid);
    if (auto gone = eventually("the reaping of the killed " + what + " " + std::to_string(pid),
                               [&] { return !exists(process); });
        !gone)
        return gone << report({});
    return testing::AssertionSuccess();
}

testing::AssertionResult Machines::remount(const std::string& mount, pid_t killed,
                                           const std::vector<std::string>& command,
                                           const std::vector<std::string>& logs)
{
    if (auto gone = reaped(killed, "client"); !gone)
        return gone;
    // Two attempts, one after the other, because the commands of one attempt run side by side and
    // the new mount must not start before the old one is detached. The lazy unmount detaches a
    // mount that is still busy. The failure goes into the result, and why stays as it was.
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"umount", "--lazy", mount}, command})
        if (const std::string failed = attempt({argv}, {logs}); !failed.empty())
            return testing::AssertionFailure() << failed;
    return testing::AssertionSuccess();
}

bool Machines::ownTmp()
{
    // Each kept directory is held in the namespaces' /run while /tmp is
    // covered, a directory before what lies in it, and then moved back to
    // its place (where the path to it leads, through any link).
    std::vector<std::string> kept{root.path};
    // The real path is needed, as a link into /tmp would otherwise escape the test below. A build
    // outside /tmp is not covered by the new mount and needs no keeping.
    const std::string built = std::filesystem::canonical(TOLVEND_LAUNCHER).parent_path();
    if (built.starts_with("/tmp/"))
        kept.push_back(built);
    // A path sorts before the longer ones it begins: "/tmp/a" comes before "/tmp/a/b". In the
    // other order, moving "/tmp/a" back would cover the "/tmp/a/b" already in place.
    std::ranges::sort(kept);
    for (size_t i = 0; i < kept.size(); ++i) {
        const std::string held = "/run/kept-" + std::to_string(i);
        if (!step({"mkdir", held}) || !step({"mount", "--bind", kept[i], held}))
            return false;
    }
    // The namespaces' mounts are private, so the /tmp outside stays as it is. The new one is
    // empty, which is why the mount points are made again below.
    if (!step({"mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"}))
        return false;
    for (size_t i = 0; i < kept.size(); ++i)
        if (!step({"mkdir", "-p", kept[i]}) || !step({"mount", "--move", "/run/kept-" + std::to_string(i), kept[i]}))
            return false;
    return true;
}

bool Machines::makeNetwork(int count)
{
    if (!step({"ip", "link", "set", "lo", "up"}) || !step({"ip", "link", "add", "br0", "type", "bridge"}) ||
        !step({"ip", "address", "add", std::string(serverAddress) + "/24", "dev", "br0"}) ||
        !step({"ip", "link", "set", "br0", "up"}))
        return false;
    listNames = {"cut", "lossy", "delayed"};
    // The rules are tried in this order, so a packet that "cut" drops is never queued. "lossy"
    // drops a fifth of the packets each way, so a request and its answer both arrive in 0.8 * 0.8
    // = 64% of cases. With --queue-bypass, packets pass while no Delayer has taken the queue.
    faultRules = faultRule("cut", "", "-j DROP") +
                 faultRule("lossy", "", "-m statistic --mode random --probability 0.2 -j DROP") +
                 faultRule("delayed", "", "-j NFQUEUE --queue-num 0 --queue-bypass");
    // The member itself is the counter, so after a success it holds count, and loadFaults and
    // openFaults go through that many machines.
    for (machines = 0; machines < count; ++machines) {
        const std::string m = std::to_string(machines);
        const std::string netns = "machine-" + m;
        if (!step({"ip", "netns", "add", netns}) ||
            !step({"ip", "link", "add", "veth-" + m, "type", "veth", "peer", "name", "eth0", "netns", netns}) ||
            !step({"ip", "link", "set", "veth-" + m, "master", "br0", "up"}) ||
            !step({"ip", "-n", netns, "address", "add", "10.77.0." + std::to_string(11 + machines) + "/24", "dev",
                   "eth0"}) ||
            !step({"ip", "-n", netns, "link", "set", "eth0", "up"}) ||
            !step({"ip", "-n", netns, "link", "set", "lo", "up"}))
            return false;
    }
    return true;
}

void Machines::cutPort(const std::string& list, const std::string& port)
{
    // Belongs between makeNetwork, which sets both members anew, and loadFaults, which writes the
    // rules out. A list added later would have no rule on the machines.
    listNames.push_back(list);
    faultRules += faultRule(list, port, "-j DROP");
}

bool Machines::loadFaults()
{
    // iptables-restore replaces the whole filter table in one go. Loading the rules also creates
    // the lists' files under /proc/net/xt_recent, so this must come before openFaults.
    writeFile(root / "faults.rules", "*filter\n" + faultRules + "COMMIT\n");
    for (int machine = 0; machine < machines; ++machine)
        if (!step(onMachine(machine, {"iptables-restore", root / "faults.rules"})))
            return false;
    return true;
}

bool Machines::openFaults()
{
    // /proc/<pid>/net shows the network of that process, so each machine needs a running process
    // at this point. Once the files are open, a fault is switched by a single write, without
    // starting a command.
    for (int machine = 0; machine < machines; ++machine) {
        // A process of the machine is one in its network namespace.
        struct stat network {};
        if (::stat(machineNetwork(machine).c_str(), &network) != 0) {
            why = "cannot find the network of machine " + std::to_string(machine) + ": " + std::strerror(errno);
            return false;
        }
        pid_t there = -1;
        for (pid_t pid : processes()) {
            struct stat own {};
            // Device and inode together identify a namespace. A process that ended during the walk
            // fails the stat and is passed over.
            if (::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &own) == 0 &&
                own.st_dev == network.st_dev && own.st_ino == network.st_ino) {
                there = pid;
                break;
            }
        }
        if (there < 0) {
            why = "no process runs on machine " + std::to_string(machine) + ", whose lists are to be opened" +
                  report({});
            return false;
        }
        for (const std::string& name : listNames) {
            const std::string path = "/proc/" + std::to_string(there) + "/net/xt_recent/" + name;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                why = "cannot open " + path + ": " + std::strerror(errno) + report({});
                return false;
            }
            lists[{machine, name}] = fd;
        }
    }
    return true;
}

testing::AssertionResult Machines::turnList(int machine, const std::string& list, bool on)
{
    const auto found = lists.find({machine, list});
    if (found == lists.end())
        return testing::AssertionFailure() << "no list " << list << " on machine " << machine;
    // In xt_recent, "+" with an address enters it in the list and "-" removes it; the --rcheck
    // rules match only while it is there.
    const std::string line = (on ? "+" : "-") + std::string(serverAddress) + "\n";
    // The list takes each line from its start.
    if (::lseek(found->second, 0, SEEK_SET) != 0 || ::write(found->second, line.data(), line.size()) != std::ssize(line))
        return testing::AssertionFailure() << "cannot switch " << list << " on machine " << machine << ": "
                                           << std::strerror(errno);
    return testing::AssertionSuccess();
}

testing::AssertionResult Machines::turn(int machine, NetworkFault fault, bool on)
{
    return turnList(machine, listOf(fault), on);
}

testing::AssertionResult Machines::struck(int machine, NetworkFault fault) const
{
    const std::string list = listOf(fault);
    // --verbose puts the packet count first on each line, where atol finds it. --exact keeps it in
    // full digits; a shortened "12K" would be read as 12.
    Outcome shown = runBounded(inside(onMachine(machine, {"iptables", "--list", "--numeric", "--verbose", "--exact"})));
    long packets = 0;
    for (const std::string& line : lines(shown.out))
        if (line.contains("name: " + list + " "))
            packets += std::atol(line.c_str());
    if (packets > 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no packet met the rules of " << list << " on machine " << machine << ":\n"
                                       << shown.out << shown.err;
}

std::string Machines::machineNetwork(int machine) const
{
    // This is the path from outside, for stat and the Delayer's open. onMachine uses the path
    // inside the namespaces instead, so its commands have to be wrapped by inside.
    return reach("/run/netns/machine-" + std::to_string(machine));
}

std::vector<std::string> Machines::onMachine(int machine, std::vector<std::string> argv) const
{
    argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/machine-" + std::to_string(machine)});
    return argv;
}

namespace {

// A netlink message to the kernel's packet queue (NFQUEUE) number 0, of
// `type`, with the attributes `attributes` (type and bytes).
std::string queueMessage(uint16_t type, uint16_t flags,
                         const std::vector<std::pair<uint16_t, std::string>>& attributes)
{
    std::string body(sizeof(nfgenmsg), '\0');
    nfgenmsg header{.nfgen_family = AF_UNSPEC, .version = NFNETLINK_V0, .res_id = htons(0)};
    std::memcpy(body.data(), &header, sizeof header);
    for (const auto& [kind, bytes] : attributes) {
        // nla_len leaves out the padding, while the piece is filled up to a multiple of four,
        // where the next attribute has to start: 5 bytes of data give nla_len 9 and a piece of 12
        // bytes.
        nlattr attribute{.nla_len = static_cast<uint16_t>(NLA_HDRLEN + bytes.size()), .nla_type = kind};
        std::string piece(NLA_ALIGN(attribute.nla_len), '\0');
        std::memcpy(piece.data(), &attribute, sizeof attribute);
        std::memcpy(piece.data() + NLA_HDRLEN, bytes.data(), bytes.size());
        body += piece;
    }
    // The header is made last, as its length covers the body: a verdict with its 8 bytes takes 16
    // + 4 + 12 = 32. The type carries the subsystem in its high byte and the message in its low
    // one.
    nlmsghdr message{.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size()),
                     .nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type),
                     .nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags),
                     .nlmsg_seq = 0,
                     .nlmsg_pid = 0};
    std::string out(NLMSG_HDRLEN, '\0');
    std::memcpy(out.data(), &message, sizeof message);
    return out + body;
}

template <typename T>
std::string bytesOf(const T& value)
{
    // The bytes are copied as they lie in memory, so callers convert to network order beforehand
    // where the kernel expects it.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Takes queue 0 of the network namespace that `socket` was made in, with
// the packets' metadata alone, letting packets pass where the queue is full;
// 0, or the error of the kernel's answer.
int takeQueue(int socket)
{
    const nfqnl_msg_config_cmd bind{.command = NFQNL_CFG_CMD_BIND, ._pad = 0, .pf = htons(AF_INET)};
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(0);
    params.copy_mode = NFQNL_COPY_META;
    const uint32_t failOpen = htonl(NFQA_CFG_F_FAIL_OPEN);
    // The 5 bytes are the four of copy_range and the one of copy_mode. The mask names the flags to
    // change and the flags give their new values, so the same bit in both switches it on.
    // NLM_F_ACK makes the kernel answer a success too; otherwise the recv below would wait in
    // vain.
    const std::string request =
        queueMessage(NFQNL_MSG_CONFIG, NLM_F_ACK,
                     {{NFQA_CFG_CMD, bytesOf(bind)},
                      {NFQA_CFG_PARAMS, std::string(reinterpret_cast<const char*>(&params), 5)},
                      {NFQA_CFG_MASK, bytesOf(failOpen)},
                      {NFQA_CFG_FLAGS, bytesOf(failOpen)}});
    if (::send(socket, request.data(), request.size(), 0) < 0)
        return errno;
    char answer[4096];
    const ssize_t n = ::recv(socket, answer, sizeof answer, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(nlmsgerr)))
        return n < 0 ? errno : EPROTO;
    nlmsgerr result;
    std::memcpy(&result, answer + NLMSG_HDRLEN, sizeof result);
    // The kernel gives a negative errno, or 0 for success, so the sign is turned to match the
    // other returns.
    return -result.error;
}

// The id of the packet that the queue's message `message` (of `length`
// bytes) hands over; 0 when it hands over none.
uint32_t packetId(const char* message, size_t length)
{
    // The caller guarantees a whole header. The copies by memcpy avoid reading structures at
    // unaligned addresses.
    nlmsghdr header;
    std::memcpy(&header, message, sizeof header);
    if ((header.nlmsg_type & 0xff) != NFQNL_MSG_PACKET || header.nlmsg_len > length)
        return 0;
    size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    while (at + NLA_HDRLEN <= header.nlmsg_len) {
        nlattr attribute;
        std::memcpy(&attribute, message + at, sizeof attribute);
        // A length below the header's own could be 0, and the loop would then never move on.
        if (attribute.nla_len < NLA_HDRLEN)
            return 0;
        if ((attribute.nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
            nfqnl_msg_packet_hdr packet;
            std::memcpy(&packet, message + at + NLA_HDRLEN, sizeof packet);
            return ntohl(packet.packet_id);
        }
        at += NLA_ALIGN(attribute.nla_len);
    }
    return 0;
}

} // namespace

Delayer::Delayer(const Machines& machines, int machine)
    : thread([this, network = machines.machineNetwork(machine)](std::stop_token stop) {
          auto fail = [&](const std::string& what) {
              // The text is written before failed is set, so that whoever sees failed finds the
              // reason complete.
              why = what + ": " + std::strerror(errno);
              failed = true;
          };
          // This thread alone joins the machine's network, where the queue is.
          const int space = ::open(network.c_str(), O_RDONLY | O_CLOEXEC);
          if (space < 0 || ::setns(space, CLONE_NEWNET) != 0)
              return fail("cannot join the network " + network);
          ::close(space);
          // A netlink socket belongs to the network namespace it is made in, so it has to come
          // after setns.
          const int queue = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
          if (queue < 0)
              return fail("netlink socket");
          sockaddr_nl self{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
          if (::bind(queue, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
              return fail("bind the netlink socket");
          if (const int refused = takeQueue(queue); refused != 0) {
              errno = refused;
              ::close(queue);
              return fail("take packet queue 0");
          }
          // Set only once the queue is taken, so when the constructor returns without a failure,
          // matching packets are already being held.
          ready = true;
          std::mt19937 random(std::random_device{}());
          // Each packet draws its own delay, so packets can overtake each other: one that arrives
          // at 0 ms and draws 300 leaves after one that arrives at 50 ms and draws 100.
          std::uniform_int_distribution<int> delayMs(100, 300);
          using Clock = std::chrono::steady_clock;
          // Sorted by the time of release, so the next packet due is at the front; a multimap, as
          // two packets may fall due at the same instant.
          std::multimap<Clock::time_point, uint32_t> due;
          std::vector<char> buffer(65536);
          while (!stop.stop_requested()) {
              for (auto next = due.begin(); next != due.end() && next->first <= Clock::now(); next = due.erase(next)) {
                  const nfqnl_msg_verdict_hdr verdict{.verdict = htonl(NF_ACCEPT), .id = htonl(next->second)};
                  const std::string pass = queueMessage(NFQNL_MSG_VERDICT, 0, {{NFQA_VERDICT_HDR, bytesOf(verdict)}});
                  (void)::send(queue, pass.data(), pass.size(), 0);
              }
              // At most 20 ms, so that a stop request is soon noticed. A packet due in 7 ms gives
              // 7, one due in 250 ms gives 20, and one overdue gives 0, since poll would take a
              // negative time as waiting without end.
              int waitMs = 20;
              if (!due.empty())
                  waitMs = std::clamp(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           due.begin()->first - Clock::now())
                                                           .count()),
                                      0, 20);
              pollfd incoming{.fd = queue, .events = POLLIN, .revents = 0};
              if (::poll(&incoming, 1, waitMs) <= 0)
                  continue;
              const ssize_t n = ::recv(queue, buffer.data(), buffer.size(), 0);
              if (n <= 0) // a full socket drops messages (ENOBUFS); the queue lets those pass
                  continue;
              // One read may bring several messages, each starting at an aligned offset. A length
              // below the header's would stall the loop, so the rest of the buffer is then given
              // up.
              for (size_t at = 0; at + NLMSG_HDRLEN <= static_cast<size_t>(n);) {
                  nlmsghdr header;
                  std::memcpy(&header, buffer.data() + at, sizeof header);
                  if (header.nlmsg_len < NLMSG_HDRLEN)
                      break;
                  if (const uint32_t id = packetId(buffer.data() + at, static_cast<size_t>(n) - at); id != 0) {
                      due.emplace(Clock::now() + std::chrono::milliseconds(delayMs(random)), id);
                      // Counts the packets taken in so far; releasing them does not lower it.
                      ++held;
                  }
                  at += NLMSG_ALIGN(header.nlmsg_len);
              }
          }
          // The packets still held pass, and the queue goes with the socket.
          for (const auto& [when, id] : due) {
              const nfqnl_msg_verdict_hdr verdict{.verdict = htonl(NF_ACCEPT), .id = htonl(id)};
              const std::string pass = queueMessage(NFQNL_MSG_VERDICT, 0, {{NFQA_VERDICT_HDR, bytesOf(verdict)}});
              (void)::send(queue, pass.data(), pass.size(), 0);
          }
          ::close(queue);
      })
{
    // A failure also ends this wait, so the expectation still holds then; failed and why tell the
    // caller of it.
    EXPECT_TRUE(eventually("the packet queue of machine " + std::to_string(machine),
                           [&] { return ready || failed; }));
}

Delayer::~Delayer()
{
    // The thread is joined when the member itself is destroyed, after this body, so the packets
    // still held have been released by the time the object is gone.
    thread.request_stop();
}
