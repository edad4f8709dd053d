// The zeldriver module frame: module-wide state, object caches and the control
// device.
//
// Everything here exists once per loaded module. Load (zel_init) sets the
// state up in a fixed order, exit (zel_exit) tears it down; zel_unload stops
// what sessions may hold and is also reachable from the Unload command. The
// request paths draw their small records from the named object caches through
// the alloc_/put_ pairs below, which never sleep and fall back to the general
// allocator when a cache could not be created.
#pragma once

#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/block.h"
#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/mm.h"
#include "kernel/rbtree.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "kernel/time.h"

#include "driver/zeldriver.h"

struct cow_session;
struct cow_chunk;
struct if_chunk;
struct ct_session;
struct file_copy;
struct wl_stripe;
struct poll_table_struct;
struct vm_area_struct;

// First %s of every log line.
#define ZEL_LOG_PREFIX "zel"

// The control character device: 256 minors from 0, under this name.
#define ZEL_CHRDEV_MAJOR  ZEL_CONTROL_MAJOR
#define ZEL_CHRDEV_MINORS 256
#define ZEL_CHRDEV_NAME   ZEL_CONTROL_NAME

// Reserve pool: 256 elements the size of the kernel's bio pair record.
#define KOR_BP_POOL_ELEMENTS 256
#define KOR_BP_ELEMENT_SIZE  520

// Page allocation flags of alloc_one_page(): no filesystem recursion, no
// warning, retry hard; the second try may also use the emergency reserves.
#define ZEL_PAGE_GFP         (GFP_NOFS | __GFP_NOWARN | __GFP_REPEAT)
#define ZEL_PAGE_GFP_RESERVE (ZEL_PAGE_GFP | __GFP_HIGH)

// Chunk copies a session's I/O threads may have queued at once.
#define ZQ_MAX_CHUNK_BUFFER 160

// Default of the max_cow_pages parameter: 32768 pages (128 MiB with 4 KiB
// pages) of copies not yet in the backing files, all sessions together.
#define ZEL_MAX_COW_PAGES 32768UL
// A writer held back by max_cow_pages gives up, failing its session, when no
// copy page at all was freed for this long.
#define ZEL_COW_PAGES_STALL_MSEC 30000
// How often a held-back writer looks again whether its session's I/O threads
// are still there.
#define ZEL_COW_PAGES_RECHECK_MSEC 100

typedef struct kmem_cache kmem_cache_zq;

// ---------------------------------------------------------------------------
// Records of the named caches.

// One queued changed extent. Lives on record_list (guarded by record_list_lock)
// from queueing to delivery or discard.
struct change_record {
        u64 major;
        u64 minor;
        sector_t start_sector;
        sector_t num_sectors;
        struct ct_session *cts; // not counted: tracking sessions live until unload
        struct list_head list;  // in record_list
};

// A read node: a chunk whose snapshot reads are being served from the origin,
// as registered in one stripe (readers on other CPUs may have nodes of their
// own for the same chunk in theirs). Every field but `done` and `wait` is
// guarded by the write_list_lock of stripe `st`.
struct rb_wl {
        struct rb_node node;  // in its stripe's write_locks or write_locked tree
        sector_t n;           // chunk number, the tree key
        sector_t reads;       // snapshot reads on the origin not yet completed
        sector_t writes;      // origin writes waiting for the reads, or not yet let go
        struct wl_stripe *st; // the stripe it lives in, set when linked
        atomic_t done;        // raised when reads drops to 0
        wait_queue_head_t wait;
        struct rb_wl *spare_next; // next on the stripe's spare list while unused
};

// One (session, chunk) entry of a request; owned by the request's handler.
struct chunk_list {
        sector_t chunk;
        struct cow_session *cs;
        struct cow_chunk *cc;
        struct if_chunk *ic; // one reference held by the entry
        struct rb_wl *rbwl;
        struct saved_info *si; // a read's record for its origin read, or NULL
        struct bio *bio;
        int new_ic; // 1 when this entry made ic and must perform the copy
        struct list_head list;
};

