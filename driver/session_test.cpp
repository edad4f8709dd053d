// Session registry: request matching, node and user references, invalidation,
// agent task recognition and in-flight chunk references.
#include "driver/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/test_util.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/sched.h"

namespace
{

using zel_test::fake_disk;

// A request to `d` starting at `sector`.
struct bio make_bio(fake_disk &d, sector_t sector)
{
        struct bio bio = {};

        bio.bi_bdev = &d.bdev;
        bio.bi_sector = sector;
        // 4096 bytes are 8 sectors, so a request at sector 55 covers 55 to 62 and one at 62 covers
        // 62 to 69. The range cases below depend on this length.
        bio.bi_size = 4096;
        return bio;
}

// Boots a fresh machine for each test and builds the registry by hand. The sessions are bare
// records with only the fields that add_session() sets; no start or stop runs on them, so tests
// change `sd`, the user counts and the error state directly.
class SessionTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
                // The registry and its locks are globals that outlive a test, so each test resets
                // them to an empty list and free semaphores (count 1, so the first down() gets
                // through).
                INIT_LIST_HEAD(&session_list_head);
                sema_init(&session_list_lock, 1);
                sema_init(&workLock, 1);
        }

        void TearDown() override
        {
                // Walks the vector and not the registry, because free_session() does not unlink
                // the record it frees. This must come before machine_shutdown(), whose leak check
                // would count the sessions.
                for (struct cow_session *cs : sessions_)
                        free_session(cs);
                sessions_.clear();
                // The list links lived inside the records just freed, so the head still points at
                // them until it is emptied here.
                INIT_LIST_HEAD(&session_list_head);
                EXPECT_EQ(machine_shutdown(), 0) << machine_leak_report();
        }

        // A registered session on disk (major, first_minor) covering
        // [start, start + nr) with snapshot id `id`.
        struct cow_session *add_session(int id, int major, int first_minor, sector_t start,
                                        sector_t nr)
        {
                // Zeroed memory is part of the setup: `sd`, `error` and the user counts start at
                // 0, which makes the session valid and unused.
                auto *cs = (struct cow_session *)kzalloc(sizeof(struct cow_session), GFP_KERNEL);

                cs->clone_id = id;
                cs->major = major;
                cs->first_minor = first_minor;
                // The number of the whole disk, even when the session covers just a partition;
                // such sessions differ only in their sector range.
                cs->dev = MKDEV(major, first_minor);
                cs->part.start_sect = start;
                cs->part.nr_sects = nr;
                spin_lock_init(&cs->chunk_lock);
                init_if_locks(cs);
                spin_lock_init(&cs->pos_lock);
                init_wl_stripes(cs);
                cs->errorMsg = (char *)kzalloc(ZEL_ERROR_MSG_LEN, GFP_KERNEL);
                EXPECT_EQ(init_chunk_table(&cs->if_table, 1024), 0);
                // Adding at the tail keeps registration order, which the expected id lists and the
                // lookup by id rely on. No lock is taken, so add sessions only while no other
                // thread walks the list.
                list_add_tail(&cs->list, &session_list_head);
                sessions_.push_back(cs);
                return cs;
        }

        static void free_session(struct cow_session *cs)
        {
                // The table is embedded in the record, so its contents have to go before the
                // record does.
                put_cow_if_table(&cs->if_table);
                kfree(cs->errorMsg);
                kfree(cs);
        }

        // Ids of the sessions `list` holds nodes for, in list order.
        static std::vector<int> ids_of(struct list_head *list)
        {
                std::vector<int> ids;
                struct session_node *node;

                // The second argument is the list head passed in; the third is the name of the
                // link member in session_node, which happens to be spelled the same.
                list_for_each_entry(node, list, list)
                {
                        ids.push_back(node->cs->clone_id);
                }
                return ids;
        }

        // One full round trip as a request makes it: collect the nodes under session_list_lock,
        // read them, release them. Since the references are dropped before returning, a caller can
        // expect the user counts to be back where they were.
        std::vector<int> lookup(fake_disk &d, sector_t sector)
        {
                LIST_HEAD(nodes);
                struct bio bio = make_bio(d, sector);

                down(&session_list_lock);
                u64 n = get_cow_sessions(&bio, &nodes);
                // The lock can go before the nodes are read, because each node holds a user
                // reference on its session.
                up(&session_list_lock);
                std::vector<int> ids = ids_of(&nodes);
                EXPECT_EQ(n, ids.size());
                put_cow_sessions(&nodes);
                EXPECT_TRUE(list_empty(&nodes));
                return ids;
        }

        // The sessions to free at TearDown, in the order they were added, so sessions_[0] is the
        // first one registered.
        std::vector<struct cow_session *> sessions_;
};

