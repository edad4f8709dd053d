// The zeldriver module: load, unload and exit, the module-wide state, the
// named object caches with their allocation helpers, and the file operations
// of the control device.

#include "driver/cow.h"

#include "driver/clone.h"
#include "driver/control_session.h"
#include "driver/fc.h"
#include "driver/mrf.h"
#include "driver/records.h"
#include "driver/session.h"
#include "driver/watchdog.h"
#include "driver/zeldriver.h"
#include "kernel/chrdev.h"
#include "kernel/module.h"
#include "kernel/moduleparam.h"
#include "kernel/time.h"
#include "kernel/printk.h"

// Registers a character device whose ioctl calls go to cow_ioctl, while its read, write, poll and
// mmap entries do no work. zel_init prepares shared state, the mrf hash, the caches and the pool
// before registering the device, because commands can arrive from then on. zel_exit raises
// global_shutdown, stops the thread in lock_debug_thread_task, runs zel_unload, and only
// afterwards removes the device and the caches. The allocation helpers choose between slab cache
// and kmalloc by testing the cache pointer, so that pointer must not change while records are
// outstanding. The users count ties tracking to open handles: the last release clears it.
ZEL_MODULE("zeldriver");
MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Linux Zel Driver");
MODULE_VERSION("4.6.0 build 270");

// ---------------------------------------------------------------------------
// Module-wide state.

LIST_HEAD(session_list_head);
int session_count;
LIST_HEAD(ct_list_head);
// Used as a mutex (initial count 1). zel_unload holds it for the whole teardown.
struct semaphore workLock;
struct semaphore session_list_lock;
struct semaphore session_work_lock;
LIST_HEAD(record_list);
spinlock_t record_list_lock;
atomic_t record_list_lenght;
atomic_t record_list_unblock;
wait_queue_head_t record_list_wait_queue;
LIST_HEAD(cow_pids_list);
spinlock_t cow_thread_lock;
// Reads 1 from the start of zel_init until the device is registered, and again from the start of
// zel_exit.
atomic_t global_shutdown;
// Cleared at load and set to 1 by zel_unload once it owns workLock. It stays 1 even when
// zel_unload returns early because sessions could not be stopped.
atomic_t shutdown_requested;
atomic_t users;
// NULL means there is no thread to stop; zel_exit tests this before calling kthread_stop.
struct task_struct *lock_debug_thread_task;
wait_queue_head_t lock_wait;
atomic_t lock_wait_count;
atomic_t lock_print_count;
struct completion lock_wait_done;
atomic_t total_cow_pages;
unsigned long zq_max_chunk_buffer = ZQ_MAX_CHUNK_BUFFER;
unsigned long max_cow_pages = ZEL_MAX_COW_PAGES;
// Mode 0644 lets root change the value through sysfs while the module runs, so code using it must
// expect it to differ from one read to the next.
module_param(max_cow_pages, ulong, 0644);
MODULE_PARM_DESC(max_cow_pages, "most pages held by copies not yet in the backing files, all "
                                "sessions together; writers wait past it (0: no bound; default "
                                "32768)");
atomic_t cow_pages_waiters;
atomic_t cow_pages_freed;
wait_queue_head_t cow_pages_wait;

// For these five caches NULL is a working state: alloc_common and free_common then use kmalloc and
// kfree.
kmem_cache_zq *record_cache;
kmem_cache_zq *saved_cache;
kmem_cache_zq *cl_cache;
kmem_cache_zq *fc_cache;
kmem_cache_zq *rb_cache;
// Unlike the five caches above, this pool has no fallback: zel_init fails when it cannot be
// created.
mempool_t *kor_bp_cache;

// No seek and no 32-bit compatibility entry; owner is set at load.
struct file_operations cow_file_opts = {
    .owner = NULL,
    .llseek = NULL,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .compat_ioctl = NULL,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
    .fsync = NULL,
};

