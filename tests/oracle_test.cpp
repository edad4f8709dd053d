// The point-in-time oracle: randomized lives of several sessions on the
// partitions and the whole disk, with origin writes of every size and place,
// snapshot writes, sessions started between writes and I/O threads with
// staging buffers of many sizes. The test knows what each origin held at its
// freeze and what was written to each snapshot since, and at the end checks
// every sector of every snapshot device; with no fault injected each snapshot
// must be exact and its session valid, and the origin must hold every write.
#include "tests/rel_harness.h"

#include <gtest/gtest.h>

#include <random>

namespace
{

using namespace rel;

class Oracle : public ::testing::TestWithParam<int>
{
};

TEST_P(Oracle, EverySnapshotSectorIsTheOriginAtTheFreeze)
{
        hang_guard guard(300, "the oracle");
        unsigned long checked = 0;
        for (int round = 0; round < scale(); round++) {
                unsigned seed = (unsigned)(GetParam() * 1000 + round);
                std::mt19937 rng(seed);
                rig r;
                ASSERT_EQ(r.up(true), "");
                std::vector<session *> live;
                int sessions = 2 + (int)(rng() % 3);
                int ops = 60 + (int)(rng() % 60);
                for (int op = 0; op < ops; op++) {
                        unsigned kind = rng() % 100;
                        if ((int)live.size() < sessions && (live.empty() || kind < 8)) {
                                int part = (int)(rng() % 3);
                                int threads = 1 + (int)(rng() % 3);
                                session *s = r.start(part, 0);
                                ASSERT_NE(s, nullptr) << "seed " << seed;
                                for (int k = 0; k < threads; k++) {
                                        size_t buf = (size_t)4096 << (rng() % 6);
                                        r.add_thread(s, k, -1, buf);
                                }
                                ASSERT_TRUE(r.wait_thread(s));
                                live.push_back(s);
                        } else if (kind < 80) {
                                // Origin write: 512 bytes to 192 KiB anywhere on sda.
                                size_t len = 512 * (1 + rng() % 384);
                                u64 off = 512 * (u64)(rng() % (kDiskSectors - len / 512));
                                ASSERT_EQ(r.origin_fill(off, len, (u32)(op + 2)), "") << seed;
                        } else if (kind < 92) {
                                session *s = live[rng() % live.size()];
                                size_t len = 4096 * (1 + rng() % 8);
                                u64 pos = 4096 * (u64)(rng() % (s->expect.size() / 4096 - 8));
                                std::vector<u8> buf(len);
                                for (size_t i = 0; i < len; i++)
                                        buf[i] = (u8)(rng());
                                const char *comm = kind % 2 ? "kor-writer" : "mounter";
                                ASSERT_EQ(r.snap_io(s, true, pos, buf.data(), len, comm),
                                          (ssize_t)len)
                                    << seed;
                        } else {
                                session *s = live[rng() % live.size()];
                                std::vector<u8> buf(4096 * (1 + rng() % 16));
                                u64 pos = 512 * (u64)(rng() %
                                                      (s->expect.size() / 512 - buf.size() / 512));
                                ASSERT_EQ(r.snap_io(s, false, pos, buf.data(), buf.size()),
                                          (ssize_t)buf.size());
                                EXPECT_TRUE(
                                    memcmp(buf.data(), s->expect.data() + pos, buf.size()) == 0)
                                    << "seed " << seed << " read at " << pos;
                        }
                }
                for (session *s : live) {
                        EXPECT_EQ(r.check_snapshot(s, &checked), "") << "seed " << seed;
                        EXPECT_EQ(r.reason(s->id), "") << "seed " << seed;
                }
                EXPECT_EQ(r.check_origin(), "") << "seed " << seed;
                EXPECT_EQ(r.down(), "") << "seed " << seed;
        }
        printf("oracle: %lu snapshot sectors checked\n", checked);
        report_figure("oracle_sectors", checked);
}

INSTANTIATE_TEST_SUITE_P(Seeds, Oracle, ::testing::Range(1, 4));

} // namespace