// ---- Matching ------------------------------------------------------------

TEST_F(SessionTest, RequestsMatchByWholeDiskAndHalfOpenRange)
{
        // Whole disk (8,0) of 1000 sectors started first, then its partition at
        // 63 for 100 sectors, and a session on another disk.
        add_session(1, 8, 0, 0, 1000);
        // Covers sectors 63 to 162; 63 + 100 = 163 is the first one outside. It shares disk (8,0)
        // with session 1, so a hit on both lists the whole disk first.
        add_session(2, 8, 0, 63, 100);
        add_session(3, 8, 16, 0, 1000);
        fake_disk sda(8, 0), sdb(8, 16), other_major(9, 0);

        struct {
                fake_disk *disk;
                sector_t sector;
                std::vector<int> ids;
        } cases[] = {
            {&sda, 0, {1}},      {&sda, 55, {1}},  // ends where the partition begins
            {&sda, 62, {1, 2}},                    // begins before it and runs into it
            {&sda, 63, {1, 2}},                    // first sector of the partition
            {&sda, 162, {1, 2}},                   // last sector of the partition
            {&sda, 163, {1}},                      // start_sect + nr_sects: outside the partition
            {&sda, 999, {1}},    {&sda, 1000, {}}, // first sector after the whole disk
            {&sdb, 63, {3}},     {&other_major, 63, {}},
        };
        for (auto &c : cases) {
                EXPECT_EQ(lookup(*c.disk, c.sector), c.ids) << "sector " << c.sector;
        }
        for (struct cow_session *cs : sessions_)
                EXPECT_EQ(get_users(cs), 0u);
}

// A request that begins inside the range matches even though its tail leaves it: sectors 160 to
// 223 against a session covering 63 to 162. The opposite edge, a request that begins before the
// range and runs into it, matches too, as the sector 62 case above shows.
TEST_F(SessionTest, OnlyTheFirstSectorDecides)
{
        add_session(1, 8, 0, 63, 100);
        fake_disk sda(8, 0);
        LIST_HEAD(nodes);
        struct bio bio = make_bio(sda, 160);

        bio.bi_size = 64 * 512; // runs 61 sectors past the end
        EXPECT_EQ(get_cow_sessions(&bio, &nodes), 1u);
        put_cow_sessions(&nodes);
}

