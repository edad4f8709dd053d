// Everything at once: origin writers, snapshot readers and writers, I/O
// threads, sessions started and stopped up to the limit of 16, query
// commands, change-record collectors and lock listings. The layer's lock-order
// and sleep checks abort on any report; the run must end with the origin
// holding every write, nothing leaked and the module unloadable. A hang
// prints the watchdog's listing and the held locks and fails.
#include "tests/rel_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace
{

using namespace rel;

TEST(Stress, EverythingAtOnce)
{
        hang_guard guard(240, "the stress run");
        rig r;
        ASSERT_EQ(r.up(true), "");
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer makes every start and stop under this load take
        // seconds: churn through 6 live sessions (16 are reached in the other
        // builds), so the run stays within its time on a small machine.
        const size_t max_sessions = 6;
        const int rounds = 12 * scale();
#else
        const size_t max_sessions = 16;
        const int rounds = 30 * scale();
#endif
        std::atomic<long> ops{0};
        std::atomic<bool> churn_done{false};
        std::atomic<int> collectors{2}; // collectors still running
        std::mutex ids_lock;            // guards ids
        std::vector<int> ids;
        std::vector<std::string> errs(4);
        int max_live = 0;

        // A stop is refused while an ordinary reader holds the snapshot device
        // through all its tries, which a loaded machine can make last: the
        // churn tries again, a bounded number of times.
        auto stop = [&](session *s) {
                int ret = r.stop(s);
                for (int i = 0; ret != 0 && i < 50; i++) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        ret = r.stop(s);
                }
                return ret;
        };
        auto pick_id = [&](std::mt19937 &rng) {
                std::lock_guard<std::mutex> g(ids_lock);
                return ids.empty() ? 0 : ids[rng() % ids.size()];
        };
        // Snapshot I/O by id; the device may be going away meanwhile.
        auto snap = [&](const char *comm, int id, bool write, u64 pos) {
                std::vector<u8> buf(8192, 0x3c);
                run_as(comm, [&] {
                        int fd = sys_open(("/dev/zel" + std::to_string(id)).c_str(), O_RDWR);
                        if (fd < 0)
                                return;
                        if (write)
                                sys_pwrite(fd, buf.data(), buf.size(), (off_t)pos);
                        else
                                sys_pread(fd, buf.data(), buf.size(), (off_t)pos);
                        sys_close(fd);
                });
                ops++;
        };

        std::vector<std::unique_ptr<std::thread>> workers;
        // Origin writers, each in a region of its own (two per partition).
        for (int w = 0; w < 4; w++)
                workers.push_back(std::make_unique<std::thread>([&, w] {
                        std::mt19937 rng(w + 1);
                        u64 base =
                            (w < 2 ? kPart1Start : kPart2Start) * 512 + (w % 2) * 16 * kChunk;
                        while (!churn_done) {
                                size_t len = 4096 * (1 + rng() % 16);
                                u64 off = base + 4096 * (rng() % (16 * 16 - len / 4096));
                                errs[w] += r.origin_fill(off, len, (u32)rng());
                                ops++;
                        }
                }));
        // Snapshot readers and writers, agent and ordinary.
        for (int k = 0; k < 3; k++)
                workers.push_back(std::make_unique<std::thread>([&, k] {
                        std::mt19937 rng(100 + k);
                        const char *comm = k == 0 ? "kor-reader" : k == 1 ? "reader" : "kor-writer";
                        while (!churn_done) {
                                int id = pick_id(rng);
                                if (id)
                                        snap(comm, id, k == 2, 4096 * (rng() % 256));
                                else
                                        std::this_thread::yield();
                        }
                }));
        // Queries and lock listings.
        workers.push_back(std::make_unique<std::thread>([&] {
                zel_task_attach("kor-query", NULL);
                while (!churn_done) {
                        r.queries(nullptr);
                        ops++;
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                zel_task_detach();
        }));
        // A collector that waits for records, and one that drains them.
        workers.push_back(std::make_unique<std::thread>([&] {
                zel_task_attach("kor-cr", NULL);
                std::vector<struct change_record_usr_v2> cru(64);
                while (!churn_done) {
                        struct change_recrod_request_v2 crr = {64, 0, 0, cru.data()};
                        r.ctl(IOCTL_GET_CHANGED_RECORDS_V2, &crr);
                        ops++;
                }
                collectors--;
                zel_task_detach();
        }));
        workers.push_back(std::make_unique<std::thread>([&] {
                zel_task_attach("kor-cr", NULL);
                while (!churn_done) {
                        r.collect_records(false);
                        ops++;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                collectors--;
                zel_task_detach();
        }));

        // Session churn, up to 16 at once, some tracking changes.
        {
                zel::task_thread churn("kor-agent", [&] {
                        std::mt19937 rng(7);
                        std::vector<session *> live;
                        for (int i = 0; i < rounds; i++) {
                                // Up to the limit first, then at random.
                                bool grow =
                                    i < (int)max_sessions ||
                                    (live.size() < max_sessions && (live.size() < 4 || rng() % 2));
                                if (grow) {
                                        int mode = USER_SPACE_FILE |
                                                   (rng() % 2 ? ZEL_MODE_CHANGE_TRACKING : 0);
                                        session *s = r.start((int)(rng() % 3), 1, mode);
                                        if (s) {
                                                live.push_back(s);
                                                std::lock_guard<std::mutex> g(ids_lock);
                                                ids.push_back(s->id);
                                        }
                                } else {
                                        size_t j = rng() % live.size();
                                        {
                                                std::lock_guard<std::mutex> g(ids_lock);
                                                ids.erase(
                                                    std::find(ids.begin(), ids.end(), live[j]->id));
                                        }
                                        EXPECT_EQ(stop(live[j]), 0);
                                        live.erase(live.begin() + (long)j);
                                }
                                max_live = std::max(max_live, (int)live.size());
                                ops++;
                        }
                        {
                                std::lock_guard<std::mutex> g(ids_lock);
                                ids.clear();
                        }
                        for (session *s : live)
                                EXPECT_EQ(stop(s), 0);
                        churn_done = true;
                        r.ctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
                });
                churn.join();
        }
        // A collector leaves at the next unblock it sees (one may absorb the
        // other's), so unblock until both have gone.
        while (collectors) {
                r.ctl(IOCTL_UNBLOCK_CHANGE_RECORDS, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto &w : workers)
                w->join();
        for (auto &e : errs)
                EXPECT_EQ(e, "");
        EXPECT_EQ(max_live, (int)max_sessions);
        EXPECT_EQ(r.down(), "");
        printf("stress: %ld operations, up to %d sessions\n", ops.load(), max_live);
        report_figure("stress_ops", (unsigned long)ops.load());
}

} // namespace
