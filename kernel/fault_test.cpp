// The fault plan: Nth-call rules, name narrowing, the "alloc" class, counters,
// reset at boot and the sweep.
#include "kernel/fault.h"

#include "kernel/machine.h"
#include "kernel/mm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace
{

// Each test starts on a freshly booted machine with an empty plan, because boot resets the plan
// whenever no sweep is running. A test may shut the machine down itself, so TearDown() asks
// machine_running() before doing it again.
class Fault : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
        }
        void TearDown() override
        {
                // Rules outlive the test body, even one cut short by a failed ASSERT, so they are
                // dropped before shutdown and the next boot.
                fault_reset();
                if (machine_running())
                        machine_shutdown();
        }
};

// Which of `calls` calls of should_fail(point, name) failed (1-based).
std::vector<int> failing_calls(const char *point, const char *name, int calls)
{
        std::vector<int> failed;

        // Counting from 1 keeps i equal to the rule's own `seen` when the rule was armed just
        // before, so the result compares directly with nth.
        for (int i = 1; i <= calls; i++)
                if (should_fail(point, name))
                        failed.push_back(i);
        return failed;
}

// One rule and the calls, out of six, that it must fail.
struct rule_case {
        const char *what;
        unsigned long nth;
        unsigned int flags;
        std::vector<int> failed;
};

TEST_F(Fault, NthCallOnceOrRepeatedly)
{
        // With nth 3, calls 1 and 2 only raise `seen`. Call 3 fires, and FAULT_ONCE then marks the
        // rule spent, giving {3}, while FAULT_REPEAT goes on firing, giving {3, 4, 5, 6}. With nth
        // 7, six calls never reach the rule.
        const rule_case cases[] = {
            {"first once", 1, FAULT_ONCE, {1}},
            {"third once", 3, FAULT_ONCE, {3}},
            {"third on", 3, FAULT_REPEAT, {3, 4, 5, 6}},
            {"beyond", 7, FAULT_ONCE, {}},
        };
        for (const auto &c : cases) {
                // Rules and counters add up across cases: without this, the repeating rule of the
                // third case would fail all the calls of the fourth.
                fault_reset();
                ASSERT_EQ(fault_arm("chrdev", NULL, c.nth, c.flags), 0);
                EXPECT_EQ(failing_calls("chrdev", NULL, 6), c.failed) << c.what;
                // All six calls count even after a FAULT_ONCE rule fired at the first, since a
                // spent rule stays in the plan and keeps the active flag set.
                EXPECT_EQ(fault_calls("chrdev", NULL), 6u) << c.what;
                EXPECT_EQ(fault_hits("chrdev", NULL), c.failed.size()) << c.what;
                EXPECT_EQ(fault_hits("kthread", NULL), 0u);
        }
        EXPECT_EQ(fault_arm(NULL, NULL, 1, FAULT_ONCE), -EINVAL);
        EXPECT_EQ(fault_arm("chrdev", NULL, 0, FAULT_ONCE), -EINVAL);
}

TEST_F(Fault, NothingArmedNeverFailsNorCounts)
{
        EXPECT_TRUE(failing_calls("kmalloc", NULL, 100).empty());
        // With the flag clear, should_fail() returns before reaching the plan, so the 100 calls
        // leave no counter behind.
        EXPECT_EQ(fault_calls(NULL, NULL), 0u);
        fault_count_calls(true);
        failing_calls("kmalloc", NULL, 5);
        failing_calls("kthread", "zel_watchdog", 2);
        EXPECT_EQ(fault_calls("kmalloc", NULL), 5u);
        EXPECT_EQ(fault_calls(NULL, "zel_watchdog"), 2u);
        // The class sums the five kmalloc calls and leaves out the two kthread ones.
        EXPECT_EQ(fault_calls("alloc", NULL), 5u);
        EXPECT_EQ(fault_hits(NULL, NULL), 0u);
}

// A named rule counts only the calls with its name: the other caches allocate.
TEST_F(Fault, NameNarrowsToOneCache)
{
        struct kmem_cache *a = kmem_cache_create("kor_record_cache", 32, 0, 0, NULL);
        struct kmem_cache *b = kmem_cache_create("kor_fc_cache", 32, 0, 0, NULL);
        ASSERT_TRUE(a && b);
        fault_arm("kmem_cache", "kor_fc_cache", 2, FAULT_ONCE);

        void *a1 = kmem_cache_alloc(a, GFP_ATOMIC);
        void *b1 = kmem_cache_alloc(b, GFP_ATOMIC);
        void *a2 = kmem_cache_alloc(a, GFP_ATOMIC);
        void *b2 = kmem_cache_alloc(b, GFP_ATOMIC); // second of kor_fc_cache
        void *b3 = kmem_cache_alloc(b, GFP_ATOMIC);
        EXPECT_TRUE(a1 && b1 && a2 && b3);
        EXPECT_EQ(b2, nullptr);
        EXPECT_EQ(fault_hits("kmem_cache", "kor_fc_cache"), 1u);
        // Calls on the other cache are counted under its own name, but the rule skips them without
        // raising `seen`, so a2 does not use up the second call.
        EXPECT_EQ(fault_hits("kmem_cache", "kor_record_cache"), 0u);
        kmem_cache_free(a, a1);
        kmem_cache_free(a, a2);
        kmem_cache_free(b, b1);
        kmem_cache_free(b, b3);
        kmem_cache_destroy(a);
        kmem_cache_destroy(b);
}

