// The allocators: limits, flags, cache alignment, pages, zone statistics,
// memory pools and the leak report.
#include "kernel/mm.h"

#include "kernel/fault.h"
#include "kernel/machine.h"
#include "kernel/sync.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

class Mm : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
        }
        void TearDown() override
        {
                if (machine_running())
                        machine_shutdown();
        }
        // Shuts the machine down and returns the memory leak report.
        std::string shutdown()
        {
                machine_shutdown();
                return mm_leak_report();
        }
        static unsigned long live(enum mm_kind kind)
        {
                struct mm_usage u;

                mm_get_usage(&u);
                return u.objects[kind];
        }
};

// Keeps the calling thread on the CPU it runs on (the layer's per-CPU lists
// are then one list) until it goes out of scope; ok() is false when the host
// does not allow it.
class one_cpu
{
      public:
        one_cpu()
        {
                cpu_set_t one;
                if (pthread_getaffinity_np(pthread_self(), sizeof(old_), &old_))
                        return;
                CPU_ZERO(&one);
                CPU_SET(sched_getcpu(), &one);
                ok_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
        }
        ~one_cpu()
        {
                if (ok_)
                        pthread_setaffinity_np(pthread_self(), sizeof(old_), &old_);
        }
        bool ok() const
        {
                return ok_;
        }

      private:
        cpu_set_t old_;
        bool ok_ = false;
};

struct size_case {
        size_t size;
        bool ok;
};

TEST_F(Mm, KmallocSizeLimits)
{
        const size_case cases[] = {
            {1, true},
            {4096, true},
            {KMALLOC_MAX_SIZE, true},
            {KMALLOC_MAX_SIZE + 1, false},
            {SIZE_MAX, false},
        };
        for (const auto &c : cases) {
                void *p = kmalloc(c.size, GFP_KERNEL | __GFP_NOWARN);
                EXPECT_EQ(p != nullptr, c.ok) << c.size;
                if (p) {
                        EXPECT_EQ((uintptr_t)p % ARCH_KMALLOC_MINALIGN, 0u);
                        EXPECT_EQ(ksize(p), c.size);
                        memset(p, 0xa5, c.size); // all of it is usable
                }
                kfree(p);
        }
        EXPECT_EQ(live(MM_KMALLOC), 0u);
}

TEST_F(Mm, KmallocZeroAndOverflow)
{
        void *z = kmalloc(0, GFP_KERNEL);
        EXPECT_EQ(z, ZERO_SIZE_PTR);
        kfree(z);
        kfree(NULL);
        EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);

        unsigned char *p = (unsigned char *)kcalloc(16, 64, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 16 * 64; i++)
                ASSERT_EQ(p[i], 0);
        kfree(p);

        char *s = kstrdup("zeldriver", GFP_KERNEL);
        EXPECT_STREQ(s, "zeldriver");
        kfree(s);
}

TEST_F(Mm, OversizeLogsUnlessNowarn)
{
        EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
        EXPECT_FALSE(log_contains("allocation failure", -1));
        EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
        EXPECT_TRUE(log_contains("allocation failure", -1));
}

// GFP_ATOMIC allocations never sleep, so they are allowed under a spinlock.
TEST_F(Mm, AtomicAllocationUnderSpinlock)
{
        DEFINE_SPINLOCK(lock);
        struct kmem_cache *c = kmem_cache_create("mm_test_atomic", 40, 0, SLAB_HWCACHE_ALIGN, NULL);
        ASSERT_NE(c, nullptr);

        spin_lock(&lock);
        void *a = kmalloc(100, GFP_ATOMIC);
        void *b = kmem_cache_alloc(c, GFP_ATOMIC);
        struct page *pg = alloc_page(GFP_ATOMIC);
        spin_unlock(&lock);
        EXPECT_TRUE(a && b && pg);
        kfree(a);
        kmem_cache_free(c, b);
        __free_page(pg);
        kmem_cache_destroy(c);
}

