// Memory: the general allocator, virtually contiguous memory, object caches,
// pages, zone statistics and memory pools.
//
// Every allocator honours its GFP mask: a mask with __GFP_WAIT (GFP_KERNEL,
// GFP_NOFS, GFP_NOIO) may sleep and checks with might_sleep() that the caller
// may; a mask without it (GFP_ATOMIC) never sleeps and may be used with
// spinlocks held and from completion context. Every allocator asks its fault
// point first ("kmalloc", "vmalloc", "page", "mempool", "kmem_cache" and
// "kmem_cache_create" with the cache name) and fails as on exhaustion when told
// to; __GFP_NOFAIL masks are never failed. Every live object is accounted by
// kind; whatever is still allocated at machine shutdown lands in the leak
// report (and is released, so the next machine starts empty). Facilities that
// shut down after memory (order below SUBSYS_ORDER_MM) therefore must not hold
// objects of these allocators.
#pragma once

#include "kernel/list.h"
#include "kernel/types.h"

// GFP bits, with the values of the kernel this layer stands in for.
#define __GFP_DMA        0x01u
#define __GFP_HIGHMEM    0x02u
#define __GFP_DMA32      0x04u
#define __GFP_MOVABLE    0x08u
#define __GFP_WAIT       0x10u // may sleep
#define __GFP_HIGH       0x20u // may use the emergency reserves
#define __GFP_IO         0x40u // may start physical I/O
#define __GFP_FS         0x80u // may call into the filesystem
#define __GFP_COLD       0x100u
#define __GFP_NOWARN     0x200u // no failure warning in the log
#define __GFP_REPEAT     0x400u // try hard
#define __GFP_NOFAIL     0x800u // never fails
#define __GFP_NORETRY    0x1000u
#define __GFP_MEMALLOC   0x2000u
#define __GFP_COMP       0x4000u
#define __GFP_ZERO       0x8000u // returns zeroed memory
#define __GFP_NOMEMALLOC 0x10000u

#define GFP_NOWAIT   (GFP_ATOMIC & ~__GFP_HIGH)
#define GFP_ATOMIC   (__GFP_HIGH)
#define GFP_NOIO     (__GFP_WAIT)
#define GFP_NOFS     (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL   (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER     (GFP_KERNEL)
#define GFP_HIGHUSER (GFP_KERNEL | __GFP_HIGHMEM)

// Largest kmalloc() size: 4 MiB.
#define KMALLOC_SHIFT_MAX 22
#define KMALLOC_MAX_SIZE  (1UL << KMALLOC_SHIFT_MAX)
// kmalloc(0) returns this distinct non-NULL pointer, which kfree() accepts.
#define ZERO_SIZE_PTR         ((void *)16)
#define ZERO_OR_NULL_PTR(x)   ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
#define ARCH_KMALLOC_MINALIGN 16
#define L1_CACHE_BYTES        64
#define SMP_CACHE_BYTES       L1_CACHE_BYTES
#define ____cacheline_aligned __attribute__((__aligned__(SMP_CACHE_BYTES)))

// General allocator. Returns NULL on failure, for sizes above KMALLOC_MAX_SIZE
// (logged unless __GFP_NOWARN) and when the "kmalloc" fault point fires.
// Memory is 16-byte aligned and owned by the caller until kfree().
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
// n objects of `size` bytes, zeroed; NULL when n * size overflows.
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
// Copies of a string or a buffer, owned by the caller; NULL for a NULL source.
char *kstrdup(const char *s, gfp_t flags);
char *kstrndup(const char *s, size_t max, gfp_t flags);
void *kmemdup(const void *src, size_t len, gfp_t flags);
// Frees kmalloc() memory (or an object of any cache). Accepts NULL and
// ZERO_SIZE_PTR. Never sleeps.
void kfree(const void *ptr);
// Usable size of a kmalloc() allocation.
size_t ksize(const void *ptr);

// Virtually contiguous memory. May sleep. Fault point "vmalloc". NULL for a
// size of 0 or one above VMALLOC_MAX_SIZE.
#define VMALLOC_MAX_SIZE (1UL << 30)
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
// Frees vmalloc() memory; accepts NULL. May sleep.
void vfree(const void *addr);

// Object caches.
#define SLAB_HWCACHE_ALIGN   0x00002000UL // align objects on the cache line (64 bytes)
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_PANIC           0x00040000UL // BUG() when the cache cannot be created
#define SLAB_MEM_SPREAD      0x00100000UL

struct kmem_cache;

