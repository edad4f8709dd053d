// The general allocator, vmalloc, pages, zone statistics and the live-object
// accounting shared by every allocator of the layer.
//
// Each object is one host block (kept per CPU for reuse when small, poisoned
// for AddressSanitizer while kept) behind an `mm_obj` header that records its
// kind, size and cache and links it into one of MM_SHARDS lists. A shard is picked by address, so
// threads allocating at once rarely meet on a shard lock and no call takes a
// global lock. The lists let machine shutdown report and release what leaked.
#include "kernel/mm_internal.h"
#include "kernel/sched_internal.h"

#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "kernel/zel_counter.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <atomic>
#include <vector>
#include <sched.h>
#include <sys/mman.h>
#include <cstring>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>

namespace
{

struct mm_shard {
        alignas(64) std::mutex lock;
        struct list_head objs; // mm_obj.link of the shard's live objects; lock
        mm_shard()
        {
                INIT_LIST_HEAD(&objs);
        }
};

mm_shard shards[MM_SHARDS];

// Live objects and bytes by kind; sharded counters, no lock.
zel_counter live_objects[MM_NR_KINDS];
zel_counter live_bytes[MM_NR_KINDS];

// The leak report of this machine; report_lock.
std::mutex report_lock;
std::string report;

// Zone statistics; sharded counters, reset at boot.
zel_counter zone_stats[NR_VM_ZONE_STAT_ITEMS];

// A shard for key `k`, all of its bits mixed in: the host allocator gives each
// thread an arena aligned to a large power of two, so the threads' objects
// and pages differ in high bits and share the low ones.
unsigned int shard_hash(unsigned long k)
{
        return (unsigned int)(((k * 0x9e3779b97f4a7c15UL) >> 32) % MM_SHARDS);
}

unsigned int shard_of(const void *p)
{
        return shard_hash((unsigned long)p >> 6);
}

struct page_chunk;

// Descriptor block of one alloc_pages() allocation; its header is what the
// shard lists hold.
struct page_block {
        struct mm_obj hdr; // kind MM_PAGES, size in bytes
        unsigned int order;
        void *mem;
        struct page *pages;       // 1 << order descriptors, allocated after the block
        struct page_chunk *chunk; // the large block it was carved from, or NULL
};

// Page frame number -> descriptor, for virt_to_page(); sharded by frame.
struct frame_shard {
        alignas(64) std::mutex lock;
        std::unordered_map<unsigned long, struct page *> frames; // lock
};
frame_shard frame_shards[MM_SHARDS];

frame_shard &frame_shard_of(unsigned long pfn)
{
        return frame_shards[shard_hash(pfn)];
}

void map_frames(struct page_block *b)
{
        unsigned long pfn = (unsigned long)b->mem >> PAGE_SHIFT;

        for (unsigned long i = 0; i < (1UL << b->order); i++) {
                frame_shard &fs = frame_shard_of(pfn + i);
                std::lock_guard<std::mutex> guard(fs.lock);
                fs.frames[pfn + i] = &b->pages[i];
        }
}

void unmap_frames(struct page_block *b)
{
        unsigned long pfn = (unsigned long)b->mem >> PAGE_SHIFT;

        for (unsigned long i = 0; i < (1UL << b->order); i++) {
                frame_shard &fs = frame_shard_of(pfn + i);
                std::lock_guard<std::mutex> guard(fs.lock);
                fs.frames.erase(pfn + i);
        }
}

struct page *lookup_frame(const void *addr)
{
        unsigned long pfn = (unsigned long)addr >> PAGE_SHIFT;
        frame_shard &fs = frame_shard_of(pfn);
        std::lock_guard<std::mutex> guard(fs.lock);
        auto it = fs.frames.find(pfn);

        return it == fs.frames.end() ? NULL : it->second;
}

// Warns about a failed allocation unless the mask asks for silence.
void warn_alloc_failed(const char *what, size_t size, gfp_t gfp)
{
        if (gfp & __GFP_NOWARN)
                return;
        printk(KERN_WARNING "%s: allocation failure: %zu bytes, mode:0x%x\n", what, size, gfp);
}

} // namespace

void mm_obj_track(struct mm_obj *obj, enum mm_kind kind, size_t size, void *base,
                  struct kmem_cache *cache)
{
        obj->base = base;
        obj->size = size;
        obj->cache = cache;
        obj->magic = MM_OBJ_LIVE;
        obj->kind = (u16)kind;
        obj->shard = (u16)shard_of(obj);
        {
                mm_shard &s = shards[obj->shard];
                std::lock_guard<std::mutex> guard(s.lock);
                list_add(&obj->link, &s.objs);
        }
        live_objects[kind].add(kind == MM_PAGES ? (long)(size >> PAGE_SHIFT) : 1);
        live_bytes[kind].add((long)size);
}