TEST_F(SessionTest, InvalidSessionsGetNoNodeButAreListed)
{
        // All three sessions cover the same sectors of the same disk, so only their state can
        // decide which of them gets a node.
        struct cow_session *stopping = add_session(1, 8, 0, 0, 100);
        struct cow_session *failed = add_session(2, 8, 0, 0, 100);
        add_session(3, 8, 0, 0, 100);
        fake_disk sda(8, 0);

        atomic_set(&stopping->sd, 1);
        invalidate_session(failed, "NO COPY");
        // Both states make a session invalid, but only a failure counts as an error; a session
        // being stopped must not be reported as failed.
        EXPECT_FALSE(is_valid_session(stopping));
        EXPECT_FALSE(is_error(stopping));
        EXPECT_FALSE(is_valid_session(failed));
        EXPECT_TRUE(is_error(failed));
        EXPECT_EQ(lookup(sda, 10), std::vector<int>{3});

        LIST_HEAD(all);
        // Unlike the request lookup, this takes a reference on stopping and failed sessions too.
        // The list therefore has to be released, or a stop waiting for the users to go would not
        // finish.
        EXPECT_EQ(get_all_sessions(&all), 3);
        EXPECT_EQ(ids_of(&all), (std::vector<int>{1, 2, 3}));
        for (struct cow_session *cs : sessions_)
                EXPECT_EQ(get_users(cs), 1u);
        put_cow_sessions(&all);
        for (struct cow_session *cs : sessions_)
                EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(SessionTest, NodeAllocationFailureSkipsOnlyThatSession)
{
        add_session(1, 8, 0, 0, 100);
        add_session(2, 8, 0, 0, 100);
        fake_disk sda(8, 0);

        // Both tries for the first session's node fail; the second one's works.
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        // The number picks which call after arming fails. Calls 1 and 2 are the two tries for
        // session 1, so call 3, made for session 2, succeeds.
        ASSERT_EQ(fault_arm("kmalloc", NULL, 2, FAULT_ONCE), 0);
        EXPECT_EQ(lookup(sda, 5), std::vector<int>{2});
        EXPECT_TRUE(log_contains("zel: ERROR: Could not allocate session node!", 3));
        // A skipped session must not keep a user count: with no node to release, nobody would ever
        // drop it.
        EXPECT_EQ(get_users(sessions_[0]), 0u);

        // One failed try is retried at once.
        fault_reset();
        ASSERT_EQ(fault_arm("kmalloc", NULL, 1, FAULT_ONCE), 0);
        // Call 1 fails and call 2 gives session 1 its node, so neither session is missing and the
        // order is unchanged.
        EXPECT_EQ(lookup(sda, 5), (std::vector<int>{1, 2}));
}

TEST_F(SessionTest, BrokenRequestChainsAreReportedAndMatchNothing)
{
        // Registered so that an empty result comes from the broken request and not from an empty
        // registry.
        add_session(1, 8, 0, 0, 100);
        fake_disk sda(8, 0);
        struct gendisk no_major = {};
        struct block_device no_disk = {};
        struct block_device zero_major = {};
        // Each case breaks the chain one link further on: no request, no device, no disk, and
        // finally a disk whose major is 0.
        zero_major.bd_disk = &no_major;

        struct bio no_bdev = {};
        struct bio bio_no_disk = {};
        bio_no_disk.bi_bdev = &no_disk;
        struct bio bio_zero_major = {};
        bio_zero_major.bi_bdev = &zero_major;

        struct {
                struct bio *bio;
                const char *line;
        } cases[] = {
            {NULL, "zel: ERROR: NO: bio"},
            {&no_bdev, "zel: ERROR: NO: bio->bi_bdev"},
            {&bio_no_disk, "zel: ERROR: NO: bio->bi_bdev->bd_disk"},
            {&bio_zero_major, "zel: ERROR: NO: bio->bi_bdev->bd_disk->major"},
        };
        for (auto &c : cases) {
                LIST_HEAD(nodes);
                // The log is kept across the cases, so the size taken here is what shows that each
                // broken request adds exactly one line.
                size_t before = zel::dmesg().size();

                EXPECT_EQ(get_cow_sessions(c.bio, &nodes), 0u);
                EXPECT_TRUE(list_empty(&nodes));
                std::vector<std::string> log = zel::dmesg();
                ASSERT_EQ(log.size(), before + 1);
                EXPECT_EQ(log.back(), c.line);
                EXPECT_TRUE(log_contains(c.line, 3));
        }
        struct bio ok = make_bio(sda, 0);
        EXPECT_EQ(check_bio(&ok), 0);
}

TEST_F(SessionTest, LookupByIdFindsTheFirstRegistered)
{
        struct cow_session *a = add_session(4, 8, 0, 0, 100);
        add_session(4, 8, 16, 0, 100);
        struct cow_session *c = add_session(7, 8, 32, 0, 100);

        // Ids are not required to be unique here: sessions 4 and 4 sit on different disks, and the
        // one added first wins. The result carries no reference, so a caller needs a lock or a
        // reference of its own to keep the session alive.
        EXPECT_EQ(get_cow_session_by_id(4), a);
        EXPECT_EQ(get_cow_session_by_id(7), c);
        EXPECT_EQ(get_cow_session_by_id(5), nullptr);
        EXPECT_EQ(get_users(a), 0u); // no reference taken
}

// ---- User counts ------------------------------------------------------------

TEST_F(SessionTest, UserCountNeverGoesBelowZero)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 100);

        // The count goes 0, 0, 1, 2, 1, 0, 0 through this test. If a surplus decrement went below
        // zero, a stopper looping until the count equals 0 could miss it.
        dec_users(cs);
        EXPECT_EQ(get_users(cs), 0u);
        inc_users(cs);
        inc_users(cs);
        dec_users(cs);
        EXPECT_EQ(get_users(cs), 1u);
        dec_users(cs);
        dec_users(cs);
        EXPECT_EQ(get_users(cs), 0u);
        put_session_node(NULL);
}

