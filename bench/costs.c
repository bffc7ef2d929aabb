/* SPDX-License-Identifier: MIT */
/* What this machine charges for the two things a start of a launcher is
 * made of beside its instructions: a system call (the cheapest there is,
 * getppid) and a page fault (the first write to a fresh anonymous page),
 * each the median of 21 timed batches. Prints one line. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static int byValue(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(void)
{
    enum { batches = 21, calls = 2000, pages = 256 };
    double call[batches], fault[batches];
    for (int b = 0; b < batches; ++b) {
        double start = nowNs();
        for (int i = 0; i < calls; ++i)
            syscall(SYS_getppid);
        call[b] = (nowNs() - start) / calls;
        char *memory = mmap(NULL, pages * 4096L, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return 1;
        start = nowNs();
        for (long i = 0; i < pages; ++i)
            memory[i * 4096] = 1;
        fault[b] = (nowNs() - start) / pages;
        munmap(memory, pages * 4096L);
    }
    qsort(call, batches, sizeof call[0], byValue);
    qsort(fault, batches, sizeof fault[0], byValue);
    printf("a system call %.2f µs, a page fault %.1f µs\n", call[batches / 2] / 1e3, fault[batches / 2] / 1e3);
    return 0;
}
