// SPDX-License-Identifier: MIT
// guest-tool: what a guest machine of the tests does with the device mapper,
// a static program in the guest's initramfs (the guest has no dmsetup and no
// C library).
//
//   guest-tool log-writes NAME DEVICE LOGDEVICE
//       puts DEVICE behind the kernel's dm-log-writes target, which logs every
//       write, flush and FUA that completes on it to LOGDEVICE, as
//       /dev/mapper/NAME
//   guest-tool mark NAME TEXT    a mark TEXT in that log, in the order of completions
//   guest-tool remove NAME       ends the mapping: the log is then complete on LOGDEVICE
//
// Called as "tolvend" (the fake server of the block-level tests), it places
// the mark "server:KEY:WRITES" in the log of /dev/mapper/keylog the moment it
// starts (WRITES: how many writes its launcher has made, which tells the start
// that wrote the key from one that read it), records the key it got in
// /run/handed/PID, and exits 0.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "guest-tool: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// A device-mapper request for `name`, with room for `payload` after its header.
std::vector<char> request(const std::string& name, const std::string& payload = "", size_t extra = 0)
{
    std::vector<char> buffer(sizeof(dm_ioctl) + extra + payload.size() + 1 + 4096, 0);
    auto* header = reinterpret_cast<dm_ioctl*>(buffer.data());
    header->version[0] = DM_VERSION_MAJOR;
    header->version[1] = 0;
    header->version[2] = 0;
    header->data_size = static_cast<__u32>(buffer.size());
    header->data_start = sizeof(dm_ioctl);
    std::snprintf(header->name, sizeof header->name, "%s", name.c_str());
    return buffer;
}

bool control(unsigned long command, std::vector<char>& buffer)
{
    int fd = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    int done = ::ioctl(fd, command, buffer.data());
    int saved = errno;
    ::close(fd);
    errno = saved;
    return done == 0;
}

int logWrites(const std::string& name, const std::string& device, const std::string& logDevice)
{
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open " + device);
    unsigned long long bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        return fail("size of " + device);
    ::close(fd);

    std::vector<char> create = request(name);
    if (!control(DM_DEV_CREATE, create))
        return fail("create " + name);
    const __u64 dev = reinterpret_cast<dm_ioctl*>(create.data())->dev;

    const std::string params = device + " " + logDevice;
    std::vector<char> load = request(name, params, sizeof(dm_target_spec));
    auto* header = reinterpret_cast<dm_ioctl*>(load.data());
    header->target_count = 1;
    auto* table = reinterpret_cast<dm_target_spec*>(load.data() + sizeof(dm_ioctl));
    table->sector_start = 0;
    table->length = bytes / 512;
    std::snprintf(table->target_type, sizeof table->target_type, "log-writes");
    std::memcpy(load.data() + sizeof(dm_ioctl) + sizeof(dm_target_spec), params.c_str(), params.size() + 1);
    if (!control(DM_TABLE_LOAD, load))
        return fail("load the log-writes table of " + name);

    std::vector<char> resume = request(name);
    if (!control(DM_DEV_SUSPEND, resume))
        return fail("resume " + name);

    ::mkdir("/dev/mapper", 0755);
    const std::string node = "/dev/mapper/" + name;
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(major(dev), minor(dev))) != 0 && errno != EEXIST)
        return fail("mknod " + node);
    std::printf("%s\n", node.c_str());
    return 0;
}

int mark(const std::string& name, const std::string& text)
{
    const std::string message = "mark " + text;
    std::vector<char> buffer = request(name, message, sizeof(dm_target_msg));
    auto* target = reinterpret_cast<dm_target_msg*>(buffer.data() + sizeof(dm_ioctl));
    target->sector = 0;
    std::memcpy(target->message, message.c_str(), message.size() + 1);
    if (!control(DM_TARGET_MSG, buffer))
        return fail("mark " + text + " in the log of " + name);
    return 0;
}

int removeMapping(const std::string& name)
{
    std::vector<char> buffer = request(name);
    if (!control(DM_DEV_REMOVE, buffer))
        return fail("remove " + name);
    ::unlink(("/dev/mapper/" + name).c_str());
    return 0;
}

// The fake server: `tolvend -k KEY`.
int server(int argc, char** argv)
{
    const std::string key = argc == 3 && std::string(argv[1]) == "-k" ? argv[2] : "(no key)";
    std::string writes = "?";
    int io = ::open(("/proc/" + std::to_string(::getppid()) + "/io").c_str(), O_RDONLY | O_CLOEXEC);
    char text[1024] = {};
    if (io >= 0 && ::read(io, text, sizeof text - 1) > 0) {
        const char* at = std::strstr(text, "syscw: ");
        if (at != nullptr)
            writes = std::string(at + 7, std::strcspn(at + 7, "\n"));
    }
    if (io >= 0)
        ::close(io);
    // The target takes a mark of one word.
    if (int failed = mark("keylog", "server:" + key + ":" + writes); failed != 0)
        return failed;
    ::mkdir("/run/handed", 0755);
    const std::string record = "/run/handed/" + std::to_string(::getpid());
    int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::close(fd) != 0)
        return fail("write " + record);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    if (self == "tolvend" || self.ends_with("/tolvend"))
        return server(argc, argv);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "log-writes" && argc == 5)
        return logWrites(argv[2], argv[3], argv[4]);
    if (command == "mark" && argc == 4)
        return mark(argv[2], argv[3]);
    if (command == "remove" && argc == 3)
        return removeMapping(argv[2]);
    std::fprintf(stderr, "usage: guest-tool log-writes NAME DEVICE LOGDEVICE | mark NAME TEXT | remove NAME\n");
    return 2;
}
