#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a power cut may leave of a first start, for every way of making the
key file.

A first start is recorded with strace in a fresh directory, each way forced
as the process tests force it (anonymous files, a second name or a rename
refused by injected errors, a key path that is a symbolic link). Its file
system calls become persistence operations; every state that a crash may
leave under the model below is built in a scratch directory, and on each:

- the key file is absent or holds exactly the whole key;
- once the success line is out, the key file holds the key;
- the next start (with the fake server) hands on a whole key, and where the
  key file held the whole key, hands on that very key and leaves it as it is.

A second start may meet the key file under its name before the first start's
flushes have returned, and hand its key on: for each way whose key file gets
its name in one step, the calls of such a start (recorded on the key file
that the first start left) are put right after the call that named the key
file, and the states are explored again; once that second start's success
line is out, the key file must hold the key.

A self-test takes recorded traces and drops the key file's flush, or the
directory's, or the second start's flushes, and shows that the explorer then
finds the states that these flushes exclude.

usage: crash_states.py LAUNCHER FAKE_SERVER

The model, what may reach the disk before a crash and in what order. Every
call is turned into operations:

- a new name in a directory (a creating open, link, mkdir), a removed name
  (unlink), each one atomic; a rename is two of them, the new name and the
  removal of the old, not ordered with each other;
- a file's size (a write past the end, a truncation): a file may be grown
  before its data arrives, and the bytes not yet there read as zeros or as
  garbage;
- a file's data, each write split into pieces that reach the disk
  independently.

No two operations are ordered unless a flush covers the earlier one; a flush
that has returned before the crash makes every operation it covers durable:

- fsync or fdatasync of a file covers that file's data and size, written
  before it; not its names. (ext4, XFS and Btrfs do commit a new file's name
  with its flush, but a file system need not, and FUSE or network file
  systems may not: so here it orders nothing else.)
- fsync or fdatasync of a directory covers the names added to or removed
  from that directory before it; not those of its subdirectories, and no
  file's data.
- syncfs and sync cover everything before them.

Nothing else orders anything: not the order of the calls, not close, not a
lock. A state is then any set of operations issued before the crash point
that holds every operation made durable by a flush returned before it; the
crash points are the moments between two calls. The success line counts as
out where the crash point lies after its write.
"""
import itertools
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

PIECES = 3  # the pieces each write is split into
SUCCESS = b"read vantorel key success!\n"
TRACED = ("openat,open,creat,write,pwrite64,writev,fsync,fdatasync,syncfs,sync,linkat,link,"
          "renameat2,renameat,rename,unlinkat,unlink,close,dup,dup2,dup3,fcntl,mkdirat,mkdir,ftruncate")
BASE64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
# Garbage that a grown file may show where its data has not arrived: stale
# blocks, here ones that look like a key, the kind a reader cannot tell.
GARBAGE = bytes(random.Random(21).choice(BASE64) for _ in range(1 << 16))


# ---------------------------------------------------------------- the trace

def unescape(text):
    """The bytes of a string as strace prints it (C escapes)."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "a": 7, "b": 8, "\\": 92, '"': 34, "'": 39}
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("latin-1")
            i += 1
            continue
        n = text[i + 1]
        if n in simple:
            out.append(simple[n])
            i += 2
        elif n == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            digits = re.match(r"[0-7]{1,3}", text[i + 1:]).group(0)
            out.append(int(digits, 8))
            i += 1 + len(digits)
    return bytes(out)


def split_args(text):
    """The top-level arguments of a traced call, as text."""
    args, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "<":  # a descriptor's path (-y): up to its closing bracket
            i = text.index(">", i)
        elif c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


def fd_arg(arg):
    """(descriptor, path) of an argument such as 3</dir/key> or AT_FDCWD</dir>."""
    m = re.match(r"^(AT_FDCWD|-?\d+)(?:<(.*)>(?:\(deleted\))?)?$", arg)
    if not m:
        return None, None
    return ("AT_FDCWD" if m.group(1) == "AT_FDCWD" else int(m.group(1))), m.group(2)