// Request paths take and drop nodes while a stopper sets `sd` and waits for
// the users to go: once it saw 0, no request may hold the session again.
TEST_F(SessionTest, StopWaitsForConcurrentUsersAndNoneComeBack)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 1000);
        std::atomic<bool> drained{false};
        std::atomic<int> late_nodes{0};
        std::vector<std::thread> threads;

        for (int t = 0; t < 4; t++) {
                threads.emplace_back([&, t] {
                        fake_disk sda(8, 0);

                        for (int i = 0; i < 300; i++) {
                                LIST_HEAD(nodes);
                                // Thread t uses sectors t * 100 to t * 100 + 99, so the highest
                                // start is 399. All of them lie within the session's 1000 sectors,
                                // and a lookup comes back empty only because the session is
                                // stopping.
                                struct bio bio = make_bio(sda, (sector_t)(t * 100 + i % 100));

                                down(&session_list_lock);
                                u64 n = get_cow_sessions(&bio, &nodes);
                                up(&session_list_lock);
                                // The nodes are still held here, so seeing `drained` set would
                                // mean the stopper read 0 users while this thread had one.
                                if (n && drained.load())
                                        late_nodes++;
                                // A second, bare user as the read path takes.
                                if (n) {
                                        // Taking a bare reference is allowed because the node
                                        // already keeps the count above zero; it could not revive
                                        // a session that had drained.
                                        inc_users(cs);
                                        dec_users(cs);
                                }
                                put_cow_sessions(&nodes);
                        }
                });
        }
        threads.emplace_back([&] {
                // Gives the request threads a chance to take some nodes before the session turns
                // invalid.
                for (int i = 0; i < 50; i++)
                        yield();
                // `sd` has to be set before the lock is taken and released. A lookup that enters
                // the lock later sees it and takes no node; one that was already inside has its
                // reference counted by the time the lock is free.
                atomic_set(&cs->sd, 1);
                // As session stop does: requests that saw the session valid
                // under the lock hold their reference once it is free again.
                down(&session_list_lock);
                up(&session_list_lock);
                while (get_users(cs) != 0)
                        schedule();
                drained = true;
        });
        for (auto &th : threads)
                th.join();
        EXPECT_TRUE(drained.load());
        EXPECT_EQ(late_nodes.load(), 0);
        EXPECT_EQ(get_users(cs), 0u);
}

// Snapshot requests raise and lower their users on per-CPU counts, from
// threads moved between CPUs (a user often goes down on another CPU than it
// went up), while the stop folds the counts: every user is counted once
// across the fold, each thread's last user is still seen after it, and a
// second fold changes nothing.
TEST_F(SessionTest, RequestUsersStayExactAcrossTheStopsFold)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 1000);
        // add_session() leaves this counter uninitialised, so the test sets it up and also frees
        // it at the end; free_session() does not.
        ASSERT_EQ(drain_count_init(&cs->req_users, NULL), 0);
        cpu_set_t allowed;
        ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
        // Up to four CPUs that this process may run on and that are below nr_cpu_ids. Pinning to a
        // CPU outside the allowed set would fail, and the threads would not move.
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 4; cpu++)
                if (CPU_ISSET(cpu, &allowed) && (unsigned int)cpu < nr_cpu_ids)
                        cpus.push_back(cpu);

        constexpr int kThreads = 6, kRounds = 20000;
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
                threads.emplace_back([&, t] {
                        started++;
                        for (int i = 0; i < kRounds; i++) {
                                inc_request_user(cs);
                                // The move falls between the increment and the decrement, so the
                                // two can land on different CPUs' counts. With four CPUs, thread 1
                                // in round 128 goes to cpus[(1 + 2) % 4], which is cpus[3].
                                if (i % 64 == 0) {
                                        cpu_set_t one;
                                        CPU_ZERO(&one);
                                        CPU_SET(cpus[(size_t)(t + i / 64) % cpus.size()], &one);
                                        sched_setaffinity(0, sizeof(one), &one);
                                }
                                // The last round, i = 19999, keeps its user. Each of the six
                                // threads thus leaves exactly one behind for the checks after the
                                // fold.
                                if (i + 1 < kRounds)
                                        dec_request_user(cs);
                        }
                });
        }
        // Folding only after every thread is running lets the fold overlap with their increments
        // and decrements.
        while (started.load() < kThreads)
                std::this_thread::yield();
        fold_request_users(cs);
        for (auto &th : threads)
                th.join();
        EXPECT_EQ(ACCESS_ONCE(cs->req_users.state), DRAIN_COUNT_FOLDED);
        EXPECT_EQ(get_users(cs), (u64)kThreads);
        fold_request_users(cs);
        EXPECT_EQ(get_users(cs), (u64)kThreads);
        // The users taken by the six threads are dropped here by another thread: a request user
        // belongs to the session, not to the thread that raised it.
        for (int t = 0; t < kThreads; t++)
                dec_request_user(cs);
        EXPECT_EQ(get_users(cs), 0u);
        EXPECT_EQ(atomic_long_read(&cs->req_users.left), 0);
        drain_count_free(&cs->req_users);
}