#ifdef ZEL_DEBUG_CHECKS
void sleeping_alloc_under_spinlock()
{
        DEFINE_SPINLOCK(lock);

        spin_lock(&lock);
        kfree(kmalloc(100, GFP_NOIO));
        spin_unlock(&lock);
}

// A sleeping mask under a spinlock is a bug the checks catch.
TEST_F(Mm, SleepingAllocationUnderSpinlockAborts)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(sleeping_alloc_under_spinlock(), "");
}
#endif

struct align_case {
        size_t size;
        size_t align;
        unsigned long flags;
        size_t expect;
};

TEST_F(Mm, CacheObjectsAreAligned)
{
        const align_case cases[] = {
            {24, 0, SLAB_HWCACHE_ALIGN, 64},     {200, 0, SLAB_HWCACHE_ALIGN, 64},
            {24, 0, 0, ARCH_KMALLOC_MINALIGN},   {24, 256, 0, 256},
            {520, 128, SLAB_HWCACHE_ALIGN, 128},
        };
        for (const auto &c : cases) {
                struct kmem_cache *cache =
                    kmem_cache_create("mm_test_align", c.size, c.align, c.flags, NULL);
                ASSERT_NE(cache, nullptr);
                EXPECT_EQ(kmem_cache_size(cache), c.size);
                std::vector<void *> objs;
                for (int i = 0; i < 32; i++) {
                        void *p = kmem_cache_alloc(cache, GFP_KERNEL);
                        ASSERT_NE(p, nullptr);
                        EXPECT_EQ((uintptr_t)p % c.expect, 0u) << c.size << "/" << c.align;
                        memset(p, 0x5a, c.size);
                        objs.push_back(p);
                }
                EXPECT_EQ(kmem_cache_live_objects(cache), 32u);
                for (void *p : objs)
                        kmem_cache_free(cache, p);
                EXPECT_EQ(kmem_cache_live_objects(cache), 0u);
                kmem_cache_destroy(cache);
        }
        EXPECT_EQ(shutdown(), "");
}

void count_ctor(void *obj)
{
        *(int *)obj = 77;
}

TEST_F(Mm, CacheConstructorAndZalloc)
{
        struct kmem_cache *c = kmem_cache_create("mm_test_ctor", sizeof(int) * 4, 0, 0, count_ctor);
        ASSERT_NE(c, nullptr);
        int *a = (int *)kmem_cache_alloc(c, GFP_KERNEL);
        EXPECT_EQ(a[0], 77);
        kmem_cache_free(c, a);
        kmem_cache_destroy(c);

        struct kmem_cache *z = kmem_cache_create("mm_test_zero", 300, 0, SLAB_HWCACHE_ALIGN, NULL);
        unsigned char *p = (unsigned char *)kmem_cache_zalloc(z, GFP_NOIO);
        for (int i = 0; i < 300; i++)
                ASSERT_EQ(p[i], 0);
        kfree(p); // kfree of a cache object goes back to its cache
        EXPECT_EQ(kmem_cache_live_objects(z), 0u);
        kmem_cache_destroy(z);
}

TEST_F(Mm, CacheCreateRejectsBadArguments)
{
        EXPECT_EQ(kmem_cache_create(NULL, 64, 0, 0, NULL), nullptr);
        EXPECT_EQ(kmem_cache_create("mm_test_bad", 0, 0, 0, NULL), nullptr);
        kmem_cache_destroy(NULL);
        EXPECT_EQ(live(MM_CACHES), 0u);
}

// Destroying a cache that still has objects reports them; the objects stay
// valid and can still be freed, and the cache goes at shutdown.
TEST_F(Mm, DestroyWithLiveObjectsIsReported)
{
        struct kmem_cache *c = kmem_cache_create("kor_fc_cache", 96, 0, SLAB_HWCACHE_ALIGN, NULL);
        void *a = kmem_cache_alloc(c, GFP_ATOMIC);
        void *b = kmem_cache_alloc(c, GFP_ATOMIC);
        ASSERT_TRUE(a && b);

        kmem_cache_destroy(c);
        std::string report = mm_leak_report();
        EXPECT_NE(report.find("kor_fc_cache: 2 objects"), std::string::npos) << report;
        EXPECT_TRUE(log_contains("Slab cache still has objects", -1));
        memset(a, 1, 96);
        kmem_cache_free(c, a);

        report = shutdown();
        EXPECT_NE(report.find("kmem_cache objects: 1 still allocated"), std::string::npos)
            << report;
        EXPECT_NE(report.find("kor_fc_cache: 1 objects"), std::string::npos) << report;
        (void)b; // released by the shutdown
}

