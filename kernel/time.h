// Time: jiffies, sleeps and wall-clock time on the layer's clock.
//
// The layer's clock runs `scale` times faster than the host's (1 at boot);
// a test raises the scale so that a 30000 ms wait takes milliseconds while
// the code keeps its real constants. jiffies, msleep, every timeout and
// current_kernel_time follow it. HZ is 1000: a jiffy is a millisecond.
#pragma once

#include <climits>
#include <time.h>

#include "kernel/types.h"

#define HZ            1000
#define MSEC_PER_SEC  1000L
#define USEC_PER_SEC  1000000L
#define NSEC_PER_SEC  1000000000L
#define NSEC_PER_MSEC 1000000L

// Jiffies start 5 minutes before a 32-bit wrap, as the kernel's do.
#define INITIAL_JIFFIES  ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)

// Layer-internal: the jiffies word and the state of the tick that keeps it
// current, on a line of their own. `word` only ever grows: every precise
// read of the clock raises it to its millisecond, and while `tick` is
// ZEL_TICK_RUNNING a host thread does so as often as the host's coarse clock
// ticks (every jiffy where the host ticks faster).
// The tick runs only while jiffies are being read: the first read after each
// tick sets `read`, and a tick that finds no read for a while goes idle until
// a read wakes it. Read through `jiffies`, never written outside time.cpp.
enum {
        ZEL_TICK_NONE,    // no tick thread (before boot, after shutdown, a forked child)
        ZEL_TICK_IDLE,    // the tick waits for a read to wake it
        ZEL_TICK_WAKING,  // a read has woken it; it has not ticked yet
        ZEL_TICK_RUNNING, // `word` is at most one tick behind the clock
        ZEL_TICK_STOP,    // shutdown: the tick thread ends
};
struct zel_jiffies_line {
        unsigned long word;
        int tick;
        int read;
} __attribute__((aligned(64)));
extern struct zel_jiffies_line zel_jiffies_line;

// Layer-internal: jiffies while no tick keeps the word current: computed
// from the clock (and the tick woken if it sleeps). Never sleeps.
unsigned long zel_jiffies_slow(void);

// Jiffies since boot on the layer's clock: one load of the word while the
// tick runs, as the kernel reads the variable its timer tick advances. Never
// sleeps; any context.
static inline unsigned long zel_jiffies(void)
{
        if (likely(__atomic_load_n(&zel_jiffies_line.tick, __ATOMIC_RELAXED) == ZEL_TICK_RUNNING)) {
                if (unlikely(!__atomic_load_n(&zel_jiffies_line.read, __ATOMIC_RELAXED)))
                        __atomic_store_n(&zel_jiffies_line.read, 1, __ATOMIC_RELAXED);
                return __atomic_load_n(&zel_jiffies_line.word, __ATOMIC_RELAXED);
        }
        return zel_jiffies_slow();
}
u64 get_jiffies_64(void);
#define jiffies    zel_jiffies()
#define jiffies_64 get_jiffies_64()

static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
        return m;
}
static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
        return (unsigned int)j;
}
static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
        return (u + 999) / 1000;
}
static inline unsigned int jiffies_to_usecs(const unsigned long j)
{
        return (unsigned int)(j * 1000);
}

#define time_after(a, b)       ((long)((b) - (a)) < 0)
#define time_before(a, b)      time_after(b, a)
#define time_after_eq(a, b)    ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b)   time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

// Sleeps at least `msecs` ms uninterruptibly. May sleep.
void msleep(unsigned int msecs);
// Sleeps up to `msecs` ms; returns the ms left when a signal ended it early.
// May sleep.
unsigned long msleep_interruptible(unsigned int msecs);
// Waits `usecs` µs without sleeping (spins on the layer's clock). Any context.
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
#define ndelay(n) udelay(((n) + 999) / 1000)

// Wall-clock time: the host's time at boot plus the layer's time since.
// Never sleep; any context.
struct timespec current_kernel_time(void);
unsigned long get_seconds(void);
void getnstimeofday(struct timespec *ts);

static inline s64 timespec_to_ns(const struct timespec *ts)
{
        return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// Test side: runs the layer's clock `scale` (> 0) times faster than the host's
// from now on; time stays continuous. Sleepers re-read their deadlines.
void time_set_scale(double scale);
double time_get_scale(void);

// Layer-internal: the layer's monotonic clock in ns since boot, and the host
// CLOCK_MONOTONIC time (ns) at which the layer's clock will read `layer_ns`
// at the present scale.
u64 zel_clock_ns(void);
u64 zel_clock_host_deadline(u64 layer_ns);