// ---- Invalidation -----------------------------------------------------------

TEST_F(SessionTest, InvalidateKeepsTheFirstReasonZeroFilled)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 100);

        // Dirties the buffer so that bytes left over after the 7 characters of "NO COPY" would
        // show up in the loop below.
        memset(cs->errorMsg, 'x', ZEL_ERROR_MSG_LEN);
        invalidate_session(cs, "NO COPY");
        invalidate_session(cs, "FILE IO ERROR");
        EXPECT_EQ(atomic_read(&cs->error), 1);
        EXPECT_STREQ(cs->errorMsg, "NO COPY");
        for (int i = strlen("NO COPY"); i < ZEL_ERROR_MSG_LEN; i++)
                ASSERT_EQ(cs->errorMsg[i], '\0') << "byte " << i;
        // A NULL session is accepted and ignored.
        invalidate_session(NULL, "NO COPY");
}

TEST_F(SessionTest, OverlongReasonIsCutAndTerminated)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 100);
        std::string reason(300, 'R');

        invalidate_session(cs, reason.c_str());
        // One byte is kept for the terminator, so the stored text is the first ZEL_ERROR_MSG_LEN -
        // 1 characters of the reason.
        EXPECT_EQ(strnlen(cs->errorMsg, ZEL_ERROR_MSG_LEN), (size_t)ZEL_ERROR_MSG_LEN - 1);
        EXPECT_EQ(cs->errorMsg[ZEL_ERROR_MSG_LEN - 1], '\0');
        EXPECT_EQ(std::string(cs->errorMsg), reason.substr(0, ZEL_ERROR_MSG_LEN - 1));
}

// Racing failures: exactly one reason is stored, whole.
TEST_F(SessionTest, RacingInvalidationsStoreOneWholeReason)
{
        static const char *const reasons[] = {"NO COPY", "OUT OF MEMORY", "FILE IO ERROR",
                                              "COPY CHUNK ERROR"};
        for (int round = 0; round < 20; round++) {
                // A session keeps its first reason for good, so each round needs a new one. They
                // pile up in the fixture until TearDown.
                struct cow_session *cs = add_session(round + 1, 8, 0, 0, 100);
                std::vector<std::thread> threads;

                std::atomic<int> ready{0};

                // All four fail at once: each waits until the others are ready.
                for (const char *r : reasons)
                        threads.emplace_back([cs, r, &ready] {
                                ready++;
                                // A spin instead of a sleep, so that all four threads leave the
                                // loop close together and really compete for the message buffer.
                                while (ready.load() < (int)ARRAY_SIZE(reasons))
                                        ;
                                invalidate_session(cs, r);
                        });
                for (auto &th : threads)
                        th.join();
                EXPECT_EQ(atomic_read(&cs->error), 1);
                bool whole = false;
                // Text mixed from two reasons would equal none of the four, so one exact match
                // proves that a single writer filled the buffer.
                for (const char *r : reasons)
                        whole = whole || strcmp(cs->errorMsg, r) == 0;
                EXPECT_TRUE(whole) << cs->errorMsg;
        }
}

// ---- Agent tasks --------------------------------------------------------------

