// The layer's clock: host CLOCK_MONOTONIC time run `scale` times faster.
//
// The clock is a line through the point (host, layer) at which the scale last
// changed. Each change publishes a new immutable snapshot of that line, so a
// reader needs one atomic load and never sees half a change. Old snapshots
// stay allocated until boot: readers may still hold them.
//
// jiffies are read on every request, where the kernel reads a variable the
// timer tick keeps. At scale 1 they come from the host's coarse clock (the
// time of its last tick, a few loads), raised to the highest millisecond any
// precise read of the layer's clock returned so far: every sleep ends with
// such a read, so jiffies never lag a sleep that ended before, nor run back.
// At any other scale a host tick would be many jiffies, so they come from a
// precise read as before.
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/init.h"
#include "kernel/irq.h"
#include "kernel/sched.h"
#include "kernel/time.h"

namespace
{

// A line of its own: every jiffies read loads it, so no neighbour on the heap
// may write to it.
struct alignas(64) clock_line {
        u64 host_ns;  // host time at the change
        u64 layer_ns; // layer time at the change
        double scale;
};

u64 host_now_ns(void)
{
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
}

u64 host_coarse_ns(void)
{
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
}

u64 host_wall_ns(void)
{
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return (u64)ts.tv_sec * NSEC_PER_SEC + (u64)ts.tv_nsec;
}

std::mutex clock_mu; // serialises changes; guards `lines`
std::vector<std::unique_ptr<clock_line>> lines;
std::atomic<const clock_line *> line_now;
std::atomic<u64> boot_wall_ns;
// The highest millisecond of layer time a precise read returned since boot.
// Written once per millisecond at most, by whichever reader saw it first; on
// a line of its own, so that the writes do not take the clock's line away
// from its readers.
alignas(64) std::atomic<u64> precise_ms_seen;

const clock_line *clock_get(void)
{
        const clock_line *l = line_now.load();
        if (likely(l))
                return l;
        std::lock_guard<std::mutex> g(clock_mu);
        if (!line_now.load()) {
                lines.push_back(std::make_unique<clock_line>(clock_line{host_now_ns(), 0, 1.0}));
                line_now.store(lines.back().get());
                boot_wall_ns.store(host_wall_ns());
        }
        return line_now.load();
}

u64 layer_at(const clock_line *l, u64 host)
{
        if (host <= l->host_ns)
                return l->layer_ns;
        if (l->scale == 1.0)
                return l->layer_ns + (host - l->host_ns);
        return l->layer_ns + (u64)((double)(host - l->host_ns) * l->scale);
}

// Raises precise_ms_seen to the millisecond of `layer_ns`. Never sleeps.
void note_precise(u64 layer_ns)
{
        u64 ms = layer_ns / NSEC_PER_MSEC;
        u64 seen = precise_ms_seen.load(std::memory_order_relaxed);

        while (ms > seen &&
               !precise_ms_seen.compare_exchange_weak(seen, ms, std::memory_order_relaxed))
                ;
}

} // namespace

u64 zel_clock_ns(void)
{
        u64 ns = layer_at(clock_get(), host_now_ns());

        note_precise(ns);
        return ns;
}

u64 zel_clock_host_deadline(u64 layer_ns)
{
        const clock_line *l = clock_get();
        if (layer_ns <= l->layer_ns)
                return l->host_ns;
        return l->host_ns + (u64)((double)(layer_ns - l->layer_ns) / l->scale) + 1;
}

// Every origin request reads jiffies: the line is loaded here rather than
// through clock_get(), and the scale-1 arithmetic of layer_at() is inline.
unsigned long zel_jiffies(void)
{
        const clock_line *l = line_now.load();
        u64 host, ns, ms, seen;

        if (unlikely(!l))
                l = clock_get();
        if (unlikely(l->scale != 1.0))
                return INITIAL_JIFFIES + (unsigned long)(zel_clock_ns() / NSEC_PER_MSEC);
        host = host_coarse_ns();
        ns = l->layer_ns + (host > l->host_ns ? host - l->host_ns : 0);
        ms = ns / NSEC_PER_MSEC;
        seen = precise_ms_seen.load(std::memory_order_relaxed);
        return INITIAL_JIFFIES + (unsigned long)(ms > seen ? ms : seen);
}

u64 get_jiffies_64(void)
{
        return zel_jiffies();
}

void time_set_scale(double scale)
{
        if (!(scale > 0))
                return;
        {
                std::lock_guard<std::mutex> g(clock_mu);
                const clock_line *old = line_now.load();
                u64 host = host_now_ns();
                u64 layer = old ? layer_at(old, host) : 0;
                lines.push_back(std::make_unique<clock_line>(clock_line{host, layer, scale}));
                line_now.store(lines.back().get());
        }
        sched_clock_changed();
        irq_clock_changed();
}

double time_get_scale(void)
{
        return clock_get()->scale;
}

void msleep(unsigned int msecs)
{
        long timeout = (long)msecs_to_jiffies(msecs) + 1;

        might_sleep();
        while (timeout)
                timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
        long timeout = (long)msecs_to_jiffies(msecs) + 1;

        might_sleep();
        while (timeout && !signal_pending(current))
                timeout = schedule_timeout_interruptible(timeout);
        return jiffies_to_msecs(timeout);
}

void udelay(unsigned long usecs)
{
        u64 end = zel_clock_ns() + (u64)usecs * 1000;
        while (zel_clock_ns() < end)
                __builtin_ia32_pause();
}

void mdelay(unsigned long msecs)
{
        udelay(msecs * 1000);
}

struct timespec current_kernel_time(void)
{
        u64 ns = (clock_get(), boot_wall_ns.load()) + zel_clock_ns();
        struct timespec ts;
        ts.tv_sec = (time_t)(ns / NSEC_PER_SEC);
        ts.tv_nsec = (long)(ns % NSEC_PER_SEC);
        return ts;
}

void getnstimeofday(struct timespec *ts)
{
        *ts = current_kernel_time();
}

unsigned long get_seconds(void)
{
        return (unsigned long)current_kernel_time().tv_sec;
}

// A fresh machine's clock starts at 0 with scale 1 and the host's wall time.
static void time_boot(void)
{
        std::lock_guard<std::mutex> g(clock_mu);
        lines.clear();
        lines.push_back(std::make_unique<clock_line>(clock_line{host_now_ns(), 0, 1.0}));
        line_now.store(lines.back().get());
        boot_wall_ns.store(host_wall_ns());
        precise_ms_seen.store(0, std::memory_order_relaxed);
}

ZEL_SUBSYS(time, SUBSYS_ORDER_TIME, time_boot, nullptr);