// Puts back the image values of the items a load finds in place, so that a
// module loaded again starts as the first load did. Runs before zel_init, in
// the loader's context, with nothing of the module reachable.
static void zel_reset_image(void)
{
        INIT_LIST_HEAD(&session_list_head);
        session_count = 0;
        INIT_LIST_HEAD(&ct_list_head);
        INIT_LIST_HEAD(&record_list);
        INIT_LIST_HEAD(&cow_pids_list);
        zq_max_chunk_buffer = ZQ_MAX_CHUNK_BUFFER;
        ACCESS_ONCE(max_cow_pages) = ZEL_MAX_COW_PAGES;
        cow_file_opts.owner = NULL;
        lock_debug_thread_task = NULL;
        // A pointer left over from an earlier load would be taken for a live cache by
        // alloc_common, so each must be NULL until zel_create_caches sets it.
        record_cache = NULL;
        saved_cache = NULL;
        cl_cache = NULL;
        fc_cache = NULL;
        rb_cache = NULL;
        kor_bp_cache = NULL;
        clone_reset_image();
}

// ---------------------------------------------------------------------------
// Object caches.

// Creates the five named caches, each of its record's size on the cache line.
// A cache that cannot be created stays NULL and its records come from the
// general allocator. May sleep.
static void zel_create_caches(void)
{
        record_cache = kmem_cache_create("kor_record_cache", sizeof(struct change_record), 0,
                                         SLAB_HWCACHE_ALIGN, NULL);
        if (!record_cache)
                printk(KERN_ERR "%s: ERROR: Could not create kor record cache.\n", ZEL_LOG_PREFIX);

        saved_cache = kmem_cache_create("kor_saved_cache", sizeof(struct saved_info), 0,
                                        SLAB_HWCACHE_ALIGN, NULL);
        if (!saved_cache)
                printk(KERN_ERR "%s: ERROR: Could not create kor saved cache.\n", ZEL_LOG_PREFIX);

        cl_cache = kmem_cache_create("kor_chunk_list_cache", sizeof(struct chunk_list), 0,
                                     SLAB_HWCACHE_ALIGN, NULL);
        if (!cl_cache)
                printk(KERN_ERR "%s: ERROR: Could not create kor cunk list cache.\n",
                       ZEL_LOG_PREFIX);

        fc_cache = kmem_cache_create("kor_fc_cache", sizeof(struct file_copy), 0,
                                     SLAB_HWCACHE_ALIGN, NULL);
        if (!fc_cache)
                printk(KERN_ERR "%s: ERROR: Could not create kor fc cache.\n", ZEL_LOG_PREFIX);

        // The variable and the struct share a name. The struct keyword in sizeof matters: without
        // it the size would be that of the pointer, not of the record.
        rb_cache =
            kmem_cache_create("kor_rb_cache", sizeof(struct rb_cache), 0, SLAB_HWCACHE_ALIGN, NULL);
        if (!rb_cache)
                printk(KERN_ERR "%s: ERROR: Could not create kor rb cache.\n", ZEL_LOG_PREFIX);
}

// Destroys the caches and the reserve pool that exist, in the fixed order, and
// clears each pointer. Accepts a partly built set. May sleep.
static void zel_destroy_caches(void)
{
        // Records must have been returned before this point. Once a pointer is NULL, free_common
        // would pass a slab record to kfree.
        kmem_cache_destroy(record_cache);
        record_cache = NULL;
        kmem_cache_destroy(saved_cache);
        saved_cache = NULL;
        kmem_cache_destroy(cl_cache);
        cl_cache = NULL;
        kmem_cache_destroy(rb_cache);
        rb_cache = NULL;
        kmem_cache_destroy(fc_cache);
        fc_cache = NULL;
        mempool_destroy(kor_bp_cache);
        kor_bp_cache = NULL;
}