// The class covers every allocator: the Nth allocation of any kind fails.
TEST_F(Fault, AllocClassCountsEveryAllocator)
{
        fault_arm("alloc", NULL, 3, FAULT_ONCE);
        void *k = kmalloc(8, GFP_KERNEL);
        struct page *p = alloc_page(GFP_KERNEL);
        void *v = vmalloc(100); // third allocation
        EXPECT_TRUE(k && p);
        EXPECT_EQ(v, nullptr);
        EXPECT_FALSE(should_fail("chrdev", NULL)); // not an allocator
        // A hit is booked under the point that was called, not under the class the rule was armed
        // on.
        EXPECT_EQ(fault_hits("vmalloc", NULL), 1u);
        EXPECT_EQ(fault_calls("alloc", NULL), 3u);
        // This is a fourth call of the class, but the rule was spent on the third.
        EXPECT_FALSE(should_fail("bio_alloc", NULL));
        kfree(k);
        __free_page(p);
}

// A rule's value reaches the caller, disarming ends a repeating rule, and a reboot clears both
// rules and counters.
TEST_F(Fault, RuleValueDisarmAndBootReset)
{
        long value = 0;

        fault_arm_value("file_write", NULL, 1, FAULT_REPEAT, -ENOSPC);
        EXPECT_TRUE(should_fail_value("file_write", NULL, &value));
        EXPECT_EQ(value, -ENOSPC);
        fault_disarm("file_write", NULL);
        EXPECT_FALSE(should_fail("file_write", NULL));

        fault_arm("kmalloc", NULL, 1, FAULT_REPEAT);
        machine_shutdown();
        ASSERT_EQ(machine_boot(), 0);
        EXPECT_FALSE(should_fail("kmalloc", NULL));
        // The earlier file_write hit survived fault_disarm(), which removes only rules; the boot's
        // reset is what brings the sum to zero.
        EXPECT_EQ(fault_hits(NULL, NULL), 0u);
}

// A small unit with four fallible steps that unwinds in reverse; each run of
// the sweep records which step failed.
struct scenario_state {
        struct kmem_cache *cache;
        std::vector<std::string> failed_at;
        int completed;
};

// The success path falls through the same labels as the failures, so each run gives back all it
// took and the next one starts from the same state.
void four_step_scenario(void *data)
{
        auto *st = static_cast<scenario_state *>(data);
        // Declared without initializers up here because a C++ goto may not jump forward past an
        // initialized variable.
        void *buf, *obj, *table;
        struct page *pg;

        buf = kmalloc(64, GFP_KERNEL);
        if (!buf) {
                st->failed_at.push_back("kmalloc");
                return;
        }
        obj = kmem_cache_alloc(st->cache, GFP_NOIO);
        if (!obj) {
                st->failed_at.push_back("kmem_cache");
                goto out_free_buf;
        }
        pg = alloc_page(GFP_NOFS);
        if (!pg) {
                st->failed_at.push_back("page");
                goto out_free_obj;
        }
        table = vzalloc(4096);
        if (!table) {
                st->failed_at.push_back("vmalloc");
                goto out_free_page;
        }
        st->completed++;
        vfree(table);
out_free_page:
        __free_page(pg);
out_free_obj:
        kmem_cache_free(st->cache, obj);
out_free_buf:
        kfree(buf);
}

TEST_F(Fault, SweepReachesEveryPointOnce)
{
        // Created before the sweep, so that making the cache is not among the calls being failed.
        scenario_state st = {kmem_cache_create("sweep_cache", 40, 0, 0, NULL), {}, 0};
        ASSERT_NE(st.cache, nullptr);

        int runs = fault_sweep("alloc", NULL, four_step_scenario, &st, 100);
        // Runs 1 to 4 fail one step each, in order. Run 5 arms a fifth call that the scenario
        // never makes, so it has no hit and ends the sweep.
        EXPECT_EQ(runs, 5);
        EXPECT_EQ(st.failed_at,
                  (std::vector<std::string>{"kmalloc", "kmem_cache", "page", "vmalloc"}));
        EXPECT_EQ(st.completed, 1);
        EXPECT_EQ(kmem_cache_live_objects(st.cache), 0u);
        EXPECT_FALSE(should_fail("kmalloc", NULL)); // the sweep disarmed itself
        kmem_cache_destroy(st.cache);
        // Shut down here rather than in TearDown() so that the leak report can be read afterwards.
        EXPECT_EQ(machine_shutdown(), 0);
        EXPECT_STREQ(mm_leak_report(), "");
}

// The plan survives the scenario's own machine boot, and the lambda form works.
TEST_F(Fault, SweepAcrossMachineBoots)
{
        // The scenario boots its own machine, so the fixture's must be down first.
        machine_shutdown();
        std::set<int> failures;
        int run = 0;

        int runs = fault_sweep("kmalloc", [&] {
                // The sweep calls the lambda once per N, so `run` equals the N being failed.
                run++;
                if (machine_boot() != 0) {
                        failures.insert(run); // boot itself allocates
                        return;
                }
                void *a = kmalloc(1, GFP_KERNEL);
                void *b = kmalloc(2, GFP_KERNEL);
                if (!a || !b)
                        failures.insert(run);
                kfree(a);
                kfree(b);
                machine_shutdown();
        });
        // The two kmallocs below the boot alone give two failing runs, so the first clean one is
        // the third at the earliest; allocations during boot only add to that. If boot reset the
        // plan here, the first run would show no hits and the sweep would return 1.
        EXPECT_GE(runs, 3);
        EXPECT_FALSE(failures.empty());
        EXPECT_FALSE(failures.count(runs)); // the last run is clean
        ASSERT_EQ(machine_boot(), 0);
}

} // namespace