TEST_F(SessionTest, AgentTasksAreKnownByTheirNamePrefix)
{
        struct {
                const char *comm;
                int kor;
        } cases[] = {
            {"kor", 1}, {"kor-agent", 1}, {"korX", 1}, {"ko", 0},
            {"k", 0},   {"xkor", 0},      {"Kor", 0},  {"zel_watchdog", 0},
        };
        for (auto &c : cases) {
                // Starts at -1 so that a thread body that never ran cannot pass for a "no".
                int seen = -1;
                // The check looks at the calling task's own name, so it has to run on a thread
                // that carries the name under test. The prefix must be complete, at the very start
                // and in lower case.
                zel::task_thread th(c.comm, [&] { seen = is_kor_process(); });
                th.join();
                EXPECT_EQ(seen, c.kor) << c.comm;
        }
}

// ---- In-flight chunk references ------------------------------------------------

TEST_F(SessionTest, InFlightChunkLivesUntilItsLastReference)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 100);
        struct if_chunk *ic = alloc_if_chunk(5);

        ASSERT_NE(ic, nullptr);
        EXPECT_EQ(get_and_inc_if(cs, 5), nullptr);
        // Adding the record gives the creator the first reference. The count then goes 1, 2, 1, 2,
        // 1, 0, with each successful lookup paid back by one put.
        add_and_inc_if(cs, ic);
        EXPECT_EQ(atomic_read(&ic->count), 1);
        EXPECT_EQ(get_and_inc_if(cs, 5), ic);
        EXPECT_EQ(atomic_read(&ic->count), 2);
        put_and_dec_if(cs, ic);
        EXPECT_EQ(get_and_inc_if(cs, 5), ic); // still in the table
        put_and_dec_if(cs, ic);
        put_and_dec_if(cs, ic); // last: unlinked and freed
        EXPECT_EQ(get_and_inc_if(cs, 5), nullptr);
}

TEST_F(SessionTest, AnonymousInFlightChunkLeavesTheTableAlone)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 100);
        struct cow_chunk *cc = alloc_cow_chunk();
        ASSERT_NE(cc, nullptr);
        // Uses the same chunk number as the record in the table, so an anonymous record that
        // unlinked or replaced an entry by number would disturb chunk 9 and be noticed.
        cc->old_chunk = 9;
        struct if_chunk *in_table = alloc_if_chunk(9);
        add_and_inc_if(cs, in_table);

        struct if_chunk *anon = alloc_anon_if_chunk(cc);
        ASSERT_NE(anon, nullptr);
        put_and_dec_if(cs, anon); // freed; its unused link is never touched
        EXPECT_EQ(get_and_inc_if(cs, 9), in_table);
        // Two puts for two references: the lookup just above and the creator's own.
        put_and_dec_if(cs, in_table);
        put_and_dec_if(cs, in_table);
        EXPECT_EQ(get_and_inc_if(cs, 9), nullptr);
        // Releasing the anonymous record did not free the chunk it was made for; that remains the
        // caller's job.
        free_cow_chunk(cc);
}

// Lookups racing with the drop of the table's last holder: a record is never
// found after its last reference went (ASan/TSan catch a use after free).
TEST_F(SessionTest, InFlightLookupsRaceWithTheLastPut)
{
        struct cow_session *cs = add_session(1, 8, 0, 0, 100);

        for (int round = 0; round < 50; round++) {
                struct if_chunk *ic = alloc_if_chunk(3);
                ASSERT_NE(ic, nullptr);
                add_and_inc_if(cs, ic);

                std::vector<std::thread> threads;
                for (int t = 0; t < 3; t++) {
                        threads.emplace_back([cs] {
                                for (int i = 0; i < 20; i++) {
                                        struct if_chunk *found = get_and_inc_if(cs, 3);
                                        // Nobody adds chunk 3 again during a round, so once a
                                        // lookup misses, later ones would miss as well.
                                        if (!found)
                                                break;
                                        // Reading the record is valid only between the lookup and
                                        // its put, while this thread's reference keeps it alive.
                                        EXPECT_EQ(found->chunk, 3u);
                                        put_and_dec_if(cs, found);
                                }
                        });
                }
                // Runs while the threads may still be looking. Whoever drops the final reference,
                // here or in a thread, unlinks and frees the record, so `ic` must not be used
                // after this.
                put_and_dec_if(cs, ic); // the creator's reference
                for (auto &th : threads)
                        th.join();
                // After the join every reference has been returned, so the chunk must be gone and
                // the next round can add number 3 afresh.
                EXPECT_EQ(get_and_inc_if(cs, 3), nullptr);
        }
}

} // namespace
