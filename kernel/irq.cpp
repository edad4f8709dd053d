// The completion context: a pool of host threads in interrupt context.
//
// Work waits in a FIFO; delayed work waits ordered by its due time on the
// layer's clock and moves to the FIFO when due. The pool's threads are the
// machine's: started at boot, and at shutdown they run everything still
// queued, delayed work included, before they end.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "kernel/debug.h"
#include "kernel/init.h"
#include "kernel/irq.h"
#include "kernel/sched.h"
#include "kernel/time.h"

// Boots after memory (the work may allocate) and shuts down before it, so the
// leak report sees memory freed by the last completions.
#define SUBSYS_ORDER_IRQ 65

namespace
{

struct irq_work {
        void (*fn)(void *);
        void *arg;
};

// The pool's state lives on the heap for the life of the program, so that a
// pool started without a machine never races static destruction.
struct irq_pool {
        std::mutex mu; // guards everything below
        std::condition_variable work_cv;
        std::condition_variable idle_cv;
        std::deque<irq_work> ready;
        std::multimap<std::pair<u64, u64>, irq_work> delayed; // (due ns, order) -> work
        u64 delayed_seq = 0;
        int running = 0; // work items executing now
        bool stopping = false;
        bool started = false;
        pthread_t threads[ZEL_IRQ_THREADS];
};

irq_pool &pool(void)
{
        static irq_pool *p = new irq_pool();
        return *p;
}

// Moves due delayed work to the FIFO. Called with mu held.
void move_due(irq_pool &p)
{
        u64 now = zel_clock_ns();
        while (!p.delayed.empty() && p.delayed.begin()->first.first <= now) {
                p.ready.push_back(p.delayed.begin()->second);
                p.delayed.erase(p.delayed.begin());
        }
}

void *irq_thread(void *arg)
{
        irq_pool &p = pool();
        char name[TASK_COMM_LEN];

        snprintf(name, sizeof(name), "zel-irq/%d", (int)(long)arg);
        zel_task_attach(name, nullptr);
        sched_enter_irq_context();

        std::unique_lock<std::mutex> lk(p.mu);
        for (;;) {
                move_due(p);
                if (!p.ready.empty()) {
                        irq_work w = p.ready.front();
                        p.ready.pop_front();
                        p.running++;
                        lk.unlock();
                        w.fn(w.arg);
                        zel_check_atomic_exit("the end of a completion");
                        lk.lock();
                        p.running--;
                        if (!p.running && p.ready.empty() && p.delayed.empty())
                                p.idle_cv.notify_all();
                        continue;
                }
                if (p.stopping && p.delayed.empty())
                        break;
                if (p.delayed.empty()) {
                        p.work_cv.wait(lk);
                        continue;
                }
                u64 due = zel_clock_host_deadline(p.delayed.begin()->first.first);
                p.work_cv.wait_until(
                    lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
        }
        lk.unlock();
        zel_task_detach();
        return nullptr;
}

// Starts the threads if they are not running. Called with mu held.
void start_locked(irq_pool &p)
{
        if (p.started)
                return;
        p.stopping = false;
        for (long i = 0; i < ZEL_IRQ_THREADS; i++)
                if (pthread_create(&p.threads[i], nullptr, irq_thread, (void *)i) != 0)
                        zel_bug(__FILE__, __LINE__, "cannot start the completion context");
        p.started = true;
}

} // namespace

void irq_queue(void (*fn)(void *), void *arg)
{
        irq_pool &p = pool();
        std::lock_guard<std::mutex> g(p.mu);
        start_locked(p);
        p.ready.push_back(irq_work{fn, arg});
        p.work_cv.notify_one();
}

void irq_queue_delayed(void (*fn)(void *), void *arg, unsigned int msecs)
{
        irq_pool &p = pool();
        u64 due = zel_clock_ns() + (u64)msecs * NSEC_PER_MSEC;
        std::lock_guard<std::mutex> g(p.mu);
        start_locked(p);
        p.delayed.emplace(std::make_pair(due, p.delayed_seq++), irq_work{fn, arg});
        p.work_cv.notify_all();
}

void irq_drain(void)
{
        irq_pool &p = pool();
        might_sleep();
        std::unique_lock<std::mutex> lk(p.mu);
        p.idle_cv.wait(lk, [&] { return !p.running && p.ready.empty() && p.delayed.empty(); });
}

void irq_clock_changed(void)
{
        irq_pool &p = pool();
        std::lock_guard<std::mutex> g(p.mu);
        p.work_cv.notify_all();
}

static void irq_boot(void)
{
        irq_pool &p = pool();
        std::lock_guard<std::mutex> g(p.mu);
        start_locked(p);
}

// Runs what is still queued, then ends the threads.
static void irq_shutdown(void)
{
        irq_pool &p = pool();
        irq_drain();
        {
                std::lock_guard<std::mutex> g(p.mu);
                if (!p.started)
                        return;
                p.stopping = true;
                p.work_cv.notify_all();
        }
        for (int i = 0; i < ZEL_IRQ_THREADS; i++)
                pthread_join(p.threads[i], nullptr);
        std::lock_guard<std::mutex> g(p.mu);
        p.started = false;
}

ZEL_SUBSYS(irq, SUBSYS_ORDER_IRQ, irq_boot, irq_shutdown);
