// The kernel's RCU calls over the layer's grace-period engine
// (kernel/rcu_gp.h): synchronize_rcu(), and callbacks queued and run by a
// thread of the layer's own after a grace period. The race detector is told
// of each grace period's end (see zel_rcu_tsan_acquire).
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

void synchronize_rcu(void)
{
        might_sleep();
        zel_gp::synchronize();
        zel_rcu_tsan_acquire();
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
                        zel_rcu_tsan_acquire();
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
