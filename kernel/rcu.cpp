// The kernel's RCU names over the grace-period library (kernel/rcu_gp.h).
//
// The race detector does not see the library's grace periods (they rest on
// membarrier and plain loads), so they are told to it: every section's end
// releases one sync word that every grace period's end acquires. Callbacks
// are queued and run by a thread of the layer's own, after a grace period.
#include "kernel/rcu.h"

#include "kernel/debug.h"
#include "kernel/mm.h"
#include "kernel/rcu_gp.h"
#include "kernel/sched.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
static int rcu_gp_sync;
#define rcu_tsan_release(a) __tsan_release(a)
#define rcu_tsan_acquire(a) __tsan_acquire(a)
#else
#define rcu_tsan_release(a) ((void)(a))
#define rcu_tsan_acquire(a) ((void)(a))
#endif

void rcu_read_lock(void)
{
        current->preempt_count++;
        zel_gp::read_lock();
}

void rcu_read_unlock(void)
{
        struct task_struct *t = current;

#if defined(__SANITIZE_THREAD__)
        rcu_tsan_release(&rcu_gp_sync);
#endif
        zel_gp::read_unlock();
#ifdef ZEL_DEBUG_CHECKS
        BUG_ON(t->preempt_count <= 0);
#endif
        t->preempt_count--;
}

void synchronize_rcu(void)
{
        might_sleep();
        zel_gp::synchronize();
#if defined(__SANITIZE_THREAD__)
        rcu_tsan_acquire(&rcu_gp_sync);
#endif
}

// Callbacks queued by call_rcu(), run in batches by one host thread: a batch
// waits one grace period that began after its last callback was queued.
// Batches start at most once per kBatchInterval (unless rcu_barrier waits),
// as the kernel's callbacks wait for grace periods driven by its tick: a
// stream of call_rcu() then costs a few grace periods a second, not one per
// callback, and leaves the grace-period lock free for synchronize_rcu().
namespace
{

constexpr std::chrono::microseconds kBatchInterval{1000};

class callback_runner
{
      public:
        void queue(struct rcu_head *head)
        {
                std::lock_guard<std::mutex> g(mu_);
                if (!thread_.joinable())
                        thread_ = std::thread([this] { run(); });
                pending_.push_back(head);
                queued_++;
                // The runner wakes for the first callback of a batch only.
                if (pending_.size() == 1)
                        cv_.notify_all();
        }

        // Waits until every callback queued before the call has run.
        void barrier()
        {
                std::unique_lock<std::mutex> l(mu_);
                unsigned long want = queued_;
                barriers_++;
                cv_.notify_all();
                done_cv_.wait(l, [&] { return ran_ >= want; });
                barriers_--;
        }

        // Batches run so far.
        unsigned long batches()
        {
                std::lock_guard<std::mutex> g(mu_);
                return batches_;
        }

        ~callback_runner()
        {
                {
                        std::lock_guard<std::mutex> g(mu_);
                        stop_ = true;
                        cv_.notify_all();
                }
                if (thread_.joinable())
                        thread_.join();
        }

      private:
        void run()
        {
                std::unique_lock<std::mutex> l(mu_);
                auto last = std::chrono::steady_clock::now() - kBatchInterval;
                for (;;) {
                        cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
                        if (pending_.empty())
                                return;
                        // More callbacks join the batch until the interval
                        // since the last one's start has passed.
                        cv_.wait_until(l, last + kBatchInterval,
                                       [&] { return stop_ || barriers_ > 0; });
                        last = std::chrono::steady_clock::now();
                        std::vector<struct rcu_head *> batch;
                        batch.swap(pending_);
                        l.unlock();
                        zel_gp::synchronize();
#if defined(__SANITIZE_THREAD__)
                        rcu_tsan_acquire(&rcu_gp_sync);
#endif
                        for (struct rcu_head *head : batch)
                                run_one(head);
                        l.lock();
                        ran_ += batch.size();
                        batches_++;
                        done_cv_.notify_all();
                }
        }

        static void run_one(struct rcu_head *head)
        {
                if (__is_kfree_rcu_offset(head->func))
                        kfree((char *)head - (unsigned long)head->func);
                else
                        head->func(head);
        }

        std::mutex mu_;
        std::condition_variable cv_, done_cv_;
        std::vector<struct rcu_head *> pending_; // guarded by mu_
        unsigned long queued_ = 0, ran_ = 0;     // guarded by mu_
        unsigned long batches_ = 0;              // guarded by mu_
        int barriers_ = 0;                       // rcu_barrier() callers waiting; mu_
        bool stop_ = false;                      // guarded by mu_
        std::thread thread_;
};

callback_runner &runner()
{
        static callback_runner r;
        return r;
}

} // namespace

void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
        head->func = func;
        runner().queue(head);
}

void rcu_barrier(void)
{
        might_sleep();
        runner().barrier();
}

unsigned long zel_rcu_batches(void)
{
        return runner().batches();
}
