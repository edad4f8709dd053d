// The layer's clock: host CLOCK_MONOTONIC time run `scale` times faster.
//
// The clock is a line through the point (host, layer) at which the scale last
// changed. Each change publishes a new immutable snapshot of that line, so a
// reader needs one atomic load and never sees half a change. Old snapshots
// stay allocated until boot: readers may still hold them.
//
// jiffies are read on every request, where the kernel reads a variable the
// timer tick keeps. Here too: at scale 1 they are one word, `jiffies_ms`, the
// highest millisecond of layer time any read of the clock returned. A tick
// thread started at boot reads the precise clock every millisecond, and every
// sleep ends with a precise read, so the word never lags a sleep that ended
// before, nor runs back. Without a live tick (before boot, after shutdown, in
// a forked child) and once in a while from each reader, in case the tick
// stalls, jiffies come from the host's coarse clock, which raises the word as
// well. At any other scale a host millisecond is many jiffies, so they come
// from a precise read as before.
#include <time.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
// The highest millisecond of layer time a read returned since boot: jiffies
// at scale 1. Written once per millisecond at most, by the tick or whichever
// reader saw it first; on a line of its own, so that the writes do not take
// the clock's line away from its readers.
alignas(64) std::atomic<u64> jiffies_ms;
// True while a tick thread of this process keeps jiffies_ms; read with it.
std::atomic<bool> tick_live;

// Reads of jiffies a task makes between two checks on the coarse clock, which
// bound how far a stalled tick can hold jiffies back.
constexpr unsigned TICK_CHECK_READS = 256;
thread_local unsigned tick_check_left = TICK_CHECK_READS;

// The tick thread. tick_mu guards the fields below it; the thread waits on
// tick_cv, so that stopping it does not wait for a millisecond to end.
std::mutex tick_mu;
std::condition_variable tick_cv;
pthread_t tick_thread;
bool tick_stop;   // asks the thread to end
bool tick_paused; // the thread reads no clock while set (test switch)
// The process that started the thread, 0 when none; read without tick_mu,
// which a forked child may have inherited held.
std::atomic<pid_t> tick_pid;
std::atomic<bool> tick_alive; // from the thread's start to its end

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

// Raises jiffies_ms to the millisecond of `layer_ns` and returns the word's
// value after. Never sleeps.
u64 note_read(u64 layer_ns)
{
        u64 ms = layer_ns / NSEC_PER_MSEC;
        u64 seen = jiffies_ms.load(std::memory_order_relaxed);

        while (ms > seen && !jiffies_ms.compare_exchange_weak(seen, ms, std::memory_order_relaxed))
                ;
        return ms > seen ? ms : seen;
}

// jiffies (ms) from the host's coarse clock on line `l`, at least jiffies_ms.
// Never sleeps.
u64 coarse_ms(const clock_line *l)
{
        return note_read(layer_at(l, host_coarse_ns()));
}

// The tick: reads the precise clock every host millisecond until asked to
// stop. Runs on a host thread of its own; takes tick_mu.
void *tick_main(void *)
{
        std::unique_lock<std::mutex> lk(tick_mu);

        tick_alive.store(true);
        while (!tick_stop) {
                if (!tick_paused)
                        zel_clock_ns();
                tick_cv.wait_for(lk, std::chrono::milliseconds(1));
        }
        tick_alive.store(false);
        return nullptr;
}

// A forked child has no tick thread: its jiffies come from the coarse clock.
void tick_forked_child(void)
{
        tick_live.store(false);
}

// Starts the tick thread. Called at boot with no tick running; may sleep.
void tick_start(void)
{
        static std::once_flag atfork_once;
        std::call_once(atfork_once, [] { pthread_atfork(nullptr, nullptr, tick_forked_child); });

        // The thread takes no signal: the process's go to its other threads.
        sigset_t all, old;
        int ret;

        sigfillset(&all);
        std::lock_guard<std::mutex> g(tick_mu);
        tick_stop = false;
        tick_paused = false;
        pthread_sigmask(SIG_SETMASK, &all, &old);
        ret = pthread_create(&tick_thread, nullptr, tick_main, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (ret != 0)
                return; // jiffies stay on the coarse clock
        tick_pid.store(getpid());
        tick_live.store(true);
}

// Stops the tick thread and waits for its end. Called at shutdown; may sleep.
// A forked child does not own its parent's thread and leaves it alone.
void tick_stop_wait(void)
{
        tick_live.store(false);
        if (tick_pid.exchange(0) != getpid())
                return;
        {
                std::lock_guard<std::mutex> g(tick_mu);
                tick_stop = true;
                tick_cv.notify_all();
        }
        pthread_join(tick_thread, nullptr);
}

} // namespace

u64 zel_clock_ns(void)
{
        u64 ns = layer_at(clock_get(), host_now_ns());

        note_read(ns);
        return ns;
}

u64 zel_clock_host_deadline(u64 layer_ns)
{
        const clock_line *l = clock_get();
        if (layer_ns <= l->layer_ns)
                return l->host_ns;
        return l->host_ns + (u64)((double)(layer_ns - l->layer_ns) / l->scale) + 1;
}

unsigned long zel_jiffies(void)
{
        const clock_line *l = clock_get();

        if (l->scale != 1.0)
                return INITIAL_JIFFIES + (unsigned long)(zel_clock_ns() / NSEC_PER_MSEC);
        if (unlikely(!tick_live.load(std::memory_order_relaxed) || !--tick_check_left)) {
                tick_check_left = TICK_CHECK_READS;
                return INITIAL_JIFFIES + (unsigned long)coarse_ms(l);
        }
        return INITIAL_JIFFIES + (unsigned long)jiffies_ms.load(std::memory_order_relaxed);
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
        jiffies_ms.store(0, std::memory_order_relaxed);
}

// The tick starts with the clock and ends before it goes down, so no thread
// of the layer outlives its machine.
static void time_boot_tick(void)
{
        time_boot();
        tick_start();
}

void zel_time_tick_pause(bool paused)
{
        std::lock_guard<std::mutex> g(tick_mu);
        tick_paused = paused;
}

bool zel_time_tick_alive(void)
{
        return tick_alive.load();
}

ZEL_SUBSYS(time, SUBSYS_ORDER_TIME, time_boot_tick, tick_stop_wait);
