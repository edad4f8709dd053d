// Chunk geometry and the chunk tables: numbers and buckets, collisions, the
// in-flight record's semaphores, and that releasing a table frees every record.
#include "driver/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "driver/session.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/rcu.h"

namespace
{

// One row for down_to_power_of_2, which clears the lowest set bit until nothing is left and
// returns the last nonzero value it held.
struct DownToPowerCase {
        u32 in, out;
};

TEST(ChunkGeometry, DownToPowerOf2)
{
        // 3 (binary 11) loses bit 0 to become 2, then 0, so 2 is returned; 0 never enters the loop
        // and comes back unchanged. The bucket count is 0x20000, so adding 65536 gives 0x30000,
        // which drops to 0x20000, and one less gives 0x1ffff, which drops to 0x10000.
        const DownToPowerCase cases[] = {
            {0, 0},
            {1, 1},
            {2, 2},
            {3, 2},
            {COW_TABLE_BUCKETS, COW_TABLE_BUCKETS},
            {COW_TABLE_BUCKETS + 65536, COW_TABLE_BUCKETS},
            {COW_TABLE_BUCKETS - 1, COW_TABLE_BUCKETS / 2},
            {0xffffffffU, 0x80000000U},
        };
        for (const auto &c : cases)
                EXPECT_EQ(down_to_power_of_2(c.in), c.out) << "n = " << c.in;
}

struct ChunkCase {
        sector_t sector, chunk;
};

TEST(ChunkGeometry, SectorToChunk)
{
        // Rounding is down to the chunk start: sector 1000 is byte 512000, which lies between 7 *
        // 65536 = 458752 and 8 * 65536 = 524288, hence chunk 7. Sectors 127 and 128 sit on either
        // side of the first boundary.
        const ChunkCase cases[] = {
            {0, 0},
            {127, 0},
            {128, 1},
            {1000, 7},
            {255, 1},
            {256, 2},
            // Far beyond 32 bits of chunk number: the arithmetic is 64-bit.
            {(1ULL << 45) + 127, 1ULL << 38},
        };
        for (const auto &c : cases)
                EXPECT_EQ(get_chunk(COW_SECTOR_SHIFT, COW_CHUNK_MASK, COW_CHUNK_SHIFT, c.sector),
                          c.chunk)
                    << "sector " << c.sector;
        EXPECT_EQ(COW_CHUNK_SECTORS, 128u);
        EXPECT_EQ(COW_CHUNK_PAGES, 16u);
}

TEST(ChunkGeometry, BucketIsLowBitsOfChunk)
{
        struct chunk_table ct = {};

        // No buckets are allocated here, because chunk_hash reads only the mask and never follows
        // `table`.
        ct.hash_mask = COW_TABLE_BUCKETS - 1;
        EXPECT_EQ(chunk_hash(&ct, 5), 5u);
        // The two keys differ only in bit 17, which the mask 0x1ffff clears, so they share bucket
        // 5.
        EXPECT_EQ(chunk_hash(&ct, 5 + COW_TABLE_BUCKETS), 5u);
        EXPECT_EQ(chunk_hash(&ct, COW_TABLE_BUCKETS - 1), COW_TABLE_BUCKETS - 1);
        // Only the low 32 bits of the chunk number take part.
        EXPECT_EQ(chunk_hash(&ct, (1ULL << 32) + 3), 3u);
}

// A booted machine and one session-sized pair of tables.
class ChunkTable : public ::testing::Test
{
      protected:
        // The machine has to be up before the tables are made, as their buckets come from its
        // vmalloc. When an assertion here fails, the test body is skipped but TearDown still runs.
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                ASSERT_EQ(init_chunk_table(&chunks_, COW_TABLE_BUCKETS), 0);
                ASSERT_EQ(init_chunk_table(&inflight_, COW_TABLE_BUCKETS), 0);
        }