TEST_F(Mm, LeakReportNamesEveryKindAndNextMachineIsClean)
{
        kmalloc(10, GFP_KERNEL);
        vmalloc(1000);
        alloc_pages(GFP_KERNEL, 1);
        kmem_cache_create("mm_test_forgotten", 8, 0, 0, NULL);
        mempool_create_kmalloc_pool(2, 16);

        std::string report = shutdown();
        for (const char *text :
             {"kmalloc: 3 still allocated", // one plus the pool's two
              "vmalloc: 1 still allocated", "pages: 2 still allocated",
              "kmem_cache mm_test_forgotten: not destroyed", "mempool of 2 elements not destroyed"})
                EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;

        ASSERT_EQ(machine_boot(), 0);
        EXPECT_STREQ(mm_leak_report(), "");
        for (int k = 0; k < MM_NR_KINDS; k++)
                EXPECT_EQ(live((enum mm_kind)k), 0u) << mm_kind_name((enum mm_kind)k);
        EXPECT_EQ(shutdown(), "");
}

TEST_F(Mm, VmallocLimitsAndZeroing)
{
        EXPECT_EQ(vmalloc(0), nullptr);
        EXPECT_EQ(vmalloc(VMALLOC_MAX_SIZE + 1), nullptr);
        unsigned long size = 131072 * sizeof(void *);
        unsigned char *p = (unsigned char *)vzalloc(size);
        ASSERT_NE(p, nullptr);
        for (unsigned long i = 0; i < size; i += 4093)
                ASSERT_EQ(p[i], 0);
        vfree(p);
        vfree(NULL);
        EXPECT_EQ(live(MM_VMALLOC), 0u);
}

TEST_F(Mm, PagesMapBothWays)
{
        struct page *pages = alloc_pages(GFP_NOFS | __GFP_ZERO, 2);
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(live(MM_PAGES), 4u);
        for (int i = 0; i < 4; i++) {
                char *addr = (char *)page_address(&pages[i]);
                EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
                EXPECT_EQ(addr, (char *)page_address(pages) + i * PAGE_SIZE);
                EXPECT_EQ(virt_to_page(addr), &pages[i]);
                EXPECT_EQ(virt_to_page(addr + PAGE_SIZE - 1), &pages[i]);
                EXPECT_EQ(kmap(&pages[i]), addr);
                EXPECT_EQ(addr[100], 0);
                set_page_private(&pages[i], 1000 + i);
        }
        EXPECT_EQ(page_private(&pages[3]), 1003u);
        SetPageDirty(&pages[1]);
        EXPECT_TRUE(PageDirty(&pages[1]));
        EXPECT_FALSE(PageDirty(&pages[0]));
        __free_pages(pages, 2);
        EXPECT_EQ(live(MM_PAGES), 0u);

        EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
        unsigned long addr = get_zeroed_page(GFP_KERNEL);
        ASSERT_NE(addr, 0u);
        EXPECT_EQ(((char *)addr)[4095], 0);
        free_page(addr);
        __free_pages(NULL, 0);
}

// A burst of single pages freed together (copies written out) comes back
// whole for the next burst: no page goes to the host and none is faulted in
// afresh, which would take the address-space lock for writing.
TEST_F(Mm, PagesOfABurstAreAllKeptForTheNext)
{
        constexpr int kBurst = 8192; // more than one CPU's share used to keep
        std::vector<struct page *> first(kBurst), second(kBurst);
        std::set<void *> seen;

        for (auto &p : first) {
                p = alloc_page(GFP_KERNEL);
                ASSERT_NE(p, nullptr);
                seen.insert(page_address(p));
        }
        for (auto *p : first)
                __free_page(p);
        int reused = 0;
        for (auto &p : second) {
                p = alloc_page(GFP_KERNEL);
                ASSERT_NE(p, nullptr);
                reused += seen.count(page_address(p)) ? 1 : 0;
        }
        for (auto *p : second)
                __free_page(p);
        EXPECT_EQ(reused, kBurst);
        EXPECT_EQ(live(MM_PAGES), 0u);
}

