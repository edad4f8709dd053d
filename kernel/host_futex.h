// The layer's own sleeps on a host word: the private futex the clock's tick
// and the grace periods wait on. Layer-internal; no driver uses it.
#pragma once

#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "kernel/types.h"

// Sleeps while *addr holds `val`, at most until host CLOCK_MONOTONIC time
// `host_deadline` in ns (0: no limit); returns early on a wake-up, a signal
// or a changed word, so callers recheck. May sleep.
static inline void zel_futex_wait(int *addr, int val, u64 host_deadline)
{
        struct timespec ts, *tsp = nullptr;

        if (host_deadline) {
                ts.tv_sec = (time_t)(host_deadline / 1000000000ull);
                ts.tv_nsec = (long)(host_deadline % 1000000000ull);
                tsp = &ts;
        }
        syscall(SYS_futex, addr, FUTEX_WAIT_BITSET_PRIVATE, val, tsp, nullptr,
                FUTEX_BITSET_MATCH_ANY);
}

// Wakes every sleeper of zel_futex_wait() on `addr`. Never sleeps.
static inline void zel_futex_wake_all(int *addr)
{
        syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