// Fields of a request saved while the driver borrows it.
struct saved_info {
        struct completion *event; // not used
        unsigned int bi_size;
        sector_t bi_sector;
        void *bi_private;
        bio_end_io_t *bi_end_io;
        struct block_device *bi_bdev;
        unsigned short bi_idx;
        int count;                        // not used
        make_request_fn *savedMRF;        // not used
        struct block_device *target_bdev; // not used
        struct cow_session *cs;           // the session, for the completion
        struct rb_wl *rbwl;               // read node the request is on, or NULL
        unsigned int copied;              // not used
        struct saved_info *spare_next;    // next on a stripe's spare list while unused
};

// One node of a per-request page tree: a node of its own (alloc_rb_cache) or
// one of a block of nodes allocated together by cache_pages, freed with the
// last of them to leave the tree.
struct rb_cache {
        struct rb_node node;
        sector_t n;          // origin sector, from the whole disk's start, of the page
        struct page *p;      // a copy page there (one reference of it)
        unsigned short slot; // place in its block, RB_CACHE_ALONE for a node of its own
        unsigned short held; // in a block's first node: its nodes still in a tree
};
#define RB_CACHE_ALONE ((unsigned short)~0)

// ---------------------------------------------------------------------------
// Module-wide state. Items commented "image" are reset to their image value
// before every load.

extern struct list_head session_list_head; // image; guarded by session_list_lock
extern int session_count;                  // image; changed under workLock
extern struct list_head ct_list_head;      // image; guarded by session_list_lock
extern struct semaphore workLock;
extern struct semaphore session_list_lock;
extern struct semaphore session_work_lock;
extern struct list_head record_list; // image; guarded by record_list_lock
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct list_head cow_pids_list; // image; guarded by cow_thread_lock
extern spinlock_t cow_thread_lock;
extern atomic_t global_shutdown;
extern atomic_t shutdown_requested;
extern atomic_t users;
extern struct task_struct *lock_debug_thread_task;
extern wait_queue_head_t lock_wait;
extern atomic_t lock_wait_count;
extern atomic_t lock_print_count;
extern struct completion lock_wait_done;
extern atomic_t total_cow_pages;
// Module parameter: the most pages copies may hold before they reach the
// backing files; past it a writer that needs a copy waits for the I/O threads
// to write some out. 0: no bound. Read with ACCESS_ONCE.
extern unsigned long max_cow_pages;
// Writers waiting under max_cow_pages; the I/O threads do not hold their
// copies back while it is non-zero.
extern atomic_t cow_pages_waiters;
// Copy pages freed so far: the progress a waiting writer watches.
extern atomic_t cow_pages_freed;
// Where writers wait for copy pages to be freed.
extern wait_queue_head_t cow_pages_wait;
extern unsigned long zq_max_chunk_buffer; // image

extern struct file_operations cow_file_opts; // image; owner set at load

// Set at load, destroyed at exit; NULL when creation failed.
extern kmem_cache_zq *record_cache;
extern kmem_cache_zq *saved_cache;
extern kmem_cache_zq *cl_cache;
extern kmem_cache_zq *fc_cache;
extern kmem_cache_zq *rb_cache;
extern mempool_t *kor_bp_cache;

// ---------------------------------------------------------------------------
// Module entry points. All run in process context and may sleep.

// Loads the module: 0, or -1 with nothing of the module left behind.
int zel_init(void);
// Unloads the module; cannot fail.
void zel_exit(void);
// Stops what the sessions hold, under workLock: 0 when all was released, 1 when
// a session could not be stopped.
int zel_unload(void);