def str_arg(arg):
    if not arg.startswith('"'):
        return None
    if arg.endswith("..."):
        raise ValueError("a string cut short by strace: " + arg[:60])
    return unescape(arg[1:-1])


CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+)(?:<([^>]*)>)?(.*)$")


def parse_trace(text, process="first"):
    """The completed calls of a trace of one process: (process, name, args,
    result, the path of the descriptor it returned (-y), or None)."""
    calls = []
    for line in text.splitlines():
        m = CALL.match(line)
        if m:
            calls.append((process, m.group(1), split_args(m.group(2)), int(m.group(3)), m.group(4)))
    return calls


# ---------------------------------------------------------------- the model

class Op:
    """One persistence operation: a name set or removed in a directory
    (`entry`), a file's size (`size`), a piece of a file's data (`data`), or
    output on standard output (`out`). `step` is the call it came from."""

    def __init__(self, kind, step, **fields):
        self.kind = kind
        self.step = step
        self.__dict__.update(fields)


class Flush:
    """A flush that returned: `scope` is ('file', inode), ('dir', path) or
    ('all',)."""

    def __init__(self, scope, step):
        self.scope = scope
        self.step = step

    def covers(self, op):
        if self.scope[0] == "all":
            return op.kind != "out"
        if self.scope[0] == "file":
            return op.kind in ("size", "data") and op.inode == self.scope[1]
        return op.kind == "entry" and op.dir == self.scope[1]


def parent(path):
    return path.rpartition("/")[0]


def join(dir, name):
    return name if dir == "" else dir + "/" + name


class Tree:
    """A directory tree: names (relative paths) to nodes ('dir',),
    ('link', text) or ('file', inode); and the inodes' modes."""

    def __init__(self, names=None, modes=None):
        self.names = dict(names or {})
        self.modes = dict(modes or {})

    def set(self, path, node):
        if path == "" or (parent(path) != "" and self.names.get(parent(path)) != ("dir",)):
            return  # its directory is not there (never made, or not yet durable)
        self.names[path] = node

    def remove(self, path):
        if path in self.names:
            del self.names[path]
            for child in [p for p in self.names if p.startswith(path + "/")]:
                del self.names[child]

    def resolve(self, path, follow_last):
        """`path` with the symbolic links among its components followed."""
        parts = [p for p in path.split("/") if p not in ("", ".")]
        done = []
        hops = 0
        while parts:
            name = parts.pop(0)
            if name == "..":
                done = done[:-1]
                continue
            node = self.names.get("/".join(done + [name]))
            if node and node[0] == "link" and (parts or follow_last):
                hops += 1
                if hops > 40:
                    raise ValueError("too many links: " + path)
                text = node[1]
                if text.startswith("/"):
                    raise ValueError("an absolute link: " + text)
                parts = [p for p in text.split("/") if p not in ("", ".")] + parts
                continue
            done.append(name)
        return "/".join(done)


