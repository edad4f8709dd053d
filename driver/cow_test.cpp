// Module load, unload and exit, the object caches with their fall-back, the
// allocation helpers and the control device's file operations, driven through
// the machine as the loader and an agent would drive them.

#include "driver/cow.h"
#include "driver/test_util.h"
#include "driver/fc.h"
#include "driver/session.h"
#include "driver/zeldriver.h"

#include "kernel/chrdev.h"
#include "kernel/machine.h"
#include "kernel/mm.h"
#include "kernel/syscalls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using zel_test::log_count;
using zel_test::log_lines;

// Logged once per load. The texts are counted with level 6 (KERN_INFO), while the error messages
// further down are counted with 3 (KERN_ERR).
const char *const kLoaded = "zel: INFO: zel driver loaded: 4.6.0 270, NR_CPUS: 5120";
// Comes from every unload, by command or by exit, whereas kUnloaded appears only when the module
// is really removed.
const char *const kShutdown = "zel: INFO: zel driver has been shutdown.";
const char *const kUnloaded = "zel: INFO: driver unloaded.";

// Returns the counters by value, so a test can keep a reading and compare it with a later one.
struct mm_usage usage_now()
{
        struct mm_usage u;

        mm_get_usage(&u);
        return u;
}

// Passes NULL for every detail of the node, since only the result of the lookup matters here.
bool node_exists(const char *path)
{
        return device_node_lookup(path, NULL, NULL, NULL, NULL) == 0;
}

// A fresh machine per test; every test must leave nothing behind.
class ModuleTest : public ::testing::Test
{
      protected:
        void SetUp() override
        {
                ASSERT_EQ(machine_boot(), 0);
        }
        void TearDown() override
        {
                // Whatever a test forgets to give back is counted here, so the leak is reported
                // against the test that caused it.
                int leaks = machine_shutdown();
                EXPECT_EQ(leaks, 0) << machine_leak_report();
        }
};

TEST_F(ModuleTest, LoadsAndUnloadsRepeatedly)
{
        // The second and third rounds start from what an exit left behind, which a single load
        // could not check.
        for (int i = 0; i < 3; i++) {
                // The counts below expect exactly 1 per round; with the old lines kept, the second
                // round would find 2.
                log_clear();
                ASSERT_EQ(insmod("zeldriver"), 0);
                EXPECT_EQ(log_count(kLoaded, 6), 1);
                // Exit leaves this at 1 (checked at the end of the round), so from the second
                // round on a 0 here means the load has reset it.
                EXPECT_EQ(atomic_read(&global_shutdown), 0);
                EXPECT_EQ(atomic_read(&shutdown_requested), 0);
                EXPECT_EQ(atomic_read(&users), 0);
                EXPECT_NE(record_cache, nullptr);
                EXPECT_NE(saved_cache, nullptr);
                EXPECT_NE(cl_cache, nullptr);
                EXPECT_NE(fc_cache, nullptr);
                EXPECT_NE(rb_cache, nullptr);
                EXPECT_NE(kor_bp_cache, nullptr);
                // The pool must hold its full reserve of 256 elements as soon as the load returns,
                // not only after first use.
                EXPECT_EQ(mempool_reserve_count(kor_bp_cache), KOR_BP_POOL_ELEMENTS);

                // The control node: character 120:0, root only.
                umode_t mode;
                dev_t dev;
                uid_t uid;
                ASSERT_EQ(device_node_lookup("/dev/zeldriver", &mode, &dev, &uid, NULL), 0);
                EXPECT_EQ(mode, S_IFCHR | 0600);
                // The number is written out rather than taken from ZEL_CHRDEV_MAJOR, so a changed
                // macro fails here instead of passing unnoticed.
                EXPECT_EQ(dev, MKDEV(120, 0));
                EXPECT_EQ(uid, 0u);

                ASSERT_EQ(rmmod("zeldriver"), 0);
                EXPECT_EQ(log_count(kShutdown, 6), 1);
                EXPECT_EQ(log_count(kUnloaded, 6), 1);
                // The driver's variables belong to the test program, so they can still be read
                // after the module is out.
                EXPECT_EQ(atomic_read(&global_shutdown), 1);
                EXPECT_FALSE(node_exists("/dev/zeldriver"));
                struct mm_usage u = usage_now();
                // An absolute 0, not a comparison with an earlier reading: it holds only while
                // nothing else on the machine owns a cache or a pool.
                EXPECT_EQ(u.objects[MM_CACHES], 0u);
                EXPECT_EQ(u.objects[MM_MEMPOOLS], 0u);
                // The pointer has to go back to NULL, because the allocation helpers choose
                // between cache and kmalloc by it; a stale one would lead them to a destroyed
                // cache.
                EXPECT_EQ(record_cache, nullptr);
                EXPECT_EQ(kor_bp_cache, nullptr);
        }
}

