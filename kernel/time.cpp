// The layer's clock: host CLOCK_MONOTONIC time run `scale` times faster.
//
// The clock is a line through the point (host, layer) at which the scale last
// changed. Each change publishes a new immutable snapshot of that line, so a
// reader needs one atomic load and never sees half a change. Old snapshots
// stay allocated until boot: readers may still hold them.
//
// jiffies are read on every request, where the kernel reads a variable the
// timer tick keeps, and so they are here: a word that every precise read of
// the clock raises to its millisecond (every sleep ends with such a read, so
// jiffies never lag a sleep that ended before, nor run back), kept current at
// the normal rate by a tick thread. It ticks as often as the host's coarse
// clock does (the time of the host's last tick: what jiffies came from on
// every read before, so they lag the clock no more than they did), at least
// once per jiffy where the host ticks faster, and only while somebody reads
// jiffies (NO_HZ style): with no read for TICK_IDLE_AFTER ticks it goes idle,
// and the next read computes jiffies from the coarse clock (never ahead of a
// precise read) and wakes it. At any other scale a host millisecond would be
// many jiffies, or a jiffy many host milliseconds, so the tick stays idle and
// every read is a precise one.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/host_futex.h"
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

unsigned long *const jiffies_word = &zel_jiffies_line.word;
int *const tick_state = &zel_jiffies_line.tick;

