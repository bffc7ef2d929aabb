/* SPDX-License-Identifier: MIT */
/* The trivial server of the benchmark: exits at once, or, with the file
 * named by the environment variable BENCH_HOLD present, waits until that
 * file is removed. */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void)
{
    const char *hold = getenv("BENCH_HOLD");
    if (hold != NULL) {
        struct timespec tick = {0, 20 * 1000 * 1000};
        while (access(hold, F_OK) == 0)
            nanosleep(&tick, NULL);
    }
    return 0;
}