TEST_F(ModuleTest, DeclaresItsIdentity)
{
        // No insmod comes first: the identity belongs to the module's declaration and can be read
        // before any load.
        struct module *mod = find_module("zeldriver");

        ASSERT_NE(mod, nullptr);
        EXPECT_STREQ(mod->license, "Proprietary");
        EXPECT_STREQ(mod->description, "Linux Zel Driver");
        // The load message spells the same version as "4.6.0 270", so a new version or build
        // number has to be changed in both places, and in the build check of
        // OpenHandleKeepsTheModule.
        EXPECT_STREQ(mod->version, "4.6.0 build 270");
}

// State that lives in the module image is put back before each load, even if
// something changed it while the module was out.
TEST_F(ModuleTest, ReloadStartsFromTheImage)
{
        // A full load and exit come first, so that the load under test is a reload.
        ASSERT_EQ(insmod("zeldriver"), 0);
        ASSERT_EQ(rmmod("zeldriver"), 0);
        // These nodes live on the stack and need no initialisation, as list_add sets both of their
        // links. Once the reload has reset the heads, no list refers to them any more and they may
        // go out of scope.
        struct list_head strays[4];
        list_add(&strays[0], &session_list_head);
        list_add(&strays[1], &ct_list_head);
        list_add(&strays[2], &record_list);
        list_add(&strays[3], &cow_pids_list);
        // This value and the next two differ from what a load must set (0, 160 and THIS_MODULE),
        // so a reset that is left out shows up below.
        session_count = 7;
        zq_max_chunk_buffer = 1;
        cow_file_opts.owner = NULL;

        ASSERT_EQ(insmod("zeldriver"), 0);
        EXPECT_TRUE(list_empty(&session_list_head));
        EXPECT_TRUE(list_empty(&ct_list_head));
        EXPECT_TRUE(list_empty(&record_list));
        EXPECT_TRUE(list_empty(&cow_pids_list));
        EXPECT_EQ(session_count, 0);
        EXPECT_EQ(zq_max_chunk_buffer, 160u);
        // The owner is what lets an open file hold the module; with NULL, rmmod would not be
        // refused while a handle is open.
        EXPECT_EQ(cow_file_opts.owner, THIS_MODULE);
        EXPECT_EQ(atomic_read(&shutdown_requested), 0);
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

// Owner of the file-copy descriptors the tests allocate; only fc_count is used.
struct cow_session test_session;

// One named cache that cannot be created: logged, left NULL, and its records
// served by the general allocator; the load goes on.
struct cache_case {
        // Serves as the fault's filter, as the expected kmem_cache_name and as the test's name
        // suffix, so it may hold only letters, digits and underscores.
        const char *name;
        const char *message;
        // The address of the global pointer, not its value: the table is built before any load,
        // when the caches do not exist yet.
        kmem_cache_zq **cache;
        // A lower bound only, since both allocators may round the size up.
        size_t object_size;
        // Plain function pointers; the lambdas in the table convert to them only because they
        // capture nothing.
        void *(*alloc)(void);
        void (*put)(void *);
};

// A new named cache needs a row here to be covered by the fall-back test and by
// PresentCachesServeTheirRecords.
const cache_case kCaches[] = {
    {"kor_record_cache", "zel: ERROR: Could not create kor record cache.", &record_cache,
     sizeof(struct change_record), [] { return (void *)alloc_change_record(); },
     [](void *p) { put_change_record((struct change_record *)p); }},
    {"kor_saved_cache", "zel: ERROR: Could not create kor saved cache.", &saved_cache,
     sizeof(struct saved_info), [] { return (void *)alloc_saved_info(); },
     [](void *p) { put_saved_info((struct saved_info *)p); }},
    {"kor_chunk_list_cache", "zel: ERROR: Could not create kor cunk list cache.", &cl_cache,
     sizeof(struct chunk_list), [] { return (void *)alloc_chunk_list(); },
     [](void *p) { put_chunk_list((struct chunk_list *)p); }},
    {"kor_fc_cache", "zel: ERROR: Could not create kor fc cache.", &fc_cache,
     sizeof(struct file_copy), [] { return (void *)alloc_file_copy(&test_session); },
     [](void *p) { put_file_copy((struct file_copy *)p, &test_session); }},
    {"kor_rb_cache", "zel: ERROR: Could not create kor rb cache.", &rb_cache,
     sizeof(struct rb_cache), [] { return (void *)alloc_rb_cache(); },
     [](void *p) { put_rb_cache((struct rb_cache *)p); }},
};

class CacheFallbackTest : public ModuleTest, public ::testing::WithParamInterface<cache_case>
{
};

TEST_P(CacheFallbackTest, MissingCacheFallsBackToTheGeneralAllocator)
{
        const cache_case &c = GetParam();

        // Has to be armed before insmod, because the caches are created during the load.
        ASSERT_EQ(fault_arm("kmem_cache_create", c.name, 1, FAULT_ONCE), 0);
        ASSERT_EQ(insmod("zeldriver"), 0);
        EXPECT_EQ(log_count(c.message, 3), 1);
        EXPECT_EQ(log_count(kLoaded, 6), 1);
        EXPECT_EQ(*c.cache, nullptr);
        // One failed creation must not keep the load from creating the remaining caches, whether
        // they come before or after it.
        for (const cache_case &other : kCaches) {
                if (strcmp(other.name, c.name) == 0)
                        continue;
                ASSERT_NE(*other.cache, nullptr) << other.name;
                EXPECT_STREQ(kmem_cache_name(*other.cache), other.name);
                EXPECT_GE(kmem_cache_size(*other.cache), other.object_size);
        }

        // Read after the load, so that the single allocation below is the only difference: with 10
        // kmalloc objects before, 11 are expected during and 10 again after the put.
        struct mm_usage before = usage_now();
        void *obj = c.alloc();
        ASSERT_NE(obj, nullptr);
        struct mm_usage during = usage_now();
        EXPECT_EQ(during.objects[MM_KMALLOC], before.objects[MM_KMALLOC] + 1);
        // Together with the line above, this shows that the record came from kmalloc and not from
        // one of the other caches.
        EXPECT_EQ(during.objects[MM_CACHE_OBJECTS], before.objects[MM_CACHE_OBJECTS]);
        EXPECT_GE(ksize(obj), c.object_size);
        c.put(obj);
        EXPECT_EQ(usage_now().objects[MM_KMALLOC], before.objects[MM_KMALLOC]);
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

INSTANTIATE_TEST_SUITE_P(EachCache, CacheFallbackTest, ::testing::ValuesIn(kCaches),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, PresentCachesServeTheirRecords)
{
        ASSERT_EQ(insmod("zeldriver"), 0);
        for (const cache_case &c : kCaches) {
                struct mm_usage before = usage_now();
                void *obj = c.alloc();
                ASSERT_NE(obj, nullptr) << c.name;
                // Expecting exactly 1 also means that the load itself keeps no object of these
                // caches.
                EXPECT_EQ(kmem_cache_live_objects(*c.cache), 1u) << c.name;
                EXPECT_EQ(usage_now().objects[MM_KMALLOC], before.objects[MM_KMALLOC]) << c.name;
                c.put(obj);
                EXPECT_EQ(kmem_cache_live_objects(*c.cache), 0u) << c.name;
        }
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

// fc_count is the number of live descriptors of the session, whichever
// allocator served them; a failed allocation counts nothing.
TEST_F(ModuleTest, FileCopiesAreCountedOnTheirSession)
{
        ASSERT_EQ(insmod("zeldriver"), 0);
        // test_session is shared with the cache tests and outlives each of them, so the count is
        // set to a known start.
        atomic_set(&test_session.fc_count, 0);
        struct file_copy *a = alloc_file_copy(&test_session);
        struct file_copy *b = alloc_file_copy(&test_session);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(atomic_read(&test_session.fc_count), 2);
        // FAULT_REPEAT is needed: the helper retries once, so a single failure would be absorbed
        // and a third descriptor returned.
        ASSERT_EQ(fault_arm("kmem_cache", "kor_fc_cache", 1, FAULT_REPEAT), 0);
        EXPECT_EQ(alloc_file_copy(&test_session), nullptr);
        fault_reset();
        // Still 2, so a failed allocation leaves no count behind that nobody would ever drop.
        EXPECT_EQ(atomic_read(&test_session.fc_count), 2);
        put_file_copy(a, &test_session);
        put_file_copy(NULL, &test_session);
        // Two puts but one descriptor: 2 becomes 1, not 0, because putting NULL must not touch the
        // count.
        EXPECT_EQ(atomic_read(&test_session.fc_count), 1);
        put_file_copy(b, &test_session);
        EXPECT_EQ(atomic_read(&test_session.fc_count), 0);
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

// A load step that fails the whole load leaves no cache, pool or node behind,
// and the next load works.
struct load_failure {
        const char *label;
        const char *point;
        // With nullptr the fault is not tied to a name, so the row hits the first call at its
        // point. The mrf_hash row therefore depends on the hash being the load's first kmalloc; an
        // earlier one would fail a different step.
        const char *name;
        const char *message;
};

class LoadFailureTest : public ModuleTest, public ::testing::WithParamInterface<load_failure>
{
};

TEST_P(LoadFailureTest, FailedLoadLeavesNothingBehind)
{
        const load_failure &f = GetParam();
        // Taken before the load, so every kind of object can be compared, including kinds the
        // machine itself already uses.
        struct mm_usage before = usage_now();

        ASSERT_EQ(fault_arm(f.point, f.name, 1, FAULT_ONCE), 0);
        EXPECT_EQ(insmod("zeldriver"), -1);
        EXPECT_EQ(log_count(f.message, 3), 1);
        EXPECT_EQ(log_count(kLoaded, 6), 0);
        // find_module also finds a module that is not loaded, so its result alone would prove
        // nothing.
        EXPECT_FALSE(module_is_live(find_module("zeldriver")));
        EXPECT_FALSE(node_exists("/dev/zeldriver"));
        struct mm_usage after = usage_now();
        for (int kind = 0; kind < MM_NR_KINDS; kind++)
                EXPECT_EQ(after.objects[kind], before.objects[kind])
                    << mm_kind_name((enum mm_kind)kind);
        EXPECT_STREQ(mm_leak_report(), "");
        EXPECT_EQ(record_cache, nullptr);
        EXPECT_EQ(kor_bp_cache, nullptr);

        // No fault_reset is needed, as FAULT_ONCE was used up by the failed load.
        ASSERT_EQ(insmod("zeldriver"), 0);
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, LoadFailureTest,
    ::testing::Values(
        load_failure{"mrf_hash", "kmalloc", nullptr, "zel: ERROR: Could not init mrf hash!"},
        load_failure{"pool", "mempool", nullptr, "zel: ERROR: Could not create kor bp cache."},
        load_failure{"chrdev", "chrdev", "zeldriver",
                     "zel: ERROR: Could not register char device."}),
    [](const auto &info) { return std::string(info.param.label); });

// Another driver already owns the control major: the load fails cleanly.
TEST_F(ModuleTest, TakenMajorFailsTheLoad)
{
        static const struct file_operations other_fops = {};

        // Only minor 0 is taken, yet that is enough: the driver asks for minors 0 to 255 of the
        // same major, and the ranges overlap in that one number.
        ASSERT_EQ(__register_chrdev(120, 0, 1, "other", &other_fops), 0);
        EXPECT_EQ(insmod("zeldriver"), -1);
        EXPECT_EQ(log_count("zel: ERROR: Could not register char device.", 3), 1);
        EXPECT_EQ(usage_now().objects[MM_CACHES], 0u);
        EXPECT_EQ(usage_now().objects[MM_MEMPOOLS], 0u);
        __unregister_chrdev(120, 0, 1, "other");
}

// Every allocation of the load failing in turn: the load either succeeds or
// fails with nothing left, never half-built.
TEST_F(ModuleTest, LoadSurvivesEveryAllocationFailure)
{
        const struct mm_usage base = usage_now();
        // The sweep runs this repeatedly with a different call failing, so each run has to end
        // where it began; otherwise later runs would be compared with a wrong base.
        auto scenario = [&base] {
                int err = insmod("zeldriver");
                // A load can succeed despite the fault, for instance when a missing cache is
                // replaced by kmalloc; it must then be removed again before the counting.
                if (err == 0)
                        EXPECT_EQ(rmmod("zeldriver"), 0);
                else
                        EXPECT_EQ(err, -1);
                struct mm_usage u = usage_now();
                for (int kind = 0; kind < MM_NR_KINDS; kind++)
                        EXPECT_EQ(u.objects[kind], base.objects[kind])
                            << mm_kind_name((enum mm_kind)kind);
        };
        EXPECT_GT(fault_sweep("alloc", scenario), 1);
        // An exact number, so a cache added to the load or taken from it changes it, while the
        // sweep above only has to make more than one run.
        EXPECT_EQ(fault_sweep("kmem_cache_create", scenario), 6);
}

TEST_F(ModuleTest, OpenHandleKeepsTheModule)
{
        ASSERT_EQ(insmod("zeldriver"), 0);
        int fd1 = sys_open("/dev/zeldriver", O_RDWR);
        ASSERT_GE(fd1, 0);
        int fd2 = sys_open("/dev/zeldriver", O_RDONLY);
        ASSERT_GE(fd2, 0);
        EXPECT_EQ(atomic_read(&users), 2);

        // Refused before exit runs, which is why neither the log line nor the removal of the node
        // may be seen.
        EXPECT_EQ(rmmod("zeldriver"), -EBUSY);
        EXPECT_EQ(log_count(kUnloaded, 6), 0);
        EXPECT_TRUE(node_exists("/dev/zeldriver"));

        EXPECT_EQ(sys_close(fd1), 0);
        EXPECT_EQ(atomic_read(&users), 1);
        // One remaining handle is as good as two: the module is held until the last close.
        EXPECT_EQ(rmmod("zeldriver"), -EBUSY);
        // Still fully served.
        struct version_info vi = {};
        EXPECT_EQ(sys_ioctl(fd2, IOCTL_GET_VERSION, (unsigned long)&vi), 0);
        EXPECT_EQ(vi.build, 270u);

        EXPECT_EQ(sys_close(fd2), 0);
        EXPECT_EQ(atomic_read(&users), 0);
        EXPECT_EQ(rmmod("zeldriver"), 0);
        EXPECT_EQ(log_count(kUnloaded, 6), 1);
}

TEST_F(ModuleTest, ReadWritePollMmapDoNothing)
{
        ASSERT_EQ(insmod("zeldriver"), 0);
        int fd = sys_open("/dev/zeldriver", O_RDWR);
        ASSERT_GE(fd, 0);

        char buf[64];
        // A known fill, so that a read which returns 0 but still writes into the buffer is
        // noticed.
        memset(buf, 0x5a, sizeof(buf));
        EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 0);
        for (char c : buf)
                ASSERT_EQ(c, 0x5a);
        EXPECT_EQ(sys_write(fd, buf, sizeof(buf)), 0);
        // NULL with a length of 16 gives 0 and not -EFAULT, so the handlers do not touch the
        // buffer at all.
        EXPECT_EQ(sys_read(fd, NULL, 16), 0);
        EXPECT_EQ(sys_write(fd, NULL, 16), 0);

        // Takes a reference of its own on the file, which the fput below must drop before the
        // module can be removed.
        struct file *file = fget(fd);
        ASSERT_NE(file, nullptr);
        // Called straight through f_op with NULL, which works only as long as the handlers ignore
        // these arguments.
        EXPECT_EQ(file->f_op->poll(file, NULL), 0u);
        EXPECT_EQ(file->f_op->mmap(file, NULL), 0);
        EXPECT_EQ(file->f_op->llseek, nullptr);
        EXPECT_EQ(file->f_op->compat_ioctl, nullptr);
        EXPECT_EQ(file->f_pos, 0);
        fput(file);

        EXPECT_EQ(sys_close(fd), 0);
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

// Unload by command stops accepting sessions and may run again; exit then
// unloads once more and removes the module.
TEST_F(ModuleTest, UnloadCommandThenRemoval)
{
        ASSERT_EQ(insmod("zeldriver"), 0);
        int fd = sys_open("/dev/zeldriver", O_RDWR);
        ASSERT_GE(fd, 0);
        // Works with the handle still open, unlike rmmod: the command stops the sessions but
        // leaves the device in place.
        EXPECT_EQ(sys_ioctl(fd, IOCTL_UNLOAD, 0), 0);
        EXPECT_EQ(atomic_read(&shutdown_requested), 1);
        EXPECT_EQ(log_count(kShutdown, 6), 1);
        // Commands are still served after the unload.
        struct version_info vi = {};
        EXPECT_EQ(sys_ioctl(fd, IOCTL_GET_VERSION, (unsigned long)&vi), 0);
        EXPECT_EQ(sys_ioctl(fd, IOCTL_UNLOAD, 0), 0);
        // The log is not cleared in this test, so the count adds up: 1 and 2 from the commands, 3
        // from the exit.
        EXPECT_EQ(log_count(kShutdown, 6), 2);
        EXPECT_EQ(sys_close(fd), 0);

        ASSERT_EQ(rmmod("zeldriver"), 0);
        EXPECT_EQ(log_count(kShutdown, 6), 3);
        EXPECT_EQ(log_count(kUnloaded, 6), 1);
}

// One failed try is retried at once; two fail the allocation. The cache
// helpers never sleep, so they work with a spinlock held.
struct retry_case {
        const char *label;
        const char *point;
        const char *name;
        void *(*alloc)(void);
        void (*put)(void *);
};

class RetryTest : public ModuleTest, public ::testing::WithParamInterface<retry_case>
{
};

TEST_P(RetryTest, RetriesOnceThenFails)
{
        const retry_case &r = GetParam();

        ASSERT_EQ(insmod("zeldriver"), 0);

        ASSERT_EQ(fault_arm(r.point, r.name, 1, FAULT_ONCE), 0);
        void *obj = r.alloc();
        EXPECT_NE(obj, nullptr);
        // Confirms that the fault really fired; otherwise a helper that never passes this point
        // would also return an object.
        EXPECT_EQ(fault_hits(r.point, r.name), 1u);
        r.put(obj);

        // The first stage already made two calls, one failed and one good; the 2 expected below
        // must cover the second stage alone.
        fault_reset();
        ASSERT_EQ(fault_arm(r.point, r.name, 1, FAULT_REPEAT), 0);
        EXPECT_EQ(r.alloc(), nullptr);
        // Exactly two calls: one try and one retry, with no further looping under lasting failure.
        EXPECT_EQ(fault_calls(r.point, r.name), 2u);
        // A repeating fault stays armed until it is reset, so it has to be cleared before anything
        // else allocates.
        fault_reset();

        ASSERT_EQ(rmmod("zeldriver"), 0);
}

// alloc_rb_wl and alloc_one_page may sleep, so their retry is checked here but they are left out
// of CacheHelpersDoNotSleep.
INSTANTIATE_TEST_SUITE_P(
    EachHelper, RetryTest,
    ::testing::Values(retry_case{"change_record", "kmem_cache", "kor_record_cache",
                                 [] { return (void *)alloc_change_record(); },
                                 [](void *p) { put_change_record((struct change_record *)p); }},
                      retry_case{"rb_cache", "kmem_cache", "kor_rb_cache",
                                 [] { return (void *)alloc_rb_cache(); },
                                 [](void *p) { put_rb_cache((struct rb_cache *)p); }},
                      retry_case{"common_without_cache", "kmalloc", nullptr,
                                 [] { return alloc_common(NULL, 200); },
                                 [](void *p) { free_common(NULL, p); }},
                      retry_case{"rb_wl", "kmalloc", nullptr, [] { return (void *)alloc_rb_wl(); },
                                 [](void *p) { put_rbwl((struct rb_wl *)p); }},
                      retry_case{"one_page", "page", nullptr,
                                 [] { return (void *)alloc_one_page(); },
                                 [](void *p) { __free_page((struct page *)p); }}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(ModuleTest, CacheHelpersDoNotSleep)
{
        static spinlock_t lock;

        spin_lock_init(&lock);
        ASSERT_EQ(insmod("zeldriver"), 0);
        // Code that holds a spinlock must not sleep, so every helper call below is made inside
        // such a section.
        spin_lock(&lock);
        struct change_record *cr = alloc_change_record();
        struct saved_info *si = alloc_saved_info();
        struct chunk_list *cl = alloc_chunk_list();
        struct rb_cache *rbc = alloc_rb_cache();
        void *plain = alloc_common(NULL, 64);
        spin_unlock(&lock);
        EXPECT_TRUE(cr && si && cl && rbc && plain);
        // The puts get a locked section of their own, since freeing must not sleep either.
        spin_lock(&lock);
        put_change_record(cr);
        put_saved_info(si);
        put_chunk_list(cl);
        put_rb_cache(rbc);
        free_common(NULL, plain);
        // Only the NULL case is tried here, as getting a real read node could sleep.
        put_rbwl(NULL);
        spin_unlock(&lock);
        ASSERT_EQ(rmmod("zeldriver"), 0);
}

} // namespace