void mm_obj_untrack(struct mm_obj *obj)
{
        enum mm_kind kind = (enum mm_kind)obj->kind;

        {
                mm_shard &s = shards[obj->shard];
                std::lock_guard<std::mutex> guard(s.lock);
                list_del(&obj->link);
        }
        obj->magic = MM_OBJ_FREE;
        live_objects[kind].add(-(kind == MM_PAGES ? (long)(obj->size >> PAGE_SHIFT) : 1));
        live_bytes[kind].add(-((long)obj->size));
}

struct mm_obj *mm_obj_of(const void *ptr)
{
        return (struct mm_obj *)((char *)ptr - sizeof(struct mm_obj));
}

// Small host blocks kept for reuse by size class and CPU. Objects are often
// freed by another thread than the one that allocated them (a request's
// records by the I/O thread that ends it), and the host allocator then takes
// the other thread's arena lock against that thread's own allocations; kept
// blocks go back to the freeing CPU's list and serve its next allocations.
// A class is keyed by its block size and its alignment: blocks of unaligned
// objects come from malloc, blocks of objects aligned up to a cache line
// (SLAB_HWCACHE_ALIGN caches) from posix_memalign at a cache line, their
// header then ending at kObjAlign. Under AddressSanitizer a kept block is
// poisoned past its header (which stays readable, so that a second free is
// still reported as one), and a block in use past the bytes asked for, so
// that a use after free or an overrun is still caught.
namespace
{

constexpr size_t kObjClassBytes = 64;
constexpr int kObjClasses = 16;  // blocks of 64 .. 1024 bytes with the header
constexpr size_t kObjAlign = 64; // alignment of the aligned classes' blocks
constexpr size_t kObjKeepPerClass = 4096;
constexpr int kObjShards = 16;
constexpr size_t kObjStealBatch = 64; // blocks moved to an empty list at once

// Any alignment above ARCH_KMALLOC_MINALIGN and up to kObjAlign puts the
// header's end at kObjAlign, never at the block's start: that offset tells an
// aligned kept block from an unaligned one and from a larger alignment's.
static_assert(sizeof(struct mm_obj) > kObjAlign / 2 && sizeof(struct mm_obj) <= kObjAlign,
              "every alignment of the aligned classes ends the header at kObjAlign");

struct obj_cache_shard {
        alignas(64) std::mutex lock;
        std::vector<void *> blocks[2 * kObjClasses]; // unaligned, then aligned; lock
};
obj_cache_shard obj_cache[kObjShards];

// The class of a block of `bytes` (header included), aligned at kObjAlign or
// not, or -1 when none is kept for it.
int obj_class(size_t bytes, bool aligned)
{
        size_t c = (bytes + kObjClassBytes - 1) / kObjClassBytes;

        if (!c || c > (size_t)kObjClasses)
                return -1;
        return (int)c - 1 + (aligned ? kObjClasses : 0);
}

// Bytes of a block of class `cls`.
size_t obj_class_bytes(int cls)
{
        return (size_t)(cls % kObjClasses + 1) * kObjClassBytes;
}

// Marks [from, to) of a block unusable (poison) or usable again; no-op
// outside AddressSanitizer builds.
void obj_block_poison(void *from, void *to, bool poison)
{
#if defined(__SANITIZE_ADDRESS__)
        size_t n = (size_t)((char *)to - (char *)from);
        if (poison)
                __asan_poison_memory_region(from, n);
        else
                __asan_unpoison_memory_region(from, n);
#else
        (void)from;
        (void)to;
        (void)poison;
#endif
}

obj_cache_shard &obj_home()
{
        int cpu = sched_getcpu();

        return obj_cache[cpu > 0 ? (unsigned int)cpu % kObjShards : 0];
}

// A block of class `cls` from another CPU's list, with up to kObjStealBatch
// more of them moved to `home` (blocks freed by I/O threads flow back to the
// CPU that allocates); NULL when no list that is free to take has one. Holds
// one list lock at a time and never waits for a busy one.
void *obj_block_steal(obj_cache_shard &home, int cls)
{
        void *batch[kObjStealBatch];
        size_t n = 0;
        size_t start = (size_t)(&home - obj_cache);

        for (size_t i = 1; i < (size_t)kObjShards && !n; i++) {
                obj_cache_shard &o = obj_cache[(start + i) % kObjShards];
                std::unique_lock<std::mutex> g(o.lock, std::try_to_lock);
                if (!g.owns_lock())
                        continue;
                std::vector<void *> &v = o.blocks[cls];
                while (n < kObjStealBatch && !v.empty()) {
                        batch[n++] = v.back();
                        v.pop_back();
                }
        }
        if (!n)
                return NULL;
        if (n > 1) {
                std::lock_guard<std::mutex> g(home.lock);
                home.blocks[cls].insert(home.blocks[cls].end(), batch + 1, batch + n);
        }
        return batch[0];
}

// A block of class `cls` of which the first `used` bytes are used: a kept one
// from this CPU's list, else a new one; NULL when the host has none.
void *obj_block_get(int cls, size_t used)
{
        obj_cache_shard &sh = obj_home();
        size_t bytes = obj_class_bytes(cls);
        void *b = NULL;
        {
                std::lock_guard<std::mutex> g(sh.lock);
                std::vector<void *> &v = sh.blocks[cls];
                if (!v.empty()) {
                        b = v.back();
                        v.pop_back();
                }
        }
        if (!b)
                b = obj_block_steal(sh, cls);
        if (!b && cls >= kObjClasses) {
                if (posix_memalign(&b, kObjAlign, bytes))
                        b = NULL;
        } else if (!b) {
                b = malloc(bytes);
        }
        if (!b)
                return NULL;
        obj_block_poison(b, (char *)b + used, false);
        obj_block_poison((char *)b + used, (char *)b + bytes, true);
        return b;
}

// Keeps block `base` of class `cls` on this CPU's list, poisoned from `from`,
// or gives it back to the host when the list is full.
void obj_block_put(void *base, int cls, void *from)
{
        obj_cache_shard &sh = obj_home();
        {
                std::lock_guard<std::mutex> g(sh.lock);
                std::vector<void *> &v = sh.blocks[cls];
                if (v.size() < kObjKeepPerClass) {
                        obj_block_poison(from, (char *)base + obj_class_bytes(cls), true);
                        v.push_back(base);
                        return;
                }
        }
        free(base);
}

// Gives every kept block back to the host, at shutdown.
void obj_cache_drain()
{
        for (auto &sh : obj_cache) {
                std::lock_guard<std::mutex> g(sh.lock);
                for (auto &v : sh.blocks) {
                        for (void *b : v)
                                free(b);
                        v.clear();
                        v.shrink_to_fit();
                }
        }
}

// The kept class of a tracked object's block, or -1 when it has none.
int obj_class_of(const struct mm_obj *obj)
{
        size_t offset = (size_t)((const char *)(obj + 1) - (const char *)obj->base);

        if ((const void *)obj == obj->base)
                return obj_class(offset + obj->size, false);
        if (offset == kObjAlign)
                return obj_class(offset + obj->size, true);
        return -1;
}

} // namespace