// Creates a cache of `size`-byte objects aligned on `align` (and on 64 bytes
// with SLAB_HWCACHE_ALIGN); `ctor`, if given, runs on each new object. The name
// is copied. Returns NULL for a NULL name, a size of 0 or above
// KMALLOC_MAX_SIZE, and when "kmem_cache_create" fires for this name. May sleep.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *));
// Destroys a cache; accepts NULL. Objects still allocated are logged and put in
// the leak report, and the cache then lives on until machine shutdown so that
// late frees stay valid. May sleep.
void kmem_cache_destroy(struct kmem_cache *cachep);
// One object, or NULL when "kmem_cache" fires for the cache's name. Takes no
// global lock. Sleeps only as the mask allows.
void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags);
void *kmem_cache_zalloc(struct kmem_cache *cachep, gfp_t flags);
// Returns `objp` (NULL accepted) to its cache; BUG() for an object of another
// cache. Never sleeps.
void kmem_cache_free(struct kmem_cache *cachep, void *objp);
// Object size of the cache.
unsigned int kmem_cache_size(struct kmem_cache *cachep);
// Name of the cache, as given to kmem_cache_create().
const char *kmem_cache_name(struct kmem_cache *cachep);
// Objects of the cache allocated now (for tests and the watchdog).
unsigned long kmem_cache_live_objects(struct kmem_cache *cachep);

#define KMEM_CACHE(__struct, __flags)                                                              \
        kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct),        \
                          (__flags), NULL)

// Pages.
#define PAGE_SHIFT        12
#define PAGE_SIZE         (1UL << PAGE_SHIFT)
#define PAGE_MASK         (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr)  (((unsigned long)(addr) + PAGE_SIZE - 1) & PAGE_MASK)
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
// Orders 0 .. MAX_ORDER - 1 exist.
#define MAX_ORDER 11

typedef unsigned long pgoff_t;
struct address_space;

// Page flag bits in page->flags.
enum pageflags {
        PG_locked,
        PG_error,
        PG_referenced,
        PG_uptodate,
        PG_dirty,
        PG_lru,
        PG_private,
        PG_writeback,
        PG_reserved,
};

// Descriptor of one page of memory. The fields belong to whoever allocated the
// page; the layer reads none of them except `vaddr`.
struct page {
        unsigned long flags;           // PG_* bits, changed with the atomic helpers below
        struct address_space *mapping; // owner's use
        pgoff_t index;                 // owner's use (page number in its object)
        unsigned long private_;        // owner's use (page_private / set_page_private)
        struct list_head lru;          // owner's use (lists of pages)
        void *vaddr;                   // the page's memory; set by the allocator
        int _count;                    // references (page_count); 1 from alloc_pages
};

#define page_private(page)        ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (unsigned long)(v))