// GFP_ATOMIC never sleeps, so this may be called with a spinlock held. size counts only when cache
// is NULL, and must then be the full record size. The memory is not zeroed, so the caller has to
// fill every field it later reads.
void *alloc_common(kmem_cache_zq *cache, size_t size)
{
        void *ptr;

        ptr = cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
        if (ptr)
                return ptr;
        // One immediate second try, from the same source as the first. NULL from here is final and
        // the caller must handle it.
        return cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
}

// cache must hold the same value as when ptr was allocated, since that value alone decides which
// allocator gets the memory back.
void free_common(kmem_cache_zq *cache, void *ptr)
{
        if (cache)
                kmem_cache_free(cache, ptr);
        else
                kfree(ptr);
}

struct change_record *alloc_change_record(void)
{
        return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

void put_change_record(struct change_record *cr)
{
        free_common(record_cache, cr);
}

struct saved_info *alloc_saved_info(void)
{
        return (struct saved_info *)alloc_common(saved_cache, sizeof(struct saved_info));
}

void put_saved_info(struct saved_info *si)
{
        free_common(saved_cache, si);
}

struct chunk_list *alloc_chunk_list(void)
{
        return (struct chunk_list *)alloc_common(cl_cache, sizeof(struct chunk_list));
}

void put_chunk_list(struct chunk_list *cl)
{
        free_common(cl_cache, cl);
}

// Marks the new record as RB_CACHE_ALONE, so slot never holds leftover memory; the other fields
// are left unset.
struct rb_cache *alloc_rb_cache(void)
{
        struct rb_cache *rbc = (struct rb_cache *)alloc_common(rb_cache, sizeof(struct rb_cache));

        if (rbc)
                rbc->slot = RB_CACHE_ALONE;
        return rbc;
}

void put_rb_cache(struct rb_cache *rbc)
{
        free_common(rb_cache, rbc);
}

// Raises fc_count only when the allocation succeeded, so a failed call needs no matching
// put_file_copy.
struct file_copy *alloc_file_copy(struct cow_session *cs)
{
        struct file_copy *fc = (struct file_copy *)alloc_common(fc_cache, sizeof(struct file_copy));

        if (fc)
                atomic_inc(&cs->fc_count);
        return fc;
}

// cs must be the session given to alloc_file_copy, or two sessions' counts go wrong. A NULL fc
// returns before the decrement, because it was never counted.
void put_file_copy(struct file_copy *fc, struct cow_session *cs)
{
        if (!fc)
                return;
        free_common(fc_cache, fc);
        atomic_dec(&cs->fc_count);
}

// GFP_NOIO may sleep, so unlike the alloc_common helpers this must not be called under a spinlock.
// It does keep memory reclaim from starting new I/O on the caller's behalf.
struct rb_wl *alloc_rb_wl(void)
{
        struct rb_wl *rbwl = (struct rb_wl *)kmalloc(sizeof(*rbwl), GFP_NOIO);

        if (!rbwl)
                rbwl = (struct rb_wl *)kmalloc(sizeof(*rbwl), GFP_NOIO);
        return rbwl;
}

void put_rbwl(struct rb_wl *rbwl)
{
        kfree(rbwl);
}

// Stops the build if the header flags change value. The two sets differ only in bit 0x20.
static_assert(ZEL_PAGE_GFP == 0x650 && ZEL_PAGE_GFP_RESERVE == 0x670, "page allocation flags");

// Returns a single page (order 0). The reserve flags are used only after the ordinary attempt
// fails, and NULL is still possible.
struct page *alloc_one_page(void)
{
        struct page *page = alloc_pages(ZEL_PAGE_GFP, 0);