void *zel_block_alloc(size_t bytes)
{
        int cls = obj_class(bytes, false);

        return cls >= 0 ? obj_block_get(cls, bytes) : malloc(bytes);
}

void zel_block_free(void *p, size_t bytes)
{
        int cls = obj_class(bytes, false);

        if (cls >= 0)
                obj_block_put(p, cls, p);
        else
                free(p);
}

void *mm_obj_alloc(enum mm_kind kind, size_t size, size_t align, struct kmem_cache *cache,
                   gfp_t gfp)
{
        size_t offset = sizeof(struct mm_obj);
        void *base;
        int cls = -1;

        if (align > ARCH_KMALLOC_MINALIGN) {
                offset = (offset + align - 1) & ~(align - 1);
                if (align <= kObjAlign)
                        cls = obj_class(offset + size, true);
                if (cls >= 0)
                        base = obj_block_get(cls, offset + size);
                else if (posix_memalign(&base, align, offset + size))
                        base = NULL;
        } else {
                cls = obj_class(offset + size, false);
                base = cls >= 0 ? obj_block_get(cls, offset + size) : malloc(offset + size);
        }
        if (!base)
                return NULL;
        char *ptr = (char *)base + offset;
        if (gfp & __GFP_ZERO)
                memset(ptr, 0, size);
        mm_obj_track(mm_obj_of(ptr), kind, size, base, cache);
        return ptr;
}

void mm_obj_free(struct mm_obj *obj)
{
        int cls = obj_class_of(obj);

        mm_obj_untrack(obj);
        if (cls >= 0)
                obj_block_put(obj->base, cls, obj + 1);
        else
                free(obj->base);
}

void mm_record_leak(const char *line)
{
        printk(KERN_ERR "%s", line);
        std::lock_guard<std::mutex> guard(report_lock);
        report += line;
}

void mm_for_each_obj(void (*fn)(struct mm_obj *obj, void *data), void *data)
{
        for (mm_shard &s : shards) {
                std::lock_guard<std::mutex> guard(s.lock);
                struct mm_obj *obj, *next;

                list_for_each_entry_safe(obj, next, &s.objs, link) fn(obj, data);
        }
}

void mm_account(enum mm_kind kind, long objects, long bytes)
{
        live_objects[kind].add(objects);
        live_bytes[kind].add(bytes);
}

void *kmalloc(size_t size, gfp_t flags)
{
        might_sleep_if(flags & __GFP_WAIT);
        if (!size)
                return ZERO_SIZE_PTR;
        if (size > KMALLOC_MAX_SIZE) {
                warn_alloc_failed("kmalloc", size, flags);
                return NULL;
        }
        if (!(flags & __GFP_NOFAIL) && should_fail("kmalloc", NULL))
                return NULL;
        void *p = mm_obj_alloc(MM_KMALLOC, size, ARCH_KMALLOC_MINALIGN, NULL, flags);
        if (!p)
                warn_alloc_failed("kmalloc", size, flags);
        return p;
}

