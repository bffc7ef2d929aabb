// SPDX-License-Identifier: MIT
// Preloaded into a dynamically linked launcher, this plays a network file
// system that has no anonymous files and loses the answer to a link it made:
// an open with O_TMPFILE is refused, and a link from a temporary name
// (".incomplete-") is made, then answered with an input/output error.

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

int openRefusingAnonymous(const char* real, int dir, const char* path, int flags, va_list rest)
{
    // (the mode is passed where a file may be created)
    const int mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, int) : 0;
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, real))(dir, path, flags, mode);
}

} // namespace

extern "C" int openat(int dir, const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openRefusingAnonymous("openat", dir, path, flags, rest);
    va_end(rest);
    return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    const int fd = openRefusingAnonymous("openat64", dir, path, flags, rest);
    va_end(rest);
    return fd;
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    using LinkAt = int (*)(int, const char*, int, const char*, int);
    const int made = reinterpret_cast<LinkAt>(::dlsym(RTLD_NEXT, "linkat"))(fromDir, from, toDir, to, flags);
    if (made == 0 && std::strstr(from, ".incomplete-") != nullptr) {
        errno = EIO;
        return -1;
    }
    return made;
}