// Single pages of a new peak come carved from large blocks of host memory
// (2 MiB), not one host allocation each: a burst of them lies in a few such
// blocks, every page maps both ways, and pages kept or leaked at shutdown are
// accounted for exactly, the next machine starting with none.
TEST_F(Mm, SinglePagesAreCarvedFromLargeBlocksAndAccountedExactly)
{
        constexpr unsigned long kBlock = 2UL << 20;
#if defined(__SANITIZE_ADDRESS__)
        constexpr size_t kPerBlock = 256; // every other page a poisoned gap
#else
        constexpr size_t kPerBlock = 512;
#endif
        constexpr int kPages = 600; // more than one block holds
        one_cpu pin;
        if (!pin.ok())
                GTEST_SKIP() << "cannot keep the test on one CPU";

        std::vector<struct page *> pages(kPages);
        std::set<uintptr_t> blocks;
        std::set<void *> addrs;
        for (auto &p : pages) {
                p = alloc_page(GFP_KERNEL | __GFP_ZERO);
                ASSERT_NE(p, nullptr);
                char *a = (char *)page_address(p);
                EXPECT_EQ((uintptr_t)a % PAGE_SIZE, 0u);
                EXPECT_EQ(a[0] | a[PAGE_SIZE - 1], 0);
                memset(a, 0x5a, PAGE_SIZE);
                EXPECT_EQ(virt_to_page(a + 100), p);
                addrs.insert(a);
                blocks.insert((uintptr_t)a & ~(kBlock - 1));
        }
        EXPECT_EQ(addrs.size(), (size_t)kPages);
        EXPECT_LE(blocks.size(), kPages / kPerBlock + 1)
            << "pages of a peak are not carved from large blocks";
        EXPECT_EQ(live(MM_PAGES), (unsigned long)kPages);

        // A freed page is kept and comes back zeroed when asked.
        __free_page(pages[0]);
        struct page *again = alloc_page(GFP_KERNEL | __GFP_ZERO);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(((char *)page_address(again))[17], 0);
        pages[0] = again;
        for (int i = 2; i < kPages; i++)
                __free_page(pages[i]);
        EXPECT_EQ(live(MM_PAGES), 2u);

        // Two pages leak: the report counts them, and the next machine has
        // none and carves afresh.
        std::string report = shutdown();
        EXPECT_NE(report.find("pages: 2 still allocated"), std::string::npos) << report;
        ASSERT_EQ(machine_boot(), 0);
        EXPECT_EQ(live(MM_PAGES), 0u);
        struct page *fresh = alloc_page(GFP_KERNEL);
        ASSERT_NE(fresh, nullptr);
        memset(page_address(fresh), 1, PAGE_SIZE);
        __free_page(fresh);
        EXPECT_EQ(shutdown(), "");
}

// The first `n` CPUs this process may run on; fewer when it may use fewer.
std::vector<int> allowed_cpus(size_t n)
{
        cpu_set_t set;
        std::vector<int> cpus;

        if (sched_getaffinity(0, sizeof(set), &set))
                return cpus;
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < n; c++)
                if (CPU_ISSET(c, &set))
                        cpus.push_back(c);
        return cpus;
}

// Runs fn on a host thread kept on `cpu`; false when the host refuses.
bool run_on_cpu(int cpu, const std::function<void()> &fn)
{
        bool pinned = false;
        std::thread t([&] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pinned = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
                if (pinned)
                        fn();
        });
        t.join();
        return pinned;
}