void *kzalloc(size_t size, gfp_t flags)
{
        return kmalloc(size, flags | __GFP_ZERO);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
        if (size && n > SIZE_MAX / size)
                return NULL;
        return kmalloc(n * size, flags);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
        return kmalloc_array(n, size, flags | __GFP_ZERO);
}

char *kstrdup(const char *s, gfp_t flags)
{
        return s ? (char *)kmemdup(s, strlen(s) + 1, flags) : NULL;
}

char *kstrndup(const char *s, size_t max, gfp_t flags)
{
        if (!s)
                return NULL;
        size_t len = strnlen(s, max);
        char *p = (char *)kmalloc(len + 1, flags);
        if (p) {
                memcpy(p, s, len);
                p[len] = '\0';
        }
        return p;
}

void *kmemdup(const void *src, size_t len, gfp_t flags)
{
        if (!src)
                return NULL;
        void *p = kmalloc(len, flags);
        if (p && !ZERO_OR_NULL_PTR(p))
                memcpy(p, src, len);
        return p;
}

void kfree(const void *ptr)
{
        if (ZERO_OR_NULL_PTR(ptr))
                return;
        struct mm_obj *obj = mm_obj_of(ptr);
        if (obj->magic != MM_OBJ_LIVE)
                zel_bug(__FILE__, __LINE__, "kfree: not a live kmalloc object (double free?)");
        if (obj->kind == MM_CACHE_OBJECTS) {
                // The kernel lets kfree() release a cache object.
                kmem_cache_free(obj->cache, (void *)ptr);
                return;
        }
        if (obj->kind != MM_KMALLOC)
                zel_bug(__FILE__, __LINE__, "kfree: object was not allocated by kmalloc");
        mm_obj_free(obj);
}

size_t ksize(const void *ptr)
{
        if (ZERO_OR_NULL_PTR(ptr))
                return 0;
        struct mm_obj *obj = mm_obj_of(ptr);
        BUG_ON(obj->magic != MM_OBJ_LIVE);
        return obj->size;
}

void *vmalloc(unsigned long size)
{
        might_sleep();
        if (!size || size > VMALLOC_MAX_SIZE) {
                warn_alloc_failed("vmalloc", size, GFP_KERNEL);
                return NULL;
        }
        if (should_fail("vmalloc", NULL))
                return NULL;
        void *p = mm_obj_alloc(MM_VMALLOC, size, ARCH_KMALLOC_MINALIGN, NULL, GFP_KERNEL);
        if (!p)
                warn_alloc_failed("vmalloc", size, GFP_KERNEL);
        return p;
}

void *vzalloc(unsigned long size)
{
        void *p = vmalloc(size);

        if (p)
                memset(p, 0, size);
        return p;
}

void vfree(const void *addr)
{
        if (!addr)
                return;
        struct mm_obj *obj = mm_obj_of(addr);
        if (obj->magic != MM_OBJ_LIVE || obj->kind != MM_VMALLOC)
                zel_bug(__FILE__, __LINE__, "vfree: not a live vmalloc area");
        mm_obj_free(obj);
}

// Releases a page block; its header is untracked already. A carved page
// stays with its large block (and mapped) until the pool is released.
static void release_page_block(struct page_block *b)
{
        if (b->chunk)
                return;
        unmap_frames(b);
        free(b->mem);
        free(b);
}

