// Faults the reliability runs found, each kept from coming back.
#include "tests/rel_harness.h"

#include <gtest/gtest.h>

namespace
{

using namespace rel;

// A whole-disk write that begins in the gap before sda1 and runs into it
// must copy the partition's first chunk for sda1's snapshot: matching
// sessions by the request's first sector alone let it through uncopied.
TEST(Regression, WholeDiskWriteRunningIntoAPartitionIsCopied)
{
        rig r;
        ASSERT_EQ(r.up(), "");
        session *s = r.start(1, 1);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(r.origin_fill((kPart1Start - 8) * 512, 16 * 512, 2), "");
        // And one that covers the whole partition and more on both sides.
        session *t = r.start(2, 1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(r.origin_fill((kPart2Start - 1) * 512, (kPart2Sectors + 2) * 512, 3), "");
        EXPECT_EQ(r.check_snapshot(s, nullptr, {0, 1}), "");
        EXPECT_EQ(r.check_snapshot(t), "");
        EXPECT_EQ(r.reason(s->id), "");
        EXPECT_EQ(r.reason(t->id), "");
        EXPECT_EQ(r.down(), "");
}

} // namespace