// Pages allocated on one CPU and freed on another (a copy filled by a writer,
// written out by an I/O thread) come back to the first CPU's next
// allocations through the shared pool, more than a per-CPU set holds: none
// goes to the host and none is carved afresh.
TEST_F(Mm, PagesFreedOnAnotherCpuServeTheNextAllocations)
{
        constexpr int kPages = 3072; // whole large blocks, six sets' worth
        std::vector<int> cpus = allowed_cpus(2);
        if (cpus.size() < 2)
                GTEST_SKIP() << "needs two CPUs";
        std::vector<struct page *> pages(kPages);
        std::set<void *> seen;
        int reused = 0;

        for (int round = 0; round < 2; round++) {
                ASSERT_TRUE(run_on_cpu(cpus[0], [&] {
                        for (auto &p : pages) {
                                p = alloc_page(GFP_ATOMIC);
                                if (!p)
                                        return;
                                if (round)
                                        reused += seen.count(page_address(p)) ? 1 : 0;
                                else
                                        seen.insert(page_address(p));
                        }
                }));
                ASSERT_TRUE(
                    std::all_of(pages.begin(), pages.end(), [](struct page *p) { return p; }));
                EXPECT_EQ(live(MM_PAGES), (unsigned long)kPages);
                ASSERT_TRUE(run_on_cpu(cpus[1], [&] {
                        for (auto *p : pages)
                                __free_page(p);
                }));
                EXPECT_EQ(live(MM_PAGES), 0u);
        }
        EXPECT_EQ(reused, kPages);
        EXPECT_EQ(shutdown(), "");
}

// Threads on several CPUs allocating and freeing pages at once, each freeing
// some of another's: no page is ever handed to two holders (each checks the
// mark it wrote before letting go), and every page is counted back.
TEST_F(Mm, PagesSharedAcrossCpusAreNeverHandedOutTwice)
{
        constexpr int kThreads = 4;
        constexpr int kRounds = 300;
        constexpr int kBurst = 48;
        std::vector<int> cpus = allowed_cpus(kThreads);
        std::mutex handoff_lock;
        std::vector<struct page *> handoff; // handoff_lock
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;

        for (int t = 0; t < kThreads; t++)
                threads.emplace_back([&, t] {
                        if (!cpus.empty()) {
                                cpu_set_t one;
                                CPU_ZERO(&one);
                                CPU_SET(cpus[(size_t)t % cpus.size()], &one);
                                pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
                        }
                        std::vector<struct page *> mine;
                        for (int r = 0; r < kRounds; r++) {
                                for (int i = 0; i < kBurst; i++) {
                                        struct page *p = alloc_page(GFP_ATOMIC);
                                        if (!p) {
                                                bad++;
                                                continue;
                                        }
                                        memset(page_address(p), t + 1, PAGE_SIZE);
                                        mine.push_back(p);
                                }
                                std::vector<struct page *> theirs;
                                {
                                        std::lock_guard<std::mutex> g(handoff_lock);
                                        // Half of this burst goes to whoever
                                        // comes next; what others left here
                                        // is freed by this thread.
                                        theirs.swap(handoff);
                                        handoff.assign(mine.begin(), mine.begin() + kBurst / 2);
                                }
                                for (auto *p : theirs)
                                        __free_page(p);
                                for (size_t i = kBurst / 2; i < mine.size(); i++) {
                                        const unsigned char *a =
                                            (const unsigned char *)page_address(mine[i]);
                                        if (a[0] != t + 1 || a[PAGE_SIZE - 1] != t + 1)
                                                bad++;
                                        __free_page(mine[i]);
                                }
                                mine.clear();
                        }
                });
        for (auto &t : threads)
                t.join();
        for (auto *p : handoff)
                __free_page(p);
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(live(MM_PAGES), 0u);
        EXPECT_EQ(shutdown(), "");
}