// Free single pages kept for reuse, as the kernel keeps them: a per-CPU set
// of free pages serves the allocations and frees of the threads running on
// its CPU, and moves pages to and from a shared pool only in batches, so that
// neither a page's allocation nor its free writes a line another CPU writes.
// Pages flow from the CPUs that free them to those that allocate them
// (copies are filled by writers and freed by I/O threads): a set that grows
// past kPcpHigh hands its oldest kPcpBatch pages to the pool, an empty one
// takes kPcpBatch back. Before a new large block is carved, the pages other
// CPUs' sets keep are drained into the pool, as the kernel drains the
// per-CPU lists before it gives up: while pages are kept, none is faulted in
// afresh. Only carved pages are kept; their memory goes back to the host
// with their large block at shutdown. Kept pages stay mapped (virt_to_page
// still finds them, as in the kernel), are untracked (a second free of one
// is caught as a free of a page not live) and, under AddressSanitizer,
// poisoned.
namespace
{

constexpr unsigned int kPcpSets = 64; // CPUs past it share sets
constexpr unsigned int kPcpBatch = 64;
constexpr unsigned int kPcpHigh = 512;

// One CPU's set. `busy` is taken with a try-lock by a thread running on the
// CPU (a thread preempted inside, or one that moved here, makes the others
// use the pool for that call instead of waiting).
struct pcp_set {
        alignas(64) std::atomic<bool> busy{false};
        std::atomic<unsigned int> count{0}; // pages[0 .. count - 1]; set under busy
        struct page_block *pages[kPcpHigh]; // oldest first; busy
};
pcp_set pcp_sets[kPcpSets];

// The shared pool of free pages between the sets.
struct page_pool {
        alignas(64) std::mutex lock;
        std::vector<struct page_block *> blocks; // newest last; lock
};
page_pool pool;

void poison_page(struct page_block *b, bool poison)
{
#if defined(__SANITIZE_ADDRESS__)
        if (poison)
                __asan_poison_memory_region(b->mem, PAGE_SIZE);
        else
                __asan_unpoison_memory_region(b->mem, PAGE_SIZE);
#else
        (void)b;
        (void)poison;
#endif
}

// Takes `s` if nobody holds it; true when taken.
bool pcp_trylock(pcp_set *s)
{
        return !s->busy.load(std::memory_order_relaxed) &&
               !s->busy.exchange(true, std::memory_order_acquire);
}

// Takes `s`, waiting for its holder (only outside the common paths).
void pcp_lock(pcp_set *s)
{
        while (!pcp_trylock(s))
                sched_yield();
}

void pcp_unlock(pcp_set *s)
{
        s->busy.store(false, std::memory_order_release);
}

// The set of the calling thread's CPU, taken; NULL when it is busy.
pcp_set *pcp_this_cpu()
{
        pcp_set *s = &pcp_sets[(unsigned int)smp_processor_id() % kPcpSets];

        return pcp_trylock(s) ? s : NULL;
}

// Moves up to kPcpBatch of the pool's newest pages into the empty set `s`,
// which the caller holds. Takes the pool's lock.
void pcp_refill(pcp_set *s)
{
        std::lock_guard<std::mutex> g(pool.lock);
        size_t have = pool.blocks.size();
        size_t n = have < kPcpBatch ? have : kPcpBatch;

        if (!n)
                return;
        memcpy(s->pages, pool.blocks.data() + have - n, n * sizeof(s->pages[0]));
        pool.blocks.resize(have - n);
        s->count.store((unsigned int)n, std::memory_order_relaxed);
}

// Moves the oldest `n` pages of `s`, which the caller holds, into the pool.
// Takes the pool's lock.
void pcp_drain(pcp_set *s, unsigned int n)
{
        unsigned int count = s->count.load(std::memory_order_relaxed);

        if (n > count)
                n = count;
        if (!n)
                return;
        {
                std::lock_guard<std::mutex> g(pool.lock);
                pool.blocks.insert(pool.blocks.end(), s->pages, s->pages + n);
        }
        memmove(s->pages, s->pages + n, (count - n) * sizeof(s->pages[0]));
        s->count.store(count - n, std::memory_order_relaxed);
}

// The pool's newest page, or NULL when it has none. Takes the pool's lock.
struct page_block *pool_pop()
{
        std::lock_guard<std::mutex> g(pool.lock);
        if (pool.blocks.empty())
                return NULL;
        struct page_block *b = pool.blocks.back();
        pool.blocks.pop_back();
        return b;
}

// Drains the other CPUs' sets into the pool and takes a page from it; NULL
// when no page is kept anywhere. The slow path before a new large block: a
// set that is busy is passed over, as its holder is using it right now.
struct page_block *pcp_steal()
{
        for (pcp_set &s : pcp_sets) {
                if (!s.count.load(std::memory_order_relaxed) || !pcp_trylock(&s))
                        continue;
                pcp_drain(&s, kPcpHigh);
                pcp_unlock(&s);
        }
        return pool_pop();
}

// A kept page, unpoisoned and untracked: from this CPU's set, else the pool,
// else any other CPU's set. NULL when none is kept. Never sleeps.
struct page_block *page_cache_get()
{
        pcp_set *s = pcp_this_cpu();
        struct page_block *b = NULL;