class Recording:
    """The operations and flushes of a traced first start in `root` (and of
    a second start whose calls are put among its calls), and the tree that
    was there before it. `drop` takes out the flushes of a kind: "file
    flush", "directory flush", or "second start's flushes"."""

    def __init__(self, root, calls, drop=None):
        self.root = root
        self.cwd = root
        self.initial = snapshot(root)
        self.initial_content = {}  # inode -> bytes, of the files there before
        self.ops = []
        self.flushes = []
        self.steps = len(calls)
        now = Tree(self.initial.names, self.initial.modes)  # the state as the process saw it
        self.sizes = {}
        for path, node in self.initial.names.items():
            if node[0] == "file":
                with open(os.path.join(root, path), "rb") as f:
                    self.initial_content[node[1]] = f.read()
                self.sizes[node[1]] = len(self.initial_content[node[1]])
        self.next_inode = 1 + max([n[1] for n in self.initial.names.values() if n[0] == "file"], default=0)
        # for each process, descriptor -> open file:
        # {'kind': 'file'|'dir'|'other', 'inode', 'path', 'offset'}
        tables = {}
        for step, (process, name, args, result, returned) in enumerate(calls):
            self.step = step
            self.returned = self.relative(returned)
            if result < 0 and name != "close":
                continue  # a failed call changes nothing
            fds = tables.setdefault(process, {0: {"kind": "other"}, 1: {"kind": "other", "stdout": True},
                                              2: {"kind": "other"}})
            handler = getattr(self, "call_" + name, None)
            if handler:
                handler(now, fds, args, result, None if drop == "second start's flushes" and process == "first"
                        else "all flushes" if drop == "second start's flushes" else drop)

    # -- paths

    def relative(self, path):
        """`path` inside the root, or None outside it."""
        if path is None:
            return None
        if path == self.root:
            return ""
        if path.startswith(self.root + "/"):
            return path[len(self.root) + 1:]
        return None

    def at(self, fds, dirarg, namearg, now, follow_last):
        """The path inside the root that a (directory, name) pair names."""
        name = str_arg(namearg)
        if name is None:
            return None
        name = name.decode("latin-1")
        if name.startswith("/"):
            base = self.relative(os.path.dirname(name) or "/")
            if base is None:
                return None
            name = os.path.basename(name)
        else:
            fd, path = fd_arg(dirarg)
            if fd is None:
                return None
            base = self.relative(path) if fd == "AT_FDCWD" or fds.get(fd, {}).get("kind") != "dir" \
                else fds[fd]["path"]
            if base is None:
                return None
        return now.resolve(join(base, name), follow_last)

    # -- operations

    def add(self, now, kind, **fields):
        op = Op(kind, self.step, **fields)
        self.ops.append(op)
        apply(now, op, self.sizes)

    def name(self, now, path, node):
        self.add(now, "entry", dir=parent(path), path=path, node=node)

    def flush(self, scope):
        self.flushes.append(Flush(scope, self.step))

    def written(self, now, file, offset, data):
        inode = file["inode"]
        end = offset + len(data)
        if end > self.sizes.get(inode, 0):
            self.add(now, "size", inode=inode, size=end)
        if not data:
            return
        size = -(-len(data) // PIECES)
        for at in range(0, len(data), size):
            self.add(now, "data", inode=inode, offset=offset + at, bytes=data[at:at + size])

    # -- calls

    def opened(self, now, fds, path, flags, mode, result, resolved):
        if path is None and resolved is None:
            fds[result] = {"kind": "other"}
            return
        if "O_TMPFILE" in flags:
            inode = self.next_inode
            self.next_inode += 1
            now.modes[inode] = mode
            self.sizes[inode] = 0
            fds[result] = {"kind": "file", "inode": inode, "offset": 0}
            return
        target = resolved if resolved is not None else path
        node = now.names.get(target)
        if node is None and "O_CREAT" in flags:
            inode = self.next_inode
            self.next_inode += 1
            now.modes[inode] = mode
            self.sizes[inode] = 0
            self.name(now, target, ("file", inode))
            node = ("file", inode)
        if node is None:
            fds[result] = {"kind": "other"}
        elif node[0] == "dir":
            fds[result] = {"kind": "dir", "path": target}
        else:
            fds[result] = {"kind": "file", "inode": node[1], "offset": 0, "append": "O_APPEND" in flags}
            if "O_TRUNC" in flags and self.sizes.get(node[1], 0) != 0:
                self.add(now, "size", inode=node[1], size=0)

    def call_openat(self, now, fds, args, result, drop):
        flags = args[2]
        mode = int(args[3], 8) & 0o7777 if len(args) > 3 else 0
        path = self.at(fds, args[0], args[1], now, "O_NOFOLLOW" not in flags)
        self.opened(now, fds, path, flags, mode, result, self.returned)

    def cwd_arg(self):
        return "AT_FDCWD<" + self.cwd + ">"

    def call_open(self, now, fds, args, result, drop):
        self.call_openat(now, fds, [self.cwd_arg()] + args, result, drop)

    def call_creat(self, now, fds, args, result, drop):
        self.call_openat(now, fds, [self.cwd_arg(), args[0], "O_WRONLY|O_CREAT|O_TRUNC", args[1]], result, drop)

    def call_write(self, now, fds, args, result, drop):
        fd, _ = fd_arg(args[0])
        file = fds.get(fd)
        data = str_arg(args[1])[:result]
        if file and file.get("stdout"):
            self.add(now, "out", text=data)
        elif file and file["kind"] == "file":
            offset = self.sizes.get(file["inode"], 0) if file.get("append") else file["offset"]
            self.written(now, file, offset, data)
            file["offset"] = offset + len(data)

    def call_writev(self, now, fds, args, result, drop):
        data = b"".join(unescape(s) for s in re.findall(r'iov_base="((?:[^"\\]|\\.)*)"', args[1]))
        self.call_write(now, fds, [args[0], '"' + "".join("\\x%02x" % b for b in data) + '"'], result, drop)

    def call_pwrite64(self, now, fds, args, result, drop):
        fd, _ = fd_arg(args[0])
        file = fds.get(fd)
        if file and file["kind"] == "file":
            self.written(now, file, int(args[3]), str_arg(args[1])[:result])

    def call_ftruncate(self, now, fds, args, result, drop):
        fd, _ = fd_arg(args[0])
        file = fds.get(fd)
        if file and file["kind"] == "file":
            self.add(now, "size", inode=file["inode"], size=int(args[1]))

    def call_fsync(self, now, fds, args, result, drop):
        fd, _ = fd_arg(args[0])
        file = fds.get(fd, {"kind": "other"})
        if file["kind"] == "file" and drop not in ("file flush", "all flushes"):
            self.flush(("file", file["inode"]))
        elif file["kind"] == "dir" and drop not in ("directory flush", "all flushes"):
            self.flush(("dir", file["path"]))

    call_fdatasync = call_fsync

    def call_syncfs(self, now, fds, args, result, drop):
        if drop not in ("directory flush", "all flushes"):
            self.flush(("all",))

    def call_sync(self, now, fds, args, result, drop):
        self.call_syncfs(now, fds, args, result, drop)

    def linked(self, now, source, target):
        if source is not None and target is not None:
            self.name(now, target, source)

    def call_linkat(self, now, fds, args, result, drop):
        flags = args[4] if len(args) > 4 else "0"
        oldname = str_arg(args[1]) or b""
        proc = re.match(rb"^/proc/(?:self|\d+)/fd/(\d+)$", oldname)
        source = None
        if "AT_EMPTY_PATH" in flags and oldname == b"":
            fd, _ = fd_arg(args[0])
            file = fds.get(fd, {"kind": "other"})
            source = ("file", file["inode"]) if file["kind"] == "file" else None
        elif proc and "AT_SYMLINK_FOLLOW" in flags:
            file = fds.get(int(proc.group(1)), {"kind": "other"})
            source = ("file", file["inode"]) if file["kind"] == "file" else None
        else:
            old = self.at(fds, args[0], args[1], now, "AT_SYMLINK_FOLLOW" in flags)
            source = now.names.get(old) if old is not None else None
        self.linked(now, source, self.at(fds, args[2], args[3], now, False))

    def call_link(self, now, fds, args, result, drop):
        cwd = self.cwd_arg()
        self.call_linkat(now, fds, [cwd, args[0], cwd, args[1], "0"], result, drop)

    def call_renameat2(self, now, fds, args, result, drop):
        old = self.at(fds, args[0], args[1], now, False)
        new = self.at(fds, args[2], args[3], now, False)
        if old is None or new is None:
            return
        source, there = now.names.get(old), now.names.get(new)
        if len(args) > 4 and "RENAME_EXCHANGE" in args[4]:
            self.name(now, new, source)
            self.name(now, old, there)
            return
        self.name(now, new, source)
        self.name(now, old, None)

    call_renameat = call_renameat2

    def call_rename(self, now, fds, args, result, drop):
        cwd = self.cwd_arg()
        self.call_renameat2(now, fds, [cwd, args[0], cwd, args[1]], result, drop)

    def call_unlinkat(self, now, fds, args, result, drop):
        path = self.at(fds, args[0], args[1], now, False)
        if path is not None:
            self.name(now, path, None)

    def call_unlink(self, now, fds, args, result, drop):
        self.call_unlinkat(now, fds, [self.cwd_arg(), args[0]], result, drop)

    def call_mkdirat(self, now, fds, args, result, drop):
        path = self.at(fds, args[0], args[1], now, False)
        if path is not None:
            self.name(now, path, ("dir",))

    def call_mkdir(self, now, fds, args, result, drop):
        self.call_mkdirat(now, fds, [self.cwd_arg(), args[0]], result, drop)

    def call_close(self, now, fds, args, result, drop):
        fd, _ = fd_arg(args[0])
        fds.pop(fd, None)

    def call_dup(self, now, fds, args, result, drop):
        fd, _ = fd_arg(args[0])
        fds[result] = fds.get(fd, {"kind": "other"})  # one open file, one offset

    call_dup2 = call_dup
    call_dup3 = call_dup

    def call_fcntl(self, now, fds, args, result, drop):
        if args[1].startswith("F_DUPFD"):
            self.call_dup(now, fds, args, result, drop)


def apply(tree, op, sizes=None):
    if op.kind == "entry":
        if op.node is None:
            tree.remove(op.path)
        else:
            tree.set(op.path, op.node)
    elif op.kind == "size" and sizes is not None:
        sizes[op.inode] = op.size


def snapshot(root):
    """The tree under `root`: directories, links and files (with their
    inodes numbered from 1)."""
    tree = Tree()
    tree.names[""] = ("dir",)
    inode = 0
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        rel = "" if rel == "." else rel
        for name in sorted(dirnames + filenames):
            path = join(rel, name)
            full = os.path.join(root, path)
            if os.path.islink(full):
                tree.names[path] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                tree.names[path] = ("dir",)
            else:
                inode += 1
                tree.names[path] = ("file", inode)
                tree.modes[inode] = os.stat(full).st_mode & 0o7777
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
    return tree


# ---------------------------------------------------------------- crash states

class State:
    """A tree that a crash may leave: path -> ('dir',) | ('link', text) |
    ('file', content, mode, first name of its inode)."""

    def __init__(self, entries, success_out):
        self.entries = entries
        self.success_out = success_out

    def key(self):
        return tuple(sorted(self.entries.items()))


def build(recording, persisted, filler):
    """The tree left when exactly the operations `persisted` reached the
    disk; bytes of a file that did not arrive are taken from `filler`.
    Yields the tree and whether any byte came from the filler."""
    tree = Tree(recording.initial.names, recording.initial.modes)
    sizes = {}
    contents = {inode: bytearray(data) for inode, data in recording.initial_content.items()}
    arrived = {inode: set(range(len(data))) for inode, data in recording.initial_content.items()}
    for op in recording.ops:
        if op not in persisted:
            continue
        if op.kind == "entry":
            apply(tree, op)
        elif op.kind == "size":
            sizes[op.inode] = op.size
        elif op.kind == "data":
            buf = contents.setdefault(op.inode, bytearray())
            end = op.offset + len(op.bytes)
            if len(buf) < end:
                buf.extend(b"\0" * (end - len(buf)))
            buf[op.offset:end] = op.bytes
            arrived.setdefault(op.inode, set()).update(range(op.offset, end))
    used_filler = False
    entries = {}
    first_names = {}
    for path in sorted(tree.names):
        node = tree.names[path]
        if path == "":
            continue
        if node[0] != "file":
            entries[path] = node
            continue
        inode = node[1]
        size = sizes.get(inode, len(recording.initial_content.get(inode, b"")))
        buf = contents.get(inode, bytearray())
        have = arrived.get(inode, set())
        content = bytearray(size)
        for i in range(size):
            if i in have:
                content[i] = buf[i]
            else:
                content[i] = filler[i % len(filler)]
                used_filler = True
        first = first_names.setdefault(inode, path)
        entries[path] = ("file", bytes(content), tree.modes.get(inode, 0o600), first)
    return entries, used_filler


def crash_states(recording):
    """Every distinct state a crash may leave, each with whether the success
    line may have been out when it was left."""
    states = {}
    out_steps = [op.step for op in recording.ops if op.kind == "out" and SUCCESS in op.text]
    success_step = out_steps[0] if out_steps else None
    persistent = [op for op in recording.ops if op.kind != "out"]
    for point in range(recording.steps + 1):  # the crash comes before call number `point`
        issued = [op for op in persistent if op.step < point]
        durable = {op for op in issued
                   if any(f.step < point and op.step < f.step and f.covers(op) for f in recording.flushes)}
        free = [op for op in issued if op not in durable]
        if len(free) > 18:
            raise RuntimeError("%d operations unordered at once: too many states to build" % len(free))
        success_out = success_step is not None and success_step < point
        for chosen in itertools.product((False, True), repeat=len(free)):
            persisted = durable | {op for op, taken in zip(free, chosen) if taken}
            for filler in (b"\0", GARBAGE):
                entries, used = build(recording, persisted, filler)
                state = State(entries, success_out)
                known = states.get(state.key())
                if known is None:
                    states[state.key()] = state
                else:
                    known.success_out = known.success_out or success_out
                if not used:
                    break
    return list(states.values())


# ---------------------------------------------------------------- checks

def materialise(state, where):
    os.makedirs(where)
    for path, node in sorted(state.entries.items()):
        full = os.path.join(where, path)
        if node[0] == "dir":
            os.makedirs(full, exist_ok=True)
        elif node[0] == "link":
            os.symlink(node[1], full)
        elif node[3] != path:
            os.link(os.path.join(where, node[3]), full)
        else:
            fd = os.open(full, os.O_WRONLY | os.O_CREAT | os.O_EXCL, node[2])
            os.write(fd, node[1])
            os.close(fd)
            os.chmod(full, node[2])


def is_generated_key(key):
    return key is not None and len(key) == 64 and all(c in BASE64 for c in key)


def handed_key(record_path):
    """The key the fake server got, or None."""
    try:
        with open(record_path, "rb") as f:
            fields = [line.split(b"\t", 1) for line in f.read().split(b"\n") if b"\t" in line]
    except FileNotFoundError:
        return None
    args = [value for name, value in fields if name == b"arg"]
    return args[2].replace(b"\\0", b"\0").replace(b"\\\\", b"\\") if len(args) == 3 else None


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Harness:
    def __init__(self, launcher, fake_server, work):
        self.launcher = launcher
        self.work = work
        self.bin = os.path.join(work, "bin")
        os.makedirs(self.bin)
        shutil.copy2(fake_server, os.path.join(self.bin, "tolvend"))
        # The launcher finds only the fake server; strace is named by its path.
        self.env = dict(os.environ, PATH=self.bin)
        self.runs = 0

    def start(self, argv, cwd):
        record = os.path.join(self.bin, "record")
        if os.path.exists(record):
            os.unlink(record)
        result = subprocess.run(argv, cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        self.runs += 1
        return result, handed_key(record)


KINDS = ("cut key under its name", "key lost after the success line", "next start without a whole key",
         "whole key replaced")


def check_state(harness, state, where, key_path, key_file, key):
    """The kinds of violation that `state` shows."""
    found = set()
    node = state.entries.get(key_file)
    before = node[1] if node and node[0] == "file" else None
    if before is not None and before != key:
        found.add(KINDS[0])
    if state.success_out and before != key:
        found.add(KINDS[1])
    materialise(state, where)
    result, handed = harness.start([harness.launcher, "-output", os.path.join(where, key_path)], where)
    after = read_or_none(os.path.join(where, key_file))
    if result.returncode != 0 or result.stdout != SUCCESS or not is_generated_key(handed) or handed != after:
        found.add(KINDS[2])
    if before == key and (handed != key or after != key):
        found.add(KINDS[3])
    shutil.rmtree(where)
    return found


# ---------------------------------------------------------------- the ways

class Way:
    """A way of making the key file: the layout of the key directory and the
    calls refused to force it, each (call, text of its traced line, error)."""

    def __init__(self, name, refusals, through_link=False, atomic=True):
        self.name = name
        self.refusals = refusals
        self.through_link = through_link
        self.atomic = atomic
        # A start that meets a key file written in place waits for its
        # writer's lock, which goes only after the writer's flushes: a
        # second start among its calls is the case of the ways that name a
        # whole file in one step.


NO_TMPFILE = ("openat", "O_TMPFILE", "EOPNOTSUPP")
NO_LINK = ("linkat", ".incomplete-", "EPERM")
NO_RENAME = ("renameat2", ".incomplete-", "EINVAL")

WAYS = [
    Way("anonymous file, linked by descriptor", []),
    Way("anonymous file, linked through /proc", [("linkat", "AT_EMPTY_PATH", "ENOENT")]),
    Way("temporary name, link()", [NO_TMPFILE]),
    Way("temporary name, renamed (link() refused)", [NO_TMPFILE, NO_LINK]),
    Way("in place: link() and renameat2() refused", [NO_TMPFILE, NO_LINK, NO_RENAME], atomic=False),
    Way("through a chain of symbolic links", [], through_link=True),
]


def strace(log, injects, launcher, key_path):
    argv = [shutil.which("strace"), "-qq", "-y", "-s", "1048576", "-e", "signal=none", "-E", "ASAN_OPTIONS=detect_leaks=0",
            "-e", "trace=" + TRACED, "-o", log]
    for inject in injects:
        argv += ["-e", "inject=" + inject]
    return argv + [launcher, "-output", key_path]


def lay_out(root, way):
    os.makedirs(root)
    if way.through_link:
        os.makedirs(os.path.join(root, "sub"))
        os.symlink("sub/mid", os.path.join(root, "link"))
        os.symlink("target", os.path.join(root, "sub/mid"))
        return "link"
    return "key"


def record_way(harness, way, name):
    """A first start made as `way` says, traced: its trace, the root, the key
    path and key file (relative to the root), the key, the refusals that this
    launcher had no call for, and the trace of a second start on the key
    file that the first one left."""
    injects, unused = [], []
    for call, text, error in way.refusals:
        root = os.path.join(harness.work, name + "-dry")
        key_path = lay_out(root, way)
        log = os.path.join(harness.work, name + "-dry.trace")
        harness.start(strace(log, injects, harness.launcher, os.path.join(root, key_path)), root)
        number = 0
        for line in open(log).read().splitlines():
            if line.startswith(call + "("):
                number += 1
                if text in line:
                    injects.append("%s:error=%s:when=%d" % (call, error, number))
                    break
        else:
            unused.append(call)
        shutil.rmtree(root)
    root = os.path.join(harness.work, name)
    key_path = lay_out(root, way)
    initial = snapshot(root)
    log = os.path.join(harness.work, name + ".trace")
    result, handed = harness.start(strace(log, injects, harness.launcher, os.path.join(root, key_path)), root)
    if result.returncode != 0 or result.stdout != SUCCESS:
        raise RuntimeError("%s: the first start failed: %r" % (way.name, result.stderr))
    key_file = os.path.relpath(os.path.realpath(os.path.join(root, key_path)), os.path.realpath(root))
    key = read_or_none(os.path.join(root, key_file))
    if key != handed or not is_generated_key(key):
        raise RuntimeError("%s: the first start stored %r and handed on %r" % (way.name, key, handed))
    trace = open(log).read()
    second_log = os.path.join(harness.work, name + "-second.trace")
    result, handed = harness.start(strace(second_log, [], harness.launcher, os.path.join(root, key_path)), root)
    if result.returncode != 0 or result.stdout != SUCCESS or handed != key:
        raise RuntimeError("%s: the second start failed or handed on another key: %r" % (way.name, result.stderr))
    second = open(second_log).read()
    # The recording starts from the tree as it was before the start.
    shutil.rmtree(root)
    lay_out(root, way)
    assert snapshot(root).names == initial.names
    return trace, root, key_path, key_file, key, unused, second


def with_second_start(root, trace, second, key_file):
    """The calls of the first start's `trace` with those of the `second`
    start right after the call that gave the key file its name."""
    calls = parse_trace(trace)
    alone = Recording(os.path.realpath(root), calls)
    named = [op.step for op in alone.ops if op.kind == "entry" and op.path == key_file and op.node is not None]
    if not named:
        raise RuntimeError("no call of the first start named the key file")
    return calls[:named[0] + 1] + parse_trace(second, "second") + calls[named[0] + 1:]


def explore(harness, calls, root, key_path, key_file, key, label, drop=None):
    recording = Recording(os.path.realpath(root), calls, drop)
    states = crash_states(recording)
    counts = dict.fromkeys(KINDS, 0)
    violations = 0
    beyond_cut = 0  # states with a violation that a cut key under its name does not explain
    for number, state in enumerate(states):
        found = check_state(harness, state, os.path.join(harness.work, "state-%s-%d" % (label, number)),
                            key_path, key_file, key)
        for kind in found:
            counts[kind] += 1
        violations += bool(found)
        # Where the key file is cut, the next start can only hand on what it finds.
        if found - {KINDS[0], KINDS[2]} or (KINDS[2] in found and KINDS[0] not in found):
            beyond_cut += 1
    return len(states), violations, counts, beyond_cut


def table(rows, header):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = [" | ".join(str(c).ljust(w) for c, w in zip(header, widths))]
    lines.append("-|-".join("-" * w for w in widths))
    lines += [" | ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    launcher, fake_server = (os.path.abspath(p) for p in sys.argv[1:])
    if shutil.which("strace") is None:
        sys.exit("crash_states: strace is missing")
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="tolvend-crash-")
    os.chmod(work, 0o755)
    failures = []
    try:
        harness = Harness(launcher, fake_server, work)
        rows = []
        recorded = {}
        for index, way in enumerate(WAYS):
            trace, root, key_path, key_file, key, unused, second = record_way(harness, way, "way%d" % index)
            recorded[way.name] = (trace, root, key_path, key_file, key, second)
            states, violations, counts, beyond_cut = explore(harness, parse_trace(trace), root, key_path,
                                                             key_file, key, "w%d" % index)
            note = "no %s call here" % ", ".join(unused) if unused else ""
            rows.append([way.name, states, violations] + [counts[k] for k in KINDS] + [note])
            if way.atomic and violations:
                failures.append("%s: %d of %d crash states violate" % (way.name, violations, states))
            # Written in place, the key file is cut until its flush: what is
            # shown, not hidden. The success line still waits for the key.
            if not way.atomic and beyond_cut:
                failures.append("%s: %d crash states lose the key after the success line, replace a whole key "
                                "or fail the next start on a key that is not cut" % (way.name, beyond_cut))
            if way.atomic:
                calls = with_second_start(root, trace, second, key_file)
                states, violations, counts, _ = explore(harness, calls, root, key_path, key_file, key,
                                                        "w%d-second" % index)
                rows.append([way.name + ", a second start right after the name", states, violations]
                            + [counts[k] for k in KINDS] + [""])
                if violations:
                    failures.append("%s with a second start right after the name: %d of %d crash states violate"
                                    % (way.name, violations, states))
        print("Crash states of a first start, each way (%d pieces a write, holes as zeros and as garbage):"
              % PIECES)
        print(table(rows, ["way", "crash states", "violations"] + list(KINDS) + ["note"]))
        print()

        # The self-test: the same traces without the flushes that matter.
        rows = []
        for name in ("anonymous file, linked by descriptor", "temporary name, link()"):
            trace, root, key_path, key_file, key, second = recorded[name]
            for drop, kind in (("file flush", KINDS[0]), ("directory flush", KINDS[1]),
                               ("second start's flushes", KINDS[1])):
                calls = parse_trace(trace) if drop != "second start's flushes" else \
                    with_second_start(root, trace, second, key_file)
                states, violations, counts, _ = explore(harness, calls, root, key_path, key_file, key,
                                                        "self", drop)
                rows.append([name, "without the " + drop, states, violations, kind, counts[kind]])
                if counts[kind] == 0:
                    failures.append("self-test: %s without the %s shows no state with a %s"
                                    % (name, drop, kind))
        print("Self-test, recorded traces with a flush taken out:")
        print(table(rows, ["way", "trace", "crash states", "violations", "expected violation", "states with it"]))
        print()
        print("%d starts in %.1f s" % (harness.runs, time.monotonic() - started))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
