/* The kernel suites' way of telling a check: one line per check on standard
 * output ("ok - WHAT" or "FAIL - WHAT: WHY"), flushed at once so that the
 * console keeps it even when the machine stops, and the counts that each
 * program prints last. */
#ifndef DRAVCTL_TESTS_KERNEL_CHECK_H
#define DRAVCTL_TESTS_KERNEL_CHECK_H

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

static int checks;
static int failures;

static void check(int ok, const char *what, const char *why, ...) {
    ++checks;
    if (ok) {
        printf("ok - %s\n", what);
    } else {
        va_list args;
        ++failures;
        printf("FAIL - %s: ", what);
        va_start(args, why);
        vprintf(why, args);
        va_end(args);
        printf("\n");
    }
    fflush(stdout);
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

#endif
