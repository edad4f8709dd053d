// Small helpers shared by the driver's tests: the kernel log as a test reads
// it, a one-page bio whose completion the test waits for, a disk known only
// by its numbers, and points at which a task is held as it takes a lock.
#pragma once

#include "driver/drain_count.h"
#include "kernel/block.h"
#include "kernel/debug.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/time.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zel_test
{

// While it lives, the layer's clock runs at the host's pace (or stays as slow
// as it was): a timed wait in the layer that must succeed, such as the wait
// for a thread a loaded machine starts late, then lasts its real length. The
// old pace returns at its end.
class host_pace
{
      public:
        host_pace() : scale_(time_get_scale())
        {
                if (scale_ > 1)
                        time_set_scale(1);
        }
        ~host_pace()
        {
                if (scale_ > 1)
                        time_set_scale(scale_);
        }
        host_pace(const host_pace &) = delete;
        host_pace &operator=(const host_pace &) = delete;

      private:
        double scale_;
};

// The log lines kept since boot (or the last log_clear), oldest first.
inline std::vector<struct log_line> log_lines()
{
        std::vector<struct log_line> lines;
        struct log_line line;

        for (u64 seq = 0; seq < log_next_seq(); seq++)
                if (log_read_line(seq, &line) == 0)
                        lines.push_back(line);
        return lines;
}

// Number of log lines since boot (or log_clear) that read exactly `text` at
// `level` (any level when negative).
inline int log_count(const char *text, int level = -1)
{
        int n = 0;

        for (const struct log_line &line : log_lines())
                if ((level < 0 || line.level == level) && strcmp(line.text, text) == 0)
                        n++;
        return n;
}

// Number of lines in the log buffer now.
inline int log_size()
{
        return (int)log_lines().size();
}

// Completion of a test bio: its status (1 until it ends) and a wake-up for
// the submitter.
struct bio_result {
        struct completion done;
        int error;
};

// bi_end_io of a result_bio: records the status and wakes the submitter.
inline void bio_result_end_io(struct bio *bio, int error)
{
        struct bio_result *r = (struct bio_result *)bio->bi_private;

        r->error = error;
        complete(&r->done);
}

// A one-page bio for `sector` of `bd` carrying `page`, that ends into `r`
// (reset to pending here). The caller owns the bio; NULL (and a failed
// check) when it cannot be built. May sleep.
inline struct bio *result_bio(struct block_device *bd, sector_t sector, struct page *page,
                              struct bio_result *r)
{
        struct bio *bio;
        int added;

        init_completion(&r->done);
        r->error = 1;
        bio = bio_alloc(GFP_KERNEL, 1);
        EXPECT_NE(bio, nullptr);
        if (!bio)
                return NULL;
        bio->bi_bdev = bd;
        bio->bi_sector = sector;
        bio->bi_end_io = bio_result_end_io;
        bio->bi_private = r;
        added = bio_add_page(bio, page, 4096, 0);
        EXPECT_EQ(added, 4096);
        if (added != 4096) {
                bio_put(bio);
                return NULL;
        }
        return bio;
}

// A disk as the request paths see it through bio->bi_bdev: only its numbers
// matter for matching.
struct fake_disk {
        struct gendisk disk = {};
        struct block_device bdev = {};

        fake_disk(int major, int first_minor)
        {
                disk.major = major;
                disk.first_minor = first_minor;
                bdev.bd_dev = MKDEV(major, first_minor);
                bdev.bd_disk = &disk;
                bdev.bd_contains = &bdev;
        }
};

// True when the calling task is named `comm`.
inline bool in_task(const char *comm)
{
        return strcmp(current->comm, comm) == 0;
}

#ifdef CONFIG_ZELDRIVER_TEST_HOOKS
// Holds the first drain_count_put() that finds its count live between its
// read of the state and its per-CPU decrement, until release() (or the
// holder's end). The put is inside its read-side section there, so it spins.
// One holder at a time.
class held_put
{
      public:
        held_put()
        {
                held_ = release_ = false;
                ACCESS_ONCE(drain_count_put_hold) = hold;
        }
        ~held_put()
        {
                ACCESS_ONCE(drain_count_put_hold) = nullptr;
                release_ = true;
        }
        // Waits (bounded) until a put is held, then takes the hook off so that
        // no other put is held; true if one was.
        bool wait_held()
        {
                for (int i = 0; i < 10000000 && !held_; i++)
                        std::this_thread::yield();
                ACCESS_ONCE(drain_count_put_hold) = nullptr;
                return held_;
        }
        // Lets the held put go on to its decrement.
        void release()
        {
                release_ = true;
        }

      private:
        static void hold(struct drain_count *)
        {
                held_ = true;
                while (!release_)
                        std::this_thread::yield();
        }
        static inline std::atomic<bool> held_{false}, release_{false};
};
#endif

// Skips the calling test in a build without the layer's lock hook (the
// release build: the hook exists only with the debug checks on), where its
// lock points would never be hit. Use at the top of the test body.
#ifdef ZEL_DEBUG_CHECKS
#define ZEL_SKIP_WITHOUT_LOCK_POINTS()                                                             \
        do {                                                                                       \
        } while (0)
#else
#define ZEL_SKIP_WITHOUT_LOCK_POINTS() GTEST_SKIP() << "built without the layer's lock hook"
#endif

// Points at which tasks are held as they take a lock, through the layer's
// acquire hook, to make a race window deterministic. A point names a lock
// class and a test run in the acquiring task; the first acquisition that
// passes it hits the point, once: the task runs the point's action there if
// it has one, and otherwise waits until the test releases the point. One
// lock_points object at a time; the points are added before the tasks run.
//
//     zel_test::lock_points points;
//     auto &p = points.add("&cs->if_lock", [] { return zel_test::in_task("reader"); });
//     ... start the reader ...
//     ASSERT_TRUE(p.wait_hit());
//     ... change the world under the held reader ...
//     p.release();
class lock_points
{
      public:
        class point
        {
                friend class lock_points;

              public:
                // Waits (bounded) until a task has hit the point; true if one did.
                bool wait_hit()
                {
                        std::unique_lock<std::mutex> l(m_);
                        return cv_.wait_for(l, std::chrono::seconds(60), [this] { return hit_; });
                }
                bool hit()
                {
                        std::lock_guard<std::mutex> g(m_);
                        return hit_;
                }
                // Lets the held task go on.
                void release()
                {
                        std::lock_guard<std::mutex> g(m_);
                        released_ = true;
                        cv_.notify_all();
                }

              private:
                void on_hit()
                {
                        {
                                std::lock_guard<std::mutex> g(m_);
                                hit_ = true;
                                cv_.notify_all();
                        }
                        if (action_) {
                                action_();
                                return;
                        }
                        std::unique_lock<std::mutex> l(m_);
                        cv_.wait(l, [this] { return released_; });
                }

                const char *name_ = nullptr;
                std::function<bool()> when_;
                std::function<void()> action_;
                std::atomic<bool> armed_{false};
                std::mutex m_;
                std::condition_variable cv_;
                bool hit_ = false, released_ = false;
        };

        ~lock_points()
        {
                for (int i = 0; i < count_.load(); i++)
                        points_[i].release();
                zel_lock_set_acquire_hook(nullptr, nullptr);
        }

        // A point at lock class `name` (the init expression, e.g.
        // "&cs->chunk_lock") for acquisitions for which `when()` holds.
        point &add(const char *name, std::function<bool()> when,
                   std::function<void()> action = nullptr)
        {
                int n = count_.load();
                point &p = points_.at((size_t)n);

                p.name_ = name;
                p.when_ = std::move(when);
                p.action_ = std::move(action);
                p.armed_.store(true);
                count_.store(n + 1);
                zel_lock_set_acquire_hook(on_acquire, this);
                return p;
        }

      private:
        static void on_acquire(const struct lockdep_map *map, void *data)
        {
                lock_points *self = static_cast<lock_points *>(data);

                for (int i = 0; i < self->count_.load(); i++) {
                        point &p = self->points_[(size_t)i];

                        if (strcmp(map->name, p.name_) != 0 || !p.armed_.load() || !p.when_())
                                continue;
                        if (p.armed_.exchange(false))
                                p.on_hit();
                        return;
                }
        }

        std::array<point, 4> points_;
        std::atomic<int> count_{0};
};

} // namespace zel_test