// Raises the jiffies word to `j`; the word is written once per millisecond at
// most, by whichever reader saw that millisecond first. Never sleeps.
void raise_jiffies(unsigned long j)
{
        unsigned long seen = __atomic_load_n(jiffies_word, __ATOMIC_RELAXED);

        while (j > seen && !__atomic_compare_exchange_n(jiffies_word, &seen, j, true,
                                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
                ;
}

// The jiffies word as it stands. Never sleeps.
unsigned long jiffies_now(void)
{
        return __atomic_load_n(jiffies_word, __ATOMIC_RELAXED);
}

// The tick's state (ZEL_TICK_*), fully ordered. Never sleeps.
int tick_get(void)
{
        return __atomic_load_n(tick_state, __ATOMIC_SEQ_CST);
}

// Sets the tick's state, fully ordered. Never sleeps.
void tick_set(int state)
{
        __atomic_store_n(tick_state, state, __ATOMIC_SEQ_CST);
}

// Moves the tick from `from` to `to`; false when it was in another state.
bool tick_move(int from, int to)
{
        return __atomic_compare_exchange_n(tick_state, &from, to, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
}

// Raises the jiffies word to the millisecond of `layer_ns`. Never sleeps.
void note_precise(u64 layer_ns)
{
        raise_jiffies(INITIAL_JIFFIES + (unsigned long)(layer_ns / NSEC_PER_MSEC));
}

} // namespace

struct zel_jiffies_line zel_jiffies_line = {INITIAL_JIFFIES, ZEL_TICK_NONE, 0};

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

namespace
{

// Ticks without a read after which the tick goes idle.
constexpr int TICK_IDLE_AFTER = 16;

// Jiffies between ticks: the host's coarse clock resolution, at least 1.
// Set once, at the first boot.
u64 tick_jiffies = 1;

// Sets tick_jiffies from the host's coarse clock; 1 when it cannot tell.
void set_tick_jiffies(void)
{
        struct timespec res;

        if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0) {
                u64 ns = (u64)res.tv_sec * NSEC_PER_SEC + (u64)res.tv_nsec;
                u64 j = (ns + NSEC_PER_MSEC - 1) / NSEC_PER_MSEC;
                tick_jiffies = j < 1 ? 1 : j > 10 ? 10 : j;
        }
}

pthread_t tick_thread;
bool tick_started; // tick_thread runs in this process: boot started it

// Sleeps while the tick state is `state`, at most until host CLOCK_MONOTONIC
// time `host_deadline` (0: no limit). May sleep.
void tick_wait(int state, u64 host_deadline)
{
        zel_futex_wait(&zel_jiffies_line.tick, state, host_deadline);
}

// Wakes the tick thread from tick_wait(). Never sleeps.
void tick_wake(void)
{
        zel_futex_wake_all(&zel_jiffies_line.tick);
}

// Sends a waking or running tick to idle, so that the next read computes
// jiffies itself and decides again. Never sleeps.
void tick_stop_running(void)
{
        int st = tick_get();

        while ((st == ZEL_TICK_WAKING || st == ZEL_TICK_RUNNING) && !tick_move(st, ZEL_TICK_IDLE))
                st = tick_get();
}

// One tick: raises the word to the clock's millisecond and returns the host
// time at which the clock reaches the millisecond of the next tick. A woken
// tick starts running unless the scale changed meanwhile (time_set_scale()
// then sent it to idle, or will, since it publishes the line before it looks
// at the state). Sets `*idle` to the ticks since the last read. Never sleeps.
u64 tick_once(int st, const clock_line *l, int *idle)
{
        u64 ns = zel_clock_ns();

        if (st == ZEL_TICK_WAKING) {
                *idle = 0;
                if (tick_move(ZEL_TICK_WAKING, ZEL_TICK_RUNNING) && line_now.load() != l)
                        tick_move(ZEL_TICK_RUNNING, ZEL_TICK_IDLE);
        } else if (__atomic_load_n(&zel_jiffies_line.read, __ATOMIC_RELAXED)) {
                __atomic_store_n(&zel_jiffies_line.read, 0, __ATOMIC_RELAXED);
                *idle = 0;
        } else if (++*idle >= TICK_IDLE_AFTER) {
                tick_move(ZEL_TICK_RUNNING, ZEL_TICK_IDLE);
                *idle = 0;
        }
        return zel_clock_host_deadline((ns / NSEC_PER_MSEC + tick_jiffies) * NSEC_PER_MSEC);
}

// The tick thread: idle until a read wakes it, then a tick every
// tick_jiffies of the clock while jiffies are read at scale 1; ends on
// ZEL_TICK_STOP.
void *tick_main(void *)
{
        int idle = 0;

        for (;;) {
                int st = tick_get();
                const clock_line *l;

                if (st == ZEL_TICK_STOP)
                        return nullptr;
                if (st != ZEL_TICK_WAKING && st != ZEL_TICK_RUNNING) {
                        tick_wait(st, 0);
                        continue;
                }
                l = line_now.load();
                if (l->scale != 1.0) {
                        tick_move(st, ZEL_TICK_IDLE);
                        continue;
                }
                u64 next = tick_once(st, l, &idle);
                st = tick_get();
                if (st == ZEL_TICK_RUNNING)
                        tick_wait(st, next);
        }
}

// Starts the tick thread, idle. Called at boot, with no tick running.
void tick_start(void)
{
        tick_set(ZEL_TICK_IDLE);
        if (pthread_create(&tick_thread, nullptr, tick_main, nullptr) != 0) {
                tick_set(ZEL_TICK_NONE);
                return;
        }
        tick_started = true;
}

// Ends the tick thread of this process, if any; jiffies are computed on
// each read from then on. May sleep.
void tick_end(void)
{
        if (!tick_started) {
                tick_set(ZEL_TICK_NONE);
                return;
        }
        tick_set(ZEL_TICK_STOP);
        tick_wake();
        pthread_join(tick_thread, nullptr);
        tick_started = false;
        tick_set(ZEL_TICK_NONE);
}

// A fork copies only the calling thread: the child has no tick.
void tick_fork_child(void)
{
        tick_started = false;
        tick_set(ZEL_TICK_NONE);
}

} // namespace

unsigned long zel_jiffies_slow(void)
{
        const clock_line *l = clock_get();
        u64 host, ms;

        if (unlikely(l->scale != 1.0)) {
                zel_clock_ns();
                return jiffies_now();
        }
        host = host_coarse_ns();
        ms = (l->layer_ns + (host > l->host_ns ? host - l->host_ns : 0)) / NSEC_PER_MSEC;
        raise_jiffies(INITIAL_JIFFIES + (unsigned long)ms);
        if (__atomic_load_n(tick_state, __ATOMIC_RELAXED) == ZEL_TICK_IDLE &&
            tick_move(ZEL_TICK_IDLE, ZEL_TICK_WAKING))
                tick_wake();
        return jiffies_now();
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
        tick_stop_running();
        tick_wake();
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

// A fresh machine's clock starts at 0 with scale 1 and the host's wall time,
// and its tick idle.
static void time_boot(void)
{
        static pthread_once_t once = PTHREAD_ONCE_INIT;

        pthread_once(&once, [] {
                set_tick_jiffies();
                pthread_atfork(nullptr, nullptr, tick_fork_child);
        });
        tick_end();
        {
                std::lock_guard<std::mutex> g(clock_mu);
                lines.clear();
                lines.push_back(std::make_unique<clock_line>(clock_line{host_now_ns(), 0, 1.0}));
                line_now.store(lines.back().get());
                boot_wall_ns.store(host_wall_ns());
                __atomic_store_n(jiffies_word, INITIAL_JIFFIES, __ATOMIC_RELAXED);
                __atomic_store_n(&zel_jiffies_line.read, 0, __ATOMIC_RELAXED);
        }
        tick_start();
}

// The tick ends with the machine: its next boot starts the clock again.
static void time_shutdown(void)
{
        tick_end();
}

ZEL_SUBSYS(time, SUBSYS_ORDER_TIME, time_boot, time_shutdown);