// Heartbeat for the watchdog, right after taking one of the watched semaphores.
// Never sleeps.
void zel_lock_heartbeat(void);
#define ZEL_LAZY_BEAT_JIFFIES (HZ / 10)
// Jiffies of the last lazy heartbeat. Read by every such request, written
// once per period: two requests of one period may both beat, which does no
// harm. On a line of its own, so that no write of a neighbour takes it from
// the readers.
struct lazy_beat {
        unsigned long at;
} ____cacheline_aligned;
extern struct lazy_beat lazy_beat;
// The beat of zel_lock_heartbeat_lazy() at jiffies `now`. Never sleeps.
void lazy_heartbeat(unsigned long now);
// The heartbeat of a request that was served without taking a semaphore: at
// most one every ZEL_LAZY_BEAT_JIFFIES, so that a busy origin still keeps the
// watchdog from its silence report while the requests themselves write no
// shared counter; a read of jiffies and one compare while no beat is due.
// Never sleeps.
static inline void zel_lock_heartbeat_lazy(void)
{
        unsigned long now = jiffies;

        if (likely(now - ACCESS_ONCE(lazy_beat.at) < ZEL_LAZY_BEAT_JIFFIES))
                return;
        lazy_heartbeat(now);
}

// Takes `sem` with down() and then gives the watchdog its heartbeat: the one
// way every request and command path takes the driver's semaphores
// (workLock, session_list_lock, session_work_lock, an in-flight chunk's
// real_lock and virt_lock). May sleep.
void down_heartbeat(struct semaphore *sem);

// ---------------------------------------------------------------------------
// Allocation helpers.

// One object of `cache` (or `size` bytes from kmalloc when the cache is NULL),
// GFP_ATOMIC with one immediate retry. Never sleeps; not zeroed; NULL when both
// tries failed.
void *alloc_common(kmem_cache_zq *cache, size_t size);
// Returns `ptr` to `cache`, or to kfree when the cache is NULL. Accepts NULL.
void free_common(kmem_cache_zq *cache, void *ptr);

// Per-record pairs over alloc_common/free_common. Never sleep.
struct change_record *alloc_change_record(void);
void put_change_record(struct change_record *cr);
struct saved_info *alloc_saved_info(void);
void put_saved_info(struct saved_info *si);
struct chunk_list *alloc_chunk_list(void);
void put_chunk_list(struct chunk_list *cl);
struct rb_cache *alloc_rb_cache(void);
void put_rb_cache(struct rb_cache *rbc);
// A file-copy descriptor for session `cs`, counted in cs->fc_count while it
// lives; put_file_copy frees it and then drops the count.
struct file_copy *alloc_file_copy(struct cow_session *cs);
void put_file_copy(struct file_copy *fc, struct cow_session *cs);

// A read node from kmalloc with GFP_NOIO, one immediate retry. May sleep; never
// starts I/O. Not zeroed.
struct rb_wl *alloc_rb_wl(void);
// Frees a read node; accepts NULL.
void put_rbwl(struct rb_wl *rbwl);

// One page (order 0) for chunk copies and the snapshot cache, or NULL. May
// sleep; never recurses into the filesystem.
struct page *alloc_one_page(void);

// Copies at most `len` - 1 characters of the possibly unterminated `src` into
// `dst` (`len` bytes) and fills the rest of `dst` with zeros, so that nothing
// of what the field held before follows the terminator. Never sleeps.
void copy_name(char *dst, const char *src, size_t len);

// ---------------------------------------------------------------------------
// Control device (file operations in cow.cpp, dispatch in control.cpp).

int cow_open(struct inode *inode, struct file *file);
int cow_release(struct inode *inode, struct file *file);
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);

// Dispatches one command by exact number; returns the handler's result, or -1
// for an unknown number. Takes no lock; may sleep. `inode` and `file` are unused.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// Command handlers: `arg` is the agent's record address. May sleep.
int handle_ioctlStartZel(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);

// Requests a watchdog listing of held locks; returns 0 at once. Never sleeps.
int ioctl_list_locks(void);

// Fills `vi` with the driver's version. Never sleeps.
void ioctl_get_version(struct version_info *vi);