// A page freed twice is a bug the allocator reports, carved or not.
TEST_F(Mm, FreeingAPageTwiceIsABug)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        struct page *p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        __free_page(p);
        EXPECT_DEATH(__free_page(p), "__free_pages: not the first page of a live block");
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a carved page is followed by a poisoned gap, and a
// freed page is poisoned: an overrun or a use after free is still caught.
TEST_F(Mm, CarvedPagesStillCatchOverrunsAndUseAfterFree)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        struct page *p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        char *volatile a = (char *)page_address(p);
        EXPECT_DEATH(a[PAGE_SIZE] = 1, "AddressSanitizer");
        // The gap is no page of the block.
        EXPECT_DEATH(virt_to_page(a + PAGE_SIZE),
                     "virt_to_page: address is not in allocated pages");
        __free_page(p);
        EXPECT_DEATH(a[0] = 1, "AddressSanitizer");
}
#endif

// An allocator of kept blocks under test: kmalloc, or a cache of `align`.
struct kept_case {
        const char *what;
        size_t size;
        size_t align;        // 0 for kmalloc
        unsigned long flags; // cache flags
        size_t expect_align; // every object's alignment
};
const kept_case kept_cases[] = {
    {"kmalloc", 100, 0, 0, ARCH_KMALLOC_MINALIGN},
    {"cache aligned to a cache line", 100, 0, SLAB_HWCACHE_ALIGN, 64},
    {"cache aligned to 32", 200, 32, 0, 32},
};

// Allocates (zeroed when `zero`) and frees the objects of one case.
struct kept_allocator {
        const kept_case &c;
        struct kmem_cache *cache = nullptr;

        explicit kept_allocator(const kept_case &kc) : c(kc)
        {
                if (c.align || c.flags)
                        cache = kmem_cache_create("mm_test_kept", c.size, c.align, c.flags, NULL);
        }
        ~kept_allocator()
        {
                if (cache)
                        kmem_cache_destroy(cache);
        }
        void *alloc(bool zero)
        {
                gfp_t gfp = GFP_KERNEL | (zero ? __GFP_ZERO : 0);
                return cache ? kmem_cache_alloc(cache, gfp) : kmalloc(c.size, gfp);
        }
        void free(void *p)
        {
                if (cache)
                        kmem_cache_free(cache, p);
                else
                        kfree(p);
        }
};

// Small objects, aligned or not, freed on a CPU serve that CPU's next
// allocations of their class, aligned and zeroed when asked, and are no live
// objects meanwhile.
TEST_F(Mm, FreedSmallObjectsServeTheNextAllocationsOfTheirCpu)
{
        constexpr int kObjects = 64;
        one_cpu pin;
        if (!pin.ok())
                GTEST_SKIP() << "cannot keep the test on one CPU";

        for (const auto &c : kept_cases) {
                SCOPED_TRACE(c.what);
                kept_allocator a(c);
                ASSERT_TRUE(c.align == 0 && c.flags == 0 ? true : a.cache != nullptr);
                std::set<void *> first;
                std::vector<void *> objs(kObjects);
                for (auto &p : objs) {
                        p = a.alloc(false);
                        ASSERT_NE(p, nullptr);
                        memset(p, 0xff, c.size);
                        first.insert(p);
                }
                for (void *p : objs)
                        a.free(p);
                EXPECT_EQ(live(MM_KMALLOC) + live(MM_CACHE_OBJECTS), 0u);
                int reused = 0;
                bool zeroed = true, aligned = true;
                for (auto &p : objs) {
                        p = a.alloc(true);
                        ASSERT_NE(p, nullptr);
                        reused += first.count(p) ? 1 : 0;
                        aligned = aligned && (uintptr_t)p % c.expect_align == 0;
                        for (size_t i = 0; i < c.size; i++)
                                zeroed = zeroed && ((unsigned char *)p)[i] == 0;
                }
                for (void *p : objs)
                        a.free(p);
                EXPECT_EQ(reused, kObjects);
                EXPECT_TRUE(zeroed);
                EXPECT_TRUE(aligned);
        }
        EXPECT_EQ(shutdown(), "");
}

