// The layer's own accounting counters: a count split into cache-line shares,
// one picked by the host thread, so that threads allocating and freeing at
// once never write the same line (the kernel's per-CPU counters do the same).
// Only the sum is meaningful; it is exact once the counting threads are done.
// Layer-internal: the driver never uses it.
#pragma once

#include <atomic>

#define ZEL_COUNTER_SHARES 16

// The share index of the calling host thread, fixed at its first use.
inline unsigned int zel_counter_share(void)
{
        static std::atomic<unsigned int> next;
        thread_local unsigned int share =
            next.fetch_add(1, std::memory_order_relaxed) % ZEL_COUNTER_SHARES;
        return share;
}

struct zel_counter {
        struct alignas(64) share {
                std::atomic<long> v{0};
        };
        share shares[ZEL_COUNTER_SHARES];

        // Never sleeps; any context.
        void add(long n)
        {
                shares[zel_counter_share()].v.fetch_add(n, std::memory_order_relaxed);
        }
        // The sum of the shares. Never sleeps.
        long sum() const
        {
                long s = 0;
                for (const share &x : shares)
                        s += x.v.load(std::memory_order_relaxed);
                return s;
        }
        // Sets the count to `n` (all shares but the first cleared): only while
        // nobody counts. Never sleeps.
        void reset(long n = 0)
        {
                for (share &x : shares)
                        x.v.store(0, std::memory_order_relaxed);
                shares[0].v.store(n, std::memory_order_relaxed);
        }
};