// Atomic page flag helpers: SetPageDirty(page), PageDirty(page), ...
#define ZEL_PAGEFLAG(uname, lname)                                                                 \
        static inline bool Page##uname(const struct page *page)                                    \
        {                                                                                          \
                return __atomic_load_n(&page->flags, __ATOMIC_ACQUIRE) & (1UL << PG_##lname);      \
        }                                                                                          \
        static inline void SetPage##uname(struct page *page)                                       \
        {                                                                                          \
                __atomic_fetch_or(&page->flags, 1UL << PG_##lname, __ATOMIC_ACQ_REL);              \
        }                                                                                          \
        static inline void ClearPage##uname(struct page *page)                                     \
        {                                                                                          \
                __atomic_fetch_and(&page->flags, ~(1UL << PG_##lname), __ATOMIC_ACQ_REL);          \
        }                                                                                          \
        static inline bool TestSetPage##uname(struct page *page)                                   \
        {                                                                                          \
                return __atomic_fetch_or(&page->flags, 1UL << PG_##lname, __ATOMIC_ACQ_REL) &      \
                       (1UL << PG_##lname);                                                        \
        }                                                                                          \
        static inline bool TestClearPage##uname(struct page *page)                                 \
        {                                                                                          \
                return __atomic_fetch_and(&page->flags, ~(1UL << PG_##lname), __ATOMIC_ACQ_REL) &  \
                       (1UL << PG_##lname);                                                        \
        }
ZEL_PAGEFLAG(Locked, locked)
ZEL_PAGEFLAG(Error, error)
ZEL_PAGEFLAG(Uptodate, uptodate)
ZEL_PAGEFLAG(Dirty, dirty)
ZEL_PAGEFLAG(Private, private)
ZEL_PAGEFLAG(Writeback, writeback)
ZEL_PAGEFLAG(Reserved, reserved)
#undef ZEL_PAGEFLAG

// 2^order contiguous pages (page-aligned memory, descriptors page[0..2^order-1]),
// or NULL for order >= MAX_ORDER and when the "page" fault point fires.
// Descriptors are zeroed; the memory is zeroed only with __GFP_ZERO.
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
// Drops a reference of pages from alloc_pages() (same order) and frees them
// with the last one; accepts NULL. BUG() for a page with no reference left.
// Never sleeps.
void __free_pages(struct page *page, unsigned int order);
#define __free_page(page) __free_pages((page), 0)

// References of a page: alloc_pages() hands out one, get_page() adds one,
// put_page() (as __free_page) drops one and frees the page with the last.
// page_count() orders what its caller does next after the drops it sees, so
// a holder that reads 1 may write the page that another holder read before
// letting go. Never sleep; any context.
static inline int page_count(struct page *page)
{
        return __atomic_load_n(&page->_count, __ATOMIC_ACQUIRE);
}
static inline void get_page(struct page *page)
{
        __atomic_fetch_add(&page->_count, 1, __ATOMIC_RELAXED);
}
#define put_page(page) __free_pages((page), 0)
// The same through addresses.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);
#define free_page(addr) free_pages((addr), 0)

// The memory of a page.
static inline void *page_address(const struct page *page)
{
        return page->vaddr;
}
// The descriptor of the page holding `addr`, which must lie in memory from
// alloc_pages(); BUG() for any other address. Never sleeps.
struct page *virt_to_page(const void *addr);
// Pages are always mapped: kmap is page_address.
static inline void *kmap(struct page *page)
{
        return page_address(page);
}
static inline void kunmap(struct page *page)
{
        (void)page;
}
// An atomic mapping, as on a kernel without high memory: page_address, with
// page faults disabled and preemption counted on the calling task until the
// matching kunmap_atomic(). Nothing in between may sleep (the debug checks
// abort, naming the mapping); a task that reaches a sleep, the return to user
// space, the end of its thread function or of a completion with a mapping not
// undone is reported. Never sleeps; any context.
void *kmap_atomic(struct page *page);
// Undoes the newest kmap_atomic() of the task; takes the address it returned.
// BUG() without one. Never sleeps.
void kunmap_atomic(void *addr);
// The kernel takes the mapped address, never the page: passing the page is a
// build error there too.
void kunmap_atomic(struct page *page) = delete;

// Copies one page through two atomic mappings. Never sleeps.
static inline void copy_highpage(struct page *to, struct page *from)
{
        void *vfrom = kmap_atomic(from);
        void *vto = kmap_atomic(to);

        memcpy(vto, vfrom, PAGE_SIZE);
        kunmap_atomic(vto);
        kunmap_atomic(vfrom);
}

// Smallest order whose pages hold `size` bytes.
static inline int get_order(unsigned long size)
{
        int order = 0;

        size = (size - 1) >> PAGE_SHIFT;
        while (size) {
                order++;
                size >>= 1;
        }
        return order;
}

// Zone page statistics, machine-wide, reset at boot. Never sleep.
enum zone_stat_item {
        NR_FREE_PAGES,
        NR_FILE_PAGES,
        NR_FILE_DIRTY,
        NR_WRITEBACK,
        NR_VM_ZONE_STAT_ITEMS
};
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
#define __inc_zone_page_state inc_zone_page_state
#define __dec_zone_page_state dec_zone_page_state
// Current value; 0 while the count is negative.
unsigned long global_page_state(enum zone_stat_item item);

// Memory pools: a reserve of min_nr elements that mempool_alloc() falls back on
// when the underlying allocator fails.
typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);
typedef struct mempool_s mempool_t;

// Creates a pool and fills its reserve with min_nr elements from alloc_fn
// (GFP_KERNEL). NULL when "mempool" fires or the reserve cannot be filled.
// May sleep.
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                          void *pool_data);
// Frees the reserve and the pool; accepts NULL. Every element must have been
// returned. May sleep.
void mempool_destroy(mempool_t *pool);
// One element: from alloc_fn first, then from the reserve. With __GFP_WAIT it
// waits for a returned element instead of failing; without it, NULL when both
// are exhausted (and when "mempool" fires).
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
// Returns `element` (NULL accepted) to the reserve if it is short, else to
// free_fn; wakes a waiting allocator. Never sleeps.
void mempool_free(void *element, mempool_t *pool);
// Elements in the reserve now.
int mempool_reserve_count(mempool_t *pool);

// Element allocators: kmalloc of (size_t)pool_data bytes, objects of the
// kmem_cache pool_data, pages of order (long)pool_data.
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size);
mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc);
mempool_t *mempool_create_page_pool(int min_nr, int order);

// Accounting of live memory by kind, for tests and the leak report.
enum mm_kind {
        MM_KMALLOC,       // kmalloc objects (bytes: requested sizes)
        MM_VMALLOC,       // vmalloc areas
        MM_PAGES,         // pages (objects: pages, not blocks)
        MM_CACHE_OBJECTS, // objects of every cache
        MM_CACHES,        // caches not yet freed (destroyed ones with live objects too)
        MM_MEMPOOLS,      // pools not yet destroyed
        MM_NR_KINDS
};
struct mm_usage {
        unsigned long objects[MM_NR_KINDS];
        unsigned long bytes[MM_NR_KINDS];
};
// Live objects and bytes of each kind now. Never sleeps.
void mm_get_usage(struct mm_usage *usage);
// Name of a kind ("kmalloc", "vmalloc", "pages", "kmem_cache objects", ...).
const char *mm_kind_name(enum mm_kind kind);
// The leak report of this machine: one line per leak recorded by
// kmem_cache_destroy() so far and, after machine shutdown, one line per kind
// and per cache that still had objects. "" when nothing leaked. The text stays
// valid until the next boot, shutdown or cache destroy.
const char *mm_leak_report(void);