// Objects allocated on one CPU and freed on another (a request's records,
// freed by the I/O thread that ends it) come back to the first CPU's next
// allocations: none goes to the host afresh.
TEST_F(Mm, SmallObjectsFreedOnAnotherCpuServeTheNextAllocations)
{
        constexpr int kObjects = 300; // several batches moved between the lists
        std::vector<int> cpus = allowed_cpus(2);
        if (cpus.size() < 2)
                GTEST_SKIP() << "needs two CPUs";

        for (const auto &c : kept_cases) {
                SCOPED_TRACE(c.what);
                kept_allocator a(c);
                std::vector<void *> objs(kObjects);
                std::set<void *> seen;
                int reused = 0;
                for (int round = 0; round < 2; round++) {
                        ASSERT_TRUE(run_on_cpu(cpus[0], [&] {
                                for (auto &p : objs) {
                                        p = a.alloc(false);
                                        if (round)
                                                reused += seen.count(p) ? 1 : 0;
                                        else
                                                seen.insert(p);
                                }
                        }));
                        ASSERT_TRUE(
                            std::all_of(objs.begin(), objs.end(), [](void *p) { return p; }));
                        ASSERT_TRUE(run_on_cpu(cpus[1], [&] {
                                for (void *p : objs)
                                        a.free(p);
                        }));
                }
                EXPECT_EQ(reused, kObjects);
        }
        EXPECT_EQ(shutdown(), "");
}

// A kept object still tells a second free from a first one.
TEST_F(Mm, FreeingAKeptObjectTwiceIsABug)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        for (const auto &c : kept_cases) {
                SCOPED_TRACE(c.what);
                kept_allocator a(c);
                void *p = a.alloc(false);
                ASSERT_NE(p, nullptr);
                a.free(p);
                EXPECT_DEATH(a.free(p), c.align || c.flags ? "kmem_cache_free" : "double free");
        }
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a kept block is poisoned past its header, and a block
// in use past the bytes asked for: an overrun into the class's slack or a use
// after free is still caught.
TEST_F(Mm, KeptObjectsStillCatchOverrunsAndUseAfterFree)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        for (const auto &c : kept_cases) {
                SCOPED_TRACE(c.what);
                kept_allocator a(c);
                for (int round = 0; round < 2; round++) { // a new block, then a kept one
                        char *volatile p = (char *)a.alloc(false);
                        ASSERT_NE(p, nullptr);
                        p[c.size - 1] = 1;
                        EXPECT_DEATH(p[c.size] = 1, "AddressSanitizer");
                        a.free(p);
                        EXPECT_DEATH(p[0] = 1, "AddressSanitizer");
                }
        }
}
#endif

#ifdef ZEL_DEBUG_CHECKS
TEST_F(Mm, VirtToPageOfKmallocMemoryIsABug)
{
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        void *p = kmalloc(PAGE_SIZE, GFP_KERNEL);
        EXPECT_DEATH(virt_to_page(p), "virt_to_page");
        kfree(p);
}
#endif

TEST_F(Mm, ZoneStatisticsCountAndResetAtBoot)
{
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
        inc_zone_page_state(pg, NR_FILE_DIRTY);
        inc_zone_page_state(pg, NR_FILE_DIRTY);
        dec_zone_page_state(pg, NR_FILE_DIRTY);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 1u);
        dec_zone_page_state(pg, NR_WRITEBACK); // below zero reads as 0
        EXPECT_EQ(global_page_state(NR_WRITEBACK), 0u);
        __free_page(pg);

        shutdown();
        ASSERT_EQ(machine_boot(), 0);
        EXPECT_EQ(global_page_state(NR_FILE_DIRTY), 0u);
}