        if (s) {
                if (!s->count.load(std::memory_order_relaxed))
                        pcp_refill(s);
                unsigned int count = s->count.load(std::memory_order_relaxed);
                if (count) {
                        b = s->pages[count - 1];
                        s->count.store(count - 1, std::memory_order_relaxed);
                }
                pcp_unlock(s);
        } else {
                b = pool_pop();
        }
        if (!b)
                b = pcp_steal();
        if (b)
                poison_page(b, false);
        return b;
}

// Keeps a freed order-0 block for reuse in this CPU's set (in the pool when
// the set is busy); false for a block that was not carved, which goes back
// to the host. Never sleeps.
bool page_cache_put(struct page_block *b)
{
        if (!b->chunk)
                return false;
        poison_page(b, true);
        pcp_set *s = pcp_this_cpu();
        if (!s) {
                std::lock_guard<std::mutex> g(pool.lock);
                pool.blocks.push_back(b);
                return true;
        }
        unsigned int count = s->count.load(std::memory_order_relaxed);
        if (count == kPcpHigh) {
                pcp_drain(s, kPcpBatch);
                count -= kPcpBatch;
        }
        s->pages[count] = b;
        s->count.store(count + 1, std::memory_order_relaxed);
        pcp_unlock(s);
        return true;
}

// Forgets every kept page, at shutdown: their memory goes back with their
// large blocks.
void page_cache_drain()
{
        for (pcp_set &s : pcp_sets) {
                pcp_lock(&s);
                s.count.store(0, std::memory_order_relaxed);
                pcp_unlock(&s);
        }
        std::lock_guard<std::mutex> g(pool.lock);
        pool.blocks.clear();
        pool.blocks.shrink_to_fit();
}

// Single pages carved from large blocks of host memory. A new peak of pages
// would otherwise take one aligned host allocation per page, and each growth
// of the host allocator's arenas is an mprotect that takes the process's
// address-space lock for writing, against every other thread's page faults.
// A large block is one mapping, its pages mapped for virt_to_page() once,
// all but one of them handed to the pool at once; its pages never go back to
// the host one by one, only with the block when the machine shuts down (every
// page of it is then either kept or counted as a leak already). Under
// AddressSanitizer every other page of a block is a poisoned gap, so that a
// page's overrun is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned long kCarveStride = 2 * PAGE_SIZE;
#else
constexpr unsigned long kCarveStride = PAGE_SIZE;
#endif
constexpr unsigned long kChunkBytes = 2UL << 20;
constexpr unsigned long kChunkPages = kChunkBytes / kCarveStride;

// A descriptor block of a carved page: the page's descriptor follows its
// block, as __free_pages() expects of every block.
struct carved_page {
        struct page_block b;
        struct page p;
};
static_assert(offsetof(carved_page, p) == sizeof(struct page_block),
              "a page's descriptor follows its block");

struct page_chunk {
        struct list_head link; // chunks; chunks_lock
        void *mem;             // kChunkBytes, aligned on kChunkBytes
        struct carved_page descs[kChunkPages];
};

std::mutex chunks_lock;
LIST_HEAD(chunks); // page_chunk.link; chunks_lock

// Large blocks by address, for virt_to_page() of a carved page: one entry per
// block, so that carving one takes one shard lock, not one per page (writers
// carving at once at a new peak queued on the frame shards).
struct chunk_shard {
        alignas(64) std::mutex lock;
        std::unordered_map<unsigned long, struct page_chunk *> chunks; // by mem; lock
};
chunk_shard chunk_shards[MM_SHARDS];

chunk_shard &chunk_shard_of(unsigned long mem)
{
        return chunk_shards[shard_hash(mem / kChunkBytes)];
}

// Makes the pages of `c` known to virt_to_page(), or forgets them.
void map_chunk(struct page_chunk *c)
{
        chunk_shard &cs = chunk_shard_of((unsigned long)c->mem);
        std::lock_guard<std::mutex> g(cs.lock);
        cs.chunks[(unsigned long)c->mem] = c;
}

void unmap_chunk(struct page_chunk *c)
{
        chunk_shard &cs = chunk_shard_of((unsigned long)c->mem);
        std::lock_guard<std::mutex> g(cs.lock);
        cs.chunks.erase((unsigned long)c->mem);
}

} // namespace

// The descriptor of the carved page holding `addr`, or NULL when `addr` lies
// in no large block or in the gap after one of its pages.
static struct page *lookup_carved(const void *addr)
{
        unsigned long a = (unsigned long)addr;
        unsigned long mem = a & ~(kChunkBytes - 1);
        chunk_shard &cs = chunk_shard_of(mem);
        std::lock_guard<std::mutex> g(cs.lock);
        auto it = cs.chunks.find(mem);

        if (it == cs.chunks.end() || (a - mem) % kCarveStride >= PAGE_SIZE)
                return NULL;
        return &it->second->descs[(a - mem) / kCarveStride].p;
}

namespace
{

// Maps kChunkBytes aligned on kChunkBytes; NULL when the host has none.
void *map_chunk_memory()
{
        size_t len = 2 * kChunkBytes;
        char *raw =
            (char *)mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

        if (raw == MAP_FAILED)
                return NULL;
        char *mem = (char *)(((uintptr_t)raw + kChunkBytes - 1) & ~(uintptr_t)(kChunkBytes - 1));
        if (mem > raw)
                munmap(raw, (size_t)(mem - raw));
        if (raw + len > mem + kChunkBytes)
                munmap(mem + kChunkBytes, (size_t)(raw + len - (mem + kChunkBytes)));
        return mem;
}

// Carves a new large block: returns one of its pages (unpoisoned, untracked)
// and keeps the rest in the shared pool; NULL when the host has
// no memory. Never sleeps.
struct page_block *page_carve()
{
        struct page_chunk *c = (struct page_chunk *)calloc(1, sizeof(*c));