        if (!page)
                page = alloc_pages(ZEL_PAGE_GFP_RESERVE, 0);
        return page;
}

// Writes exactly len bytes to dst, always ending in a zero, and cuts a longer name. With len 8,
// "abc" gives n = 3 and five zero bytes, while a ten-character name keeps seven characters and one
// zero. len must be at least 1, because len - 1 would wrap at 0. Filling the whole tail keeps old
// memory contents out of dst.
void copy_name(char *dst, const char *src, size_t len)
{
        size_t n = strnlen(src, len - 1);

        memcpy(dst, src, n);
        memset(dst + n, 0, len - n);
}

// ---------------------------------------------------------------------------
// Control device.

int cow_open(struct inode *inode, struct file *file)
{
        (void)inode;
        (void)file;
        // Balanced by the decrement in cow_release; open never fails, so each handle counts
        // exactly once.
        atomic_inc(&users);
        return 0;
}

int cow_release(struct inode *inode, struct file *file)
{
        (void)inode;
        (void)file;
        // Exactly one closer sees the count reach 0: tracking is no longer
        // complete for anybody once the last agent handle is gone.
        if (atomic_dec_and_test(&users)) {
                clear_all_cts();
                safe_flush_changed_records();
        }
        return 0;
}

long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg)
{
        // The unlocked entry point receives no inode, so cow_ioctl gets NULL as its first
        // argument.
        return cow_ioctl(NULL, file, cmd, arg);
}

// Returning 0 tells the reader it is at end of file; buf is left untouched.
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
        (void)file;
        (void)buf;
        (void)count;
        (void)ppos;
        return 0;
}

ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
        (void)file;
        (void)buf;
        (void)count;
        (void)ppos;
        return 0;
}

// Reports no events and registers on no wait queue, so the device never wakes a poller.
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait)
{
        (void)file;
        (void)wait;
        return 0;
}

int cow_mmap(struct file *file, struct vm_area_struct *vma)
{
        (void)file;
        (void)vma;
        return 0;
}

// ---------------------------------------------------------------------------
// Load, unload and exit.

void zel_lock_heartbeat(void)
{
        // The count rises before the wake-up, so a sleeper that rechecks it on waking finds it
        // changed.
        atomic_inc(&lock_wait_count);
        wake_up(&lock_wait);
}

struct lazy_beat lazy_beat;

// Stores now, then beats unconditionally; any limit on how often this happens is up to the caller.
// ACCESS_ONCE makes the compiler emit the store as one access, for readers that take no lock.
void lazy_heartbeat(unsigned long now)
{
        ACCESS_ONCE(lazy_beat.at) = now;
        zel_lock_heartbeat();
}

// May sleep without being interruptible. The beat comes only after the semaphore is obtained, so a
// blocked wait produces none. The caller must release sem with up.
void down_heartbeat(struct semaphore *sem)
{
        down(sem);
        zel_lock_heartbeat();
}

// Sets the state that load owns to its starting values. Nothing of the module
// is reachable yet. Never sleeps.
static void zel_init_state(void)
{
        // Starts as shut down; zel_init lowers it once everything is in place.
        atomic_set(&global_shutdown, 1);
        atomic_set(&shutdown_requested, 0);
        atomic_set(&users, 0);
        sema_init(&session_list_lock, 1);
        sema_init(&session_work_lock, 1);
        sema_init(&workLock, 1);
        spin_lock_init(&cow_thread_lock);
        spin_lock_init(&record_list_lock);
        atomic_set(&total_cow_pages, 0);
        atomic_set(&cow_pages_waiters, 0);
        atomic_set(&cow_pages_freed, 0);
        init_waitqueue_head(&cow_pages_wait);
        atomic_set(&record_list_lenght, 0);
        atomic_set(&record_list_unblock, 0);
        init_waitqueue_head(&record_list_wait_queue);
        // Commands may arrive as soon as the control device is registered, and
        // Unload and ListLokcs wake lock_wait: it must be ready before that.
        init_waitqueue_head(&lock_wait);
        init_completion(&lock_wait_done);
}

