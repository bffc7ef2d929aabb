// SPDX-License-Identifier: MIT
// What the C++ runtime would otherwise bring into every start, replaced:
// allocation that finds no memory, and the standard library's checks that
// would throw. The launcher throws and catches nothing and is built without
// exceptions; with these definitions the runtime's exception machinery is
// not linked in at all: no emergency pool allocated at every start, no
// unwinder, no demangler, fewer pages to map and fewer relocations at each
// start, and a smaller binary.

#include "fatal.h"

#include <cstdlib>
#include <new>
#include <string_view>
#include <unistd.h>

namespace {

// Ends the launcher with a fatal report of its own: nothing more may be
// allocated, and the writer of fatal reports needs nothing.
[[noreturn]] void panic(std::string_view text, std::string_view where)
{
    writeFatal(text, where);
    ::_exit(2);
}

[[noreturn]] void outOfMemory()
{
    panic("cannot allocate memory", "an allocation of the launcher's own");
}

} // namespace

// An allocation that finds no memory ends the launcher with a fatal report
// and status 2 (where the launcher can name the operation that needed the
// memory, it asks for it itself and reports that instead).
void* operator new(std::size_t size)
{
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    outOfMemory();
}

// The release that goes with it (and with the allocation above whatever
// tool watches the C library's allocator).
void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

// What the standard library calls where its checks fail. A size beyond any
// memory is a failed allocation; the others can only be a fault of the
// launcher's own, reported with the library's words.
namespace std {

void __throw_bad_alloc()
{
    outOfMemory();
}

void __throw_bad_array_new_length()
{
    outOfMemory();
}

void __throw_length_error(const char*)
{
    outOfMemory();
}

void __throw_logic_error(const char* what)
{
    panic(what, "a check of the C++ standard library");
}

void __throw_out_of_range_fmt(const char* what, ...)
{
    panic(what, "a check of the C++ standard library");
}

} // namespace std
