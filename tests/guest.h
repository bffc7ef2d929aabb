// SPDX-License-Identifier: MIT
#pragma once

// Guest machines of the tests: Debian's cloud kernel (unpacked under the
// build directory by tools/install-deps) under qemu, with KVM where it works
// and software emulation otherwise, booted from an initramfs that the test
// makes of busybox, the kernel modules it names and the static programs under
// test; disks that are files under the test's temporary directory; and a
// command channel (a virtio-serial port on a unix socket) that runs a shell
// script in the guest and returns its output and status. A guest is a child
// of the test process that dies with it, and ends when it goes out of scope,
// however the test ends.

#include "support.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// The guest kernel: its image, its modules, and their dependencies. `ready`
// is false, with `why`, where it is not unpacked here.
struct GuestKernel {
    std::string image;   // boot/vmlinuz-VERSION
    std::string modules; // lib/modules/VERSION
    bool ready = false;
    std::string why;
};
const GuestKernel& guestKernel();

// The accelerator a guest runs under: "kvm" where the processor has hardware
// virtualisation (vmx or svm) and /dev/kvm makes a machine, else "tcg"
// (software emulation); `why` says what decided it.
struct Accelerator {
    std::string name;
    std::string why;
};
const Accelerator& accelerator();

// A disk of a guest, /dev/vda, /dev/vdb, … in the order given.
struct GuestDisk {
    std::string image;   // a file (raw), under the test's temporary directory
    std::string options; // more of qemu's -drive options: "throttling.iops-total=20"
};

// A network interface of a guest, joined to one other guest's only: a pair
// of unix datagram sockets, this side's and the other side's (qemu's
// `-netdev dgram`), so that no packet leaves the two machines. The other
// guest names the same pair the other way round.
struct GuestCable {
    std::string own;
    std::string peer;
    std::string mac; // "52:54:00:00:00:01"
};

struct GuestPlan {
    std::string dir;                                        // its initramfs, sockets and logs
    std::vector<std::string> modules;                       // loaded at boot, after what they depend on
                                                            // (the virtio drivers of its devices are always)
    std::vector<std::pair<std::string, std::string>> files; // a host file and its path in the guest
    std::vector<std::string> programs; // host programs, at the same paths, with their shared libraries
    std::vector<GuestDisk> disks;
    std::vector<GuestCable> cables; // eth0, eth1, … in the order given
    int memoryMiB = 320;
};

// What a script run in the guest did: its exit status (-1 when it did not
// end within its limit, or the guest is gone), its output and its errors.
struct GuestReply {
    int status = -1;
    std::string out;
    std::string err;
};

// A guest machine, booted when made. A boot that does not reach the command
// channel in time (a boot under emulation now and then hangs) is started
// again, saying so. `ready` is false, with `why`, where no guest can be
// booted here. The console (the kernel's messages) is `dir`/console.log.
struct Guest {
    explicit Guest(GuestPlan plan);
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;
    bool ready = false;
    std::string why;
    int boots = 0; // how many boots it took

    // Runs `script` with the guest's shell, its standard input empty, and
    // waits at most `limit` for its end.
    GuestReply run(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Ends the guest at once, as a power cut does: its disks keep what it
    // wrote to them. Nothing runs in it afterwards.
    void powerCut();
    // What the guest's kernel and init wrote on its console so far.
    std::string console() const;
    pid_t pid() const { return qemu.pid; }

private:
    bool boot(std::string& failure);
    bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);
    GuestPlan plan;
    Running qemu;
    int channel = -1;
    std::string pending; // what came over the channel after the last whole line
    long next = 0;       // the number of the next command
};

// Ends the test as skipped, saying why, unless `guest` booted; in
// continuous integration it fails instead.
#define REQUIRE_GUEST(guest) REQUIRE_AT_HAND((guest).ready, "guest machine", (guest).why)