        if (!c)
                return NULL;
        c->mem = map_chunk_memory();
        if (!c->mem)
                goto out_free_chunk;
#if defined(__SANITIZE_ADDRESS__)
        __asan_poison_memory_region(c->mem, kChunkBytes);
#endif
        for (unsigned long i = 0; i < kChunkPages; i++) {
                struct page_block *b = &c->descs[i].b;

                b->order = 0;
                b->mem = (char *)c->mem + i * kCarveStride;
                b->pages = &c->descs[i].p;
                b->chunk = c;
                INIT_LIST_HEAD(&b->pages->lru);
                b->pages->vaddr = b->mem;
        }
        map_chunk(c);
        {
                std::lock_guard<std::mutex> g(chunks_lock);
                list_add(&c->link, &chunks);
        }
        {
                std::lock_guard<std::mutex> g(pool.lock);
                for (unsigned long i = 1; i < kChunkPages; i++)
                        pool.blocks.push_back(&c->descs[i].b);
        }
        poison_page(&c->descs[0].b, false);
        return &c->descs[0].b;

out_free_chunk:
        free(c);
        return NULL;
}

// Gives every large block back to the host, at shutdown, after the pool and
// the leaked pages were released: none of their pages is in use any more.
void page_chunks_release()
{
        std::lock_guard<std::mutex> g(chunks_lock);
        struct page_chunk *c, *next;

        list_for_each_entry_safe(c, next, &chunks, link)
        {
                for (unsigned long i = 0; i < kChunkPages; i++) {
                        struct page_block *b = &c->descs[i].b;

                        // A page still allocated leaked: the report counted
                        // it, the next machine must not.
                        if (b->hdr.magic == MM_OBJ_LIVE)
                                mm_account(MM_PAGES, -1, -(long)PAGE_SIZE);
                }
                unmap_chunk(c);
#if defined(__SANITIZE_ADDRESS__)
                __asan_unpoison_memory_region(c->mem, kChunkBytes);
#endif
                munmap(c->mem, kChunkBytes);
                list_del(&c->link);
                free(c);
        }
}

// Counts a page block as allocated. A carved page joins no shard list (its
// block is walked at shutdown instead), so that neither its allocation nor
// its free, often on two CPUs, takes a shard lock.
void track_pages(struct page_block *b, size_t bytes)
{
        if (!b->chunk) {
                mm_obj_track(&b->hdr, MM_PAGES, bytes, b, NULL);
                return;
        }
        b->hdr.base = b;
        b->hdr.size = bytes;
        b->hdr.cache = NULL;
        b->hdr.kind = MM_PAGES;
        b->hdr.magic = MM_OBJ_LIVE;
        mm_account(MM_PAGES, 1, (long)bytes);
}

// Counts a page block as freed.
void untrack_pages(struct page_block *b)
{
        if (!b->chunk) {
                mm_obj_untrack(&b->hdr);
                return;
        }
        b->hdr.magic = MM_OBJ_FREE;
        mm_account(MM_PAGES, -1, -(long)b->hdr.size);
}

} // namespace

struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
        might_sleep_if(gfp_mask & __GFP_WAIT);
        if (order >= MAX_ORDER) {
                warn_alloc_failed("alloc_pages", PAGE_SIZE << order, gfp_mask);
                return NULL;
        }
        if (!(gfp_mask & __GFP_NOFAIL) && should_fail("page", NULL))
                return NULL;

        unsigned long n = 1UL << order;
        size_t bytes = PAGE_SIZE << order;
        struct page_block *b = order ? NULL : page_cache_get();
        if (!b && !order)
                b = page_carve();
        if (b) {
                memset(b->pages, 0, sizeof(struct page));
                if (gfp_mask & __GFP_ZERO)
                        memset(b->mem, 0, bytes);
                INIT_LIST_HEAD(&b->pages[0].lru);
                b->pages[0].vaddr = b->mem;
                b->pages[0]._count = 1;
                track_pages(b, bytes);
                return b->pages;
        }
        b = (struct page_block *)calloc(1, sizeof(*b) + n * sizeof(struct page));
        if (!b)
                goto out_warn;
        if (posix_memalign(&b->mem, PAGE_SIZE, bytes))
                goto out_free_block;
        if (gfp_mask & __GFP_ZERO)
                memset(b->mem, 0, bytes);
        b->order = order;
        b->pages = (struct page *)(b + 1);
        for (unsigned long i = 0; i < n; i++) {
                INIT_LIST_HEAD(&b->pages[i].lru);
                b->pages[i].vaddr = (char *)b->mem + i * PAGE_SIZE;
        }
        b->pages[0]._count = 1;
        map_frames(b);
        mm_obj_track(&b->hdr, MM_PAGES, bytes, b, NULL);
        return b->pages;

out_free_block:
        free(b);
out_warn:
        warn_alloc_failed("alloc_pages", bytes, gfp_mask);
        return NULL;
}