// With the allocator exhausted, a pool hands out its reserve, then fails
// atomic callers; a returned element refills the reserve.
TEST_F(Mm, MempoolFallsBackOnReserve)
{
        mempool_t *pool = mempool_create(4, mempool_kmalloc, mempool_kfree, (void *)520);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(mempool_reserve_count(pool), 4);

        void *fresh = mempool_alloc(pool, GFP_ATOMIC); // from the allocator
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(mempool_reserve_count(pool), 4);

        fault_arm("kmalloc", NULL, 1, FAULT_REPEAT);
        void *got[4];
        for (auto &g : got) {
                g = mempool_alloc(pool, GFP_ATOMIC);
                ASSERT_NE(g, nullptr);
        }
        EXPECT_EQ(mempool_reserve_count(pool), 0);
        EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
        mempool_free(got[0], pool);
        EXPECT_EQ(mempool_reserve_count(pool), 1);
        got[0] = mempool_alloc(pool, GFP_ATOMIC);
        EXPECT_NE(got[0], nullptr);
        fault_reset();

        for (auto &g : got)
                mempool_free(g, pool);
        mempool_free(fresh, pool); // reserve full: goes back to kmalloc
        EXPECT_EQ(mempool_reserve_count(pool), 4);
        mempool_destroy(pool);
        EXPECT_EQ(shutdown(), "");
}

// A sleeping caller waits for an element instead of failing.
TEST_F(Mm, MempoolSleepingAllocWaitsForFree)
{
        mempool_t *pool = mempool_create_kmalloc_pool(1, 64);
        ASSERT_NE(pool, nullptr);
        fault_arm("kmalloc", NULL, 1, FAULT_REPEAT);
        void *held = mempool_alloc(pool, GFP_NOIO);
        ASSERT_NE(held, nullptr);

        std::atomic<bool> started{false};
        void *waited = nullptr;
        std::thread t([&] {
                started = true;
                waited = mempool_alloc(pool, GFP_NOIO);
        });
        while (!started)
                std::this_thread::yield();
        mempool_free(held, pool);
        t.join();
        EXPECT_EQ(waited, held);
        fault_reset();
        mempool_free(waited, pool);
        mempool_destroy(pool);
}

TEST_F(Mm, MempoolCreateFailureLeavesNothing)
{
        fault_arm("kmalloc", NULL, 3, FAULT_ONCE); // the third reserve element
        EXPECT_EQ(mempool_create_kmalloc_pool(8, 32), nullptr);
        EXPECT_EQ(live(MM_KMALLOC), 0u);
        EXPECT_EQ(live(MM_MEMPOOLS), 0u);

        struct kmem_cache *c = kmem_cache_create("mm_test_pool", 48, 0, 0, NULL);
        mempool_t *sp = mempool_create_slab_pool(2, c);
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(kmem_cache_live_objects(c), 2u);
        mempool_destroy(sp);
        EXPECT_EQ(kmem_cache_live_objects(c), 0u);
        kmem_cache_destroy(c);

        mempool_t *pp = mempool_create_page_pool(2, 1);
        ASSERT_NE(pp, nullptr);
        struct page *pg = (struct page *)mempool_alloc(pp, GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        mempool_free(pg, pp);
        mempool_destroy(pp);
        EXPECT_EQ(shutdown(), "");
}

// Many threads allocate and free from one cache; the accounting stays exact.
TEST_F(Mm, ConcurrentCacheUseKeepsAccounting)
{
        struct kmem_cache *c = kmem_cache_create("mm_test_mt", 128, 0, SLAB_HWCACHE_ALIGN, NULL);
        std::vector<std::thread> threads;

        for (int t = 0; t < 4; t++)
                threads.emplace_back([c, t] {
                        std::vector<void *> mine;
                        for (int i = 0; i < 2000; i++) {
                                void *p = kmem_cache_alloc(c, GFP_ATOMIC);
                                memset(p, t, 128);
                                mine.push_back(p);
                                if (i % 3 == 2) {
                                        kmem_cache_free(c, mine.back());
                                        mine.pop_back();
                                        kfree(kmalloc(i % 200 + 1, GFP_ATOMIC));
                                }
                        }
                        for (void *p : mine)
                                kmem_cache_free(c, p);
                });
        for (auto &t : threads)
                t.join();
        EXPECT_EQ(kmem_cache_live_objects(c), 0u);
        EXPECT_EQ(live(MM_CACHE_OBJECTS), 0u);
        EXPECT_EQ(live(MM_KMALLOC), 0u);
        kmem_cache_destroy(c);
        EXPECT_EQ(shutdown(), "");
}

} // namespace