        // The tables go before the shutdown, so that its leak check sees only what the test itself
        // failed to free. A test may already have released them: a NULL `table` makes these calls
        // return at once.
        void TearDown() override
        {
                put_cow_chunk_table(&chunks_);
                put_cow_if_table(&inflight_);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // Links a new copy record for `chunk` into chunks_, which owns it from then on, so a test
        // must not free the result. The key is set before the insert because the insert hashes it;
        // `new_chunk` stays 0, as no slot is taken.
        struct cow_chunk *add_copy(sector_t chunk)
        {
                struct cow_chunk *cc = alloc_cow_chunk();

                EXPECT_NE(cc, nullptr);
                cc->old_chunk = chunk;
                add_cow_chunk(&chunks_, cc);
                return cc;
        }

        // Zeroed so that `table` is NULL until init_chunk_table succeeds, which keeps TearDown
        // harmless after a failed SetUp.
        struct chunk_table chunks_ = {};
        struct chunk_table inflight_ = {};
};

TEST_F(ChunkTable, InitMakesEmptyBuckets)
{
        EXPECT_EQ(chunks_.hash_mask, COW_TABLE_BUCKETS - 1);
        ASSERT_NE(chunks_.table, nullptr);
        // An empty list head points to itself, so the zero-filled memory from alloc_table would
        // not pass; every head must have gone through INIT_LIST_HEAD.
        for (u32 i = 0; i < COW_TABLE_BUCKETS; i++)
                ASSERT_TRUE(list_empty(&chunks_.table[i])) << "bucket " << i;
        EXPECT_EQ(get_cow_chunk(&chunks_, 0), nullptr);
        EXPECT_EQ(get_if_chunk(&inflight_, 0), nullptr);
}

TEST_F(ChunkTable, CollidingChunksAreToldApart)
{
        // Every key used here except 6 falls in bucket 5: 5, 0x20005 and 0x40005 all give 5 under
        // the mask 0x1ffff. Only the comparison of the full chunk number tells the records apart.
        struct cow_chunk *low = add_copy(5);
        struct cow_chunk *high = add_copy(5 + COW_TABLE_BUCKETS);
        struct if_chunk *ilow = alloc_if_chunk(5);
        struct if_chunk *ihigh = alloc_if_chunk(5 + 2 * COW_TABLE_BUCKETS);

        ASSERT_NE(ilow, nullptr);
        ASSERT_NE(ihigh, nullptr);
        add_if_chunk(&inflight_, ilow);
        add_if_chunk(&inflight_, ihigh);

        EXPECT_EQ(get_cow_chunk(&chunks_, 5), low);
        EXPECT_EQ(get_cow_chunk(&chunks_, 5 + COW_TABLE_BUCKETS), high);
        // A miss in an occupied bucket: the walk passes both records and ends at the head. The
        // next lookup misses in an empty bucket instead.
        EXPECT_EQ(get_cow_chunk(&chunks_, 5 + 2 * COW_TABLE_BUCKETS), nullptr);
        EXPECT_EQ(get_cow_chunk(&chunks_, 6), nullptr);
        EXPECT_EQ(get_if_chunk(&inflight_, 5), ilow);
        EXPECT_EQ(get_if_chunk(&inflight_, 5 + 2 * COW_TABLE_BUCKETS), ihigh);
        EXPECT_EQ(get_if_chunk(&inflight_, 5 + COW_TABLE_BUCKETS), nullptr);
}

TEST_F(ChunkTable, NewestRecordOfAKeyIsFound)
{
        // Adding a key twice neither fails nor replaces the first record. Both stay linked, and
        // the lookup stops at the newer one because inserts go to the front of the chain.
        add_copy(42);
        struct cow_chunk *newer = add_copy(42);

        EXPECT_EQ(get_cow_chunk(&chunks_, 42), newer);

        struct if_chunk *first = alloc_if_chunk(42);
        struct if_chunk *second = alloc_if_chunk(42);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        add_if_chunk(&inflight_, first);
        add_if_chunk(&inflight_, second);
        EXPECT_EQ(get_if_chunk(&inflight_, 42), second);
}

TEST_F(ChunkTable, ReleaseFreesRecordsWhateverTheirCounts)
{
        // Several chains, some long, and in-flight records still referenced:
        // the shutdown's leak report must come out empty.
        for (sector_t c = 0; c < 64; c++)
                add_copy(c * (COW_TABLE_BUCKETS / 4));
        // The multiples of 0x20000 all hash to bucket 0, giving one chain of 32. The copy records
        // above are 0x8000 apart and spread over four buckets, 16 in each.
        for (sector_t c = 0; c < 32; c++) {
                struct if_chunk *ic = alloc_if_chunk(c * COW_TABLE_BUCKETS);
                ASSERT_NE(ic, nullptr);
                // Counts run from 0 to 31, as the release must not look at them.
                atomic_set(&ic->count, (int)c);
                add_if_chunk(&inflight_, ic);
        }
        put_cow_chunk_table(&chunks_);
        put_cow_if_table(&inflight_);
        EXPECT_EQ(chunks_.table, nullptr);
        EXPECT_EQ(inflight_.table, nullptr);
        // Lookups and a second release of a released table do nothing.
        EXPECT_EQ(get_cow_chunk(&chunks_, 0), nullptr);
        EXPECT_EQ(get_if_chunk(&inflight_, 0), nullptr);
        put_cow_chunk_table(&chunks_);
        put_cow_if_table(&inflight_);
}

TEST_F(ChunkTable, NullTablesAreIgnored)
{
        // A zeroed table has hash_mask 0, so every chunk would index bucket 0 of a NULL array; the
        // functions have to test `table` before they use the mask.
        struct chunk_table empty = {};

        EXPECT_EQ(get_cow_chunk(nullptr, 1), nullptr);
        EXPECT_EQ(get_if_chunk(nullptr, 1), nullptr);
        EXPECT_EQ(get_cow_chunk(&empty, 1), nullptr);
        EXPECT_EQ(get_if_chunk(&empty, 1), nullptr);
        put_cow_chunk_table(nullptr);
        put_cow_if_table(nullptr);
        put_cow_chunk_table(&empty);
        put_cow_if_table(&empty);
}

TEST_F(ChunkTable, InitFailsCleanlyWithoutMemory)
{
        struct chunk_table ct = {};

        // The failure strikes inside alloc_table, after init_chunk_table has already stored
        // hash_mask. A NULL `table` is therefore the only sign of an unusable table, and the
        // release below must go by it.
        ASSERT_EQ(fault_arm("vmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(init_chunk_table(&ct, COW_TABLE_BUCKETS), -ENOMEM);
        EXPECT_EQ(ct.table, nullptr);
        put_cow_chunk_table(&ct);

        // Both record constructors must return before writing any field when the allocation fails.
        // The fault is armed anew for the second one.
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(alloc_cow_chunk(), nullptr);
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        EXPECT_EQ(alloc_if_chunk(3), nullptr);
}

TEST_F(ChunkTable, NewRecordsStartAsDocumented)
{
        struct cow_chunk *cc = alloc_cow_chunk();
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->thread, -1);
        EXPECT_EQ(cc->old_chunk, 0u);
        EXPECT_EQ(cc->new_chunk, 0u);

        struct if_chunk *ic = alloc_if_chunk(9);
        ASSERT_NE(ic, nullptr);
        EXPECT_EQ(ic->chunk, 9u);
        EXPECT_EQ(atomic_read(&ic->count), 0);
        EXPECT_EQ(atomic_read(&ic->processed), 0);
        EXPECT_EQ(ic->cc, nullptr);
        EXPECT_EQ(ic->anon, 0);
        EXPECT_EQ(ic->created, -1);
        EXPECT_EQ(ic->real_free, 0);
        EXPECT_EQ(ic->real_thread_free, 0);
        EXPECT_TRUE(list_empty(&ic->fc_list_head));
        // Created held: nobody gets either semaphore until the copier lets go.
        EXPECT_NE(down_trylock(&ic->real_lock), 0);
        EXPECT_NE(down_trylock(&ic->virt_lock), 0);
        up(&ic->real_lock);
        up(&ic->virt_lock);
        // down_trylock returns 0 when it takes the semaphore and nonzero when it cannot, the
        // reverse of mutex_trylock.
        EXPECT_EQ(down_trylock(&ic->real_lock), 0);
        EXPECT_EQ(down_trylock(&ic->virt_lock), 0);
        // Taken once each again: the release left exactly one unit.
        EXPECT_NE(down_trylock(&ic->real_lock), 0);
        EXPECT_NE(down_trylock(&ic->virt_lock), 0);

        // Neither record was put in a table, so the test still owns them and must free them
        // itself.
        free_if_chunk(ic);
        free_cow_chunk(cc);
        free_if_chunk(nullptr);
        free_cow_chunk(nullptr);
}

// A session record with just what the chunk code touches set up.
static struct cow_session *new_session(void)
{
        struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(*cs), GFP_KERNEL);

        if (!cs)
                return NULL;
        // set_chunk_pos takes pos_lock, and the in-flight locks are needed for dropping a record's
        // reference. The zero fill leaves `pos` at 0, so slots are handed out from 0.
        spin_lock_init(&cs->pos_lock);
        init_if_locks(cs);
        return cs;
}

TEST_F(ChunkTable, AnonymousRecordIsFreeAndNeverInTheTable)
{
        struct cow_session *cs = new_session();
        ASSERT_NE(cs, nullptr);
        // This copies the table structure but not the buckets: both copies point to the same
        // array, so a record linked through the session would show in inflight_. The array is
        // released once, through inflight_ in TearDown; freeing the session leaves it alone.
        cs->if_table = inflight_;
        struct cow_chunk *cc = add_copy(77);

        struct if_chunk *ic = alloc_anon_if_chunk(cc);
        ASSERT_NE(ic, nullptr);
        EXPECT_EQ(ic->chunk, 77u);
        EXPECT_EQ(ic->cc, cc);
        EXPECT_EQ(ic->anon, 1);
        EXPECT_EQ(atomic_read(&ic->count), 1);
        // alloc_anon_if_chunk raises both semaphores from 0 to 1, so each can be taken here. They
        // are given back before the reference is dropped.
        EXPECT_EQ(down_trylock(&ic->real_lock), 0);
        EXPECT_EQ(down_trylock(&ic->virt_lock), 0);
        up(&ic->real_lock);
        up(&ic->virt_lock);
        EXPECT_EQ(get_if_chunk(&inflight_, 77), nullptr);

        // Its single reference frees it without touching the in-flight table.
        put_and_dec_if(cs, ic);
        EXPECT_EQ(get_if_chunk(&inflight_, 77), nullptr);
        // Stronger than the lookup before it: the bucket holds no record under any key.
        EXPECT_TRUE(list_empty(&inflight_.table[chunk_hash(&inflight_, 77)]));
        kfree(cs);
}

// The lockless test of a copy over a map of 130 chunks (two full words and
// one of two bits) and the chains past it: after every copy, in a shuffled
// order, each chunk is copied exactly when it has a record, whether the
// answer comes from a full word's summary bit, the chunk's own bit or the
// chains; a word is marked full once its last chunk is copied, and only then.
TEST_F(ChunkTable, CopiedTestAgreesWithTheRecordsAsWordsFill)
{
        const sector_t kMapChunks = 130, kChunksPast = 4;
        // The map must exist before the first copy is added, since add_cow_chunk sets bits only
        // for records inserted while `map` is there. Nothing fills in bits for older records.
        ASSERT_EQ(init_chunk_map(&chunks_, kMapChunks), 0);
        std::vector<sector_t> order;
        for (sector_t c = 0; c < kMapChunks + kChunksPast; c++)
                order.push_back(c);
        // A fixed seed repeats the same order on each run with a given standard library, so a
        // failure can be reproduced.
        std::mt19937 rng(7);
        std::shuffle(order.begin(), order.end(), rng);

        std::vector<bool> copied(order.size(), false);
        for (sector_t added : order) {
                add_copy(added);
                copied[added] = true;
                // chunk_copied_rcu requires a read-side section, because chunks 130 to 133 lie
                // past the map and are answered by walking their buckets.
                rcu_read_lock();
                for (sector_t c = 0; c < order.size(); c++)
                        ASSERT_EQ(chunk_copied_rcu(&chunks_, c), copied[c])
                            << "chunk " << c << " after copying " << added;
                rcu_read_unlock();
                // With 64-bit words, 130 chunks need three words. The last covers only chunks 128
                // and 129, so note_full_word compares it with the mask (1 << 2) - 1 = 3, and the
                // bound below stops at 130 rather than 192.
                for (sector_t w = 0; w < BITS_TO_LONGS(kMapChunks); w++) {
                        bool all = true;
                        for (sector_t c = w * BITS_PER_LONG;
                             c < std::min((w + 1) * BITS_PER_LONG, kMapChunks); c++)
                                all = all && copied[c];
                        ASSERT_EQ(test_bit((long)w, chunks_.full), all)
                            << "word " << w << " after copying " << added;
                }
        }
}

TEST_F(ChunkTable, ChunkPositionsCountUp)
{
        struct cow_session *cs = new_session();
        ASSERT_NE(cs, nullptr);
        // The keys are out of order and the first and last share bucket 700, to show that slots
        // follow the order of the calls and not the chunk number.
        const sector_t keys[] = {700, 3, 700 + COW_TABLE_BUCKETS};

        for (unsigned i = 0; i < 3; i++) {
                struct cow_chunk *cc = alloc_cow_chunk();
                ASSERT_NE(cc, nullptr);
                // This has to come before add_cow_chunk, which picks the bucket from `old_chunk`;
                // a record inserted first would land in bucket 0 and not be found under its key.
                set_chunk_pos(cs, cc, keys[i]);
                EXPECT_EQ(cc->old_chunk, keys[i]);
                EXPECT_EQ(cc->new_chunk, i);
                add_cow_chunk(&chunks_, cc);
        }
        // `pos` is the next slot to hand out, one past the last one given.
        EXPECT_EQ(cs->pos, 3u);
        EXPECT_EQ(get_cow_chunk(&chunks_, 3)->new_chunk, 1u);
        kfree(cs);
}

} // namespace