void __free_pages(struct page *page, unsigned int order)
{
        if (!page)
                return;
        struct page_block *b = (struct page_block *)page - 1;
        if (b->hdr.magic != MM_OBJ_LIVE || b->hdr.kind != MM_PAGES || b->pages != page)
                zel_bug(__FILE__, __LINE__, "__free_pages: not the first page of a live block");
        if (b->order != order)
                zel_bug(__FILE__, __LINE__, "__free_pages: order differs from alloc_pages");
        int left = __atomic_sub_fetch(&page->_count, 1, __ATOMIC_ACQ_REL);
        if (left > 0)
                return;
        if (left < 0)
                zel_bug(__FILE__, __LINE__, "__free_pages: page has no reference left");
        untrack_pages(b);
        if (order == 0 && page_cache_put(b))
                return;
        release_page_block(b);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
        struct page *page = alloc_pages(gfp_mask, order);

        return page ? (unsigned long)page_address(page) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
        return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

void free_pages(unsigned long addr, unsigned int order)
{
        if (addr)
                __free_pages(virt_to_page((void *)addr), order);
}

struct page *virt_to_page(const void *addr)
{
        struct page *page = lookup_carved(addr);

        if (!page)
                page = lookup_frame(addr);
        if (!page)
                zel_bug(__FILE__, __LINE__, "virt_to_page: address is not in allocated pages");
        return page;
}

// Atomic mappings: the task's preemption count goes up as with a spinlock,
// and the depth and the outermost caller are kept for the debug reports.
void *kmap_atomic(struct page *page)
{
        struct task_struct *t = current;
        struct zel_task_private *p = t->priv;

        t->preempt_count++;
        if (p->kmap_atomic_depth++ == 0)
                p->kmap_atomic_caller = __builtin_return_address(0);
        return page_address(page);
}

void kunmap_atomic(void *addr)
{
        struct task_struct *t = current;
        struct zel_task_private *p = t->priv;

        (void)addr;
        if (p->kmap_atomic_depth <= 0 || t->preempt_count <= 0)
                zel_bug(__FILE__, __LINE__, "kunmap_atomic without kmap_atomic");
        if (--p->kmap_atomic_depth == 0)
                p->kmap_atomic_caller = NULL;
        t->preempt_count--;
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
        (void)page;
        zone_stats[item].add(1);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
        (void)page;
        zone_stats[item].add(-1);
}

unsigned long global_page_state(enum zone_stat_item item)
{
        long v = zone_stats[item].sum();

        return v < 0 ? 0 : (unsigned long)v;
}

void mm_get_usage(struct mm_usage *usage)
{
        for (int k = 0; k < MM_NR_KINDS; k++) {
                long o = live_objects[k].sum();
                long b = live_bytes[k].sum();
                usage->objects[k] = o < 0 ? 0 : (unsigned long)o;
                usage->bytes[k] = b < 0 ? 0 : (unsigned long)b;
        }
}

const char *mm_kind_name(enum mm_kind kind)
{
        static const char *const names[MM_NR_KINDS] = {
            "kmalloc", "vmalloc", "pages", "kmem_cache objects", "kmem_caches", "mempools",
        };

        return kind < MM_NR_KINDS ? names[kind] : "?";
}

const char *mm_leak_report(void)
{
        std::lock_guard<std::mutex> guard(report_lock);
        return report.c_str();
}

// Frees one leaked object of the general allocators at shutdown; the shard
// lock is held, so it unlinks the object itself.
static void release_leaked(struct mm_obj *obj, void *data)
{
        (void)data;
        enum mm_kind kind = (enum mm_kind)obj->kind;

        list_del(&obj->link);
        obj->magic = MM_OBJ_FREE;
        live_objects[kind].add(-(kind == MM_PAGES ? (long)(obj->size >> PAGE_SHIFT) : 1));
        live_bytes[kind].add(-((long)obj->size));
        if (kind == MM_PAGES)
                release_page_block(container_of(obj, struct page_block, hdr));
        else
                free(obj->base);
}

// The host allocator keeps what is freed for reuse, as the kernel's free
// lists do: returning it to the system makes every later allocation fault its
// memory in again, each growth and shrink of a thread arena taking the
// process's address-space lock that all threads share.
#define MM_HOST_TRIM_THRESHOLD (1L << 30)

static void mm_boot(void)
{
        mallopt(M_TRIM_THRESHOLD, MM_HOST_TRIM_THRESHOLD);
        {
                std::lock_guard<std::mutex> guard(report_lock);
                report.clear();
        }
        for (auto &s : zone_stats)
                s.reset();
}

// Reports every kind that still has objects, then releases them all: pools
// first (their reserves go back to their allocators), then caches, then the
// rest, so that the next machine starts with nothing allocated.
static void mm_shutdown(void)
{
        struct mm_usage u;
        char line[160];

        mm_get_usage(&u);
        for (int k = 0; k < MM_NR_KINDS; k++) {
                if (!u.objects[k])
                        continue;
                snprintf(line, sizeof(line), "leak: %s: %lu still allocated (%lu bytes)\n",
                         mm_kind_name((enum mm_kind)k), u.objects[k], u.bytes[k]);
                mm_record_leak(line);
                machine_report_leak((long)u.objects[k], "%.*s", (int)strlen(line) - 1, line);
        }
        mempool_release_all();
        kmem_cache_release_all();
        mm_for_each_obj(release_leaked, NULL);
        page_cache_drain();
        page_chunks_release();
        obj_cache_drain();
}

ZEL_SUBSYS(mm, SUBSYS_ORDER_MM, mm_boot, mm_shutdown);