// Returns 0, or -1 for any failure, whatever code the failing step gave. Every failure leaves
// through one label, which works because zel_destroy_caches copes with caches that were never
// created.
int zel_init(void)
{
        int err;

        zel_init_state();

        if (!init_mrf_hash()) {
                printk(KERN_ERR "%s: ERROR: Could not init mrf hash!\n", ZEL_LOG_PREFIX);
                goto out_destroy_caches;
        }

        zel_create_caches();

        // Keeps KOR_BP_POOL_ELEMENTS buffers in reserve. mempool_kmalloc takes the element size
        // through the pool's data pointer, hence the cast of a number to void *.
        kor_bp_cache = mempool_create(KOR_BP_POOL_ELEMENTS, mempool_kmalloc, mempool_kfree,
                                      (void *)(size_t)KOR_BP_ELEMENT_SIZE);
        if (!kor_bp_cache) {
                printk(KERN_ERR "%s: ERROR: Could not create kor bp cache.\n", ZEL_LOG_PREFIX);
                goto out_destroy_caches;
        }

        // Must be set before registering: the owner lets the kernel hold a module reference for
        // each open handle, so the code cannot be unloaded while one exists.
        cow_file_opts.owner = THIS_MODULE;
        err = __register_chrdev(ZEL_CHRDEV_MAJOR, 0, ZEL_CHRDEV_MINORS, ZEL_CHRDEV_NAME,
                                &cow_file_opts);
        if (err < 0) {
                printk(KERN_ERR "%s: ERROR: Could not register char device.\n", ZEL_LOG_PREFIX);
                goto out_destroy_caches;
        }

        printk(KERN_INFO "%s: INFO: zel driver loaded: %d.%d.%d %d, NR_CPUS: %d\n", ZEL_LOG_PREFIX,
               ZEL_VERSION_MAJOR, ZEL_VERSION_MINOR, ZEL_VERSION_MAINT, ZEL_VERSION_BUILD, NR_CPUS);

        atomic_set(&global_shutdown, 0);
        atomic_set(&lock_wait_count, 0);
        atomic_set(&lock_print_count, 0);
        lock_debug_start();
        return 0;

out_destroy_caches:
        zel_destroy_caches();
        free_mrf_hash();
        return -1;
}

// Returns 0 when everything is stopped and 1 when sessions remain. It takes workLock itself, so a
// caller already holding it would deadlock.
int zel_unload(void)
{
        down_heartbeat(&workLock);
        atomic_set(&shutdown_requested, 1);
        // Sessions go first. If one cannot be stopped, tracking, records and the mrf hash are all
        // left in place, since nothing below has run yet.
        if (stop_all_zel_sessions()) {
                printk(KERN_ERR "%s: ERROR: could not stop all zel sessions!\n", ZEL_LOG_PREFIX);
                up(&workLock);
                return 1;
        }
        stop_all_cts();
        shutdown_flush_changed_recores();
        free_mrf_hash();
        printk(KERN_INFO "%s: INFO: zel driver has been shutdown.\n", ZEL_LOG_PREFIX);
        up(&workLock);
        return 0;
}

void zel_exit(void)
{
        atomic_set(&global_shutdown, 1);
        if (lock_debug_thread_task) {
                // kthread_stop waits until the thread has exited, so it no longer runs while the
                // state below is torn down.
                kthread_stop(lock_debug_thread_task);
                lock_debug_thread_task = NULL;
        }
        zel_unload();
        // The major, minor range and name must match those given to __register_chrdev in zel_init.
        __unregister_chrdev(ZEL_CHRDEV_MAJOR, 0, ZEL_CHRDEV_MINORS, ZEL_CHRDEV_NAME);
        free_device_users();
        // Comes after the other teardown steps, since records they release must go back to caches
        // that still exist.
        zel_destroy_caches();
        printk(KERN_INFO "%s: INFO: driver unloaded.\n", ZEL_LOG_PREFIX);
}

zel_module_image_reset(zel_reset_image);
module_init(zel_init);
module_exit(zel_exit);
