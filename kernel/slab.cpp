// Object caches and memory pools.
//
// A cache is a name, an object size and an alignment; each object is its own
// host allocation behind a tracked header (mm_internal.h), so allocating takes
// only the object's shard lock and an atomic add, never a lock of the cache.
// The list of caches (for shutdown) has a lock of its own, taken only by
// create, destroy and shutdown.
#include "kernel/mm_internal.h"

#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/printk.h"

#include <atomic>

#include "kernel/zel_counter.h"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Hands out fixed-size objects from named caches and builds pools with a guaranteed reserve on top
// of any alloc/free pair. An allocation goes through mm_obj_alloc, raises the cache's live count
// and then runs ctor; a free checks the object's header first and lowers the count. That count
// decides what destroy does: at zero the cache is freed, otherwise it stays listed, marked
// destroyed, until kmem_cache_release_all. Pools try their allocator first and fall back on the
// reserve, which mempool_free refills before anything goes back to the allocator. At shutdown
// mempool_release_all must run before kmem_cache_release_all, because slab pools return their
// reserve through kmem_cache_free, which reads object headers.
struct kmem_cache {
        std::string name;
        size_t size;
        // A power of two, at least ARCH_KMALLOC_MINALIGN; kmem_cache_create rounds the requested
        // value up.
        size_t align;
        unsigned long flags;
        // May be NULL. Runs on every allocation, not once per piece of memory, so an object need
        // not be put back into its constructed state before it is freed.
        void (*ctor)(void *);
        std::unique_ptr<zel_counter> live; // objects allocated now (its own lines)
        std::atomic<bool> destroyed;       // set under cache_list_lock: destroyed with live objects
        struct list_head link;             // in cache_list; cache_list_lock
};

// The reserve is a stack: 0 <= curr_nr <= min_nr, and elements are pushed and popped at index
// curr_nr. With min_nr 4 and curr_nr 3, slots 0 to 2 hold elements and one is out on loan.
struct mempool_s {
        std::mutex lock;
        std::condition_variable returned; // an element came back to the reserve
        int min_nr;
        int curr_nr;    // lock
        void **reserve; // min_nr slots, the first curr_nr used; lock
        mempool_alloc_t *alloc;
        mempool_free_t *free;
        // Passed unchanged to alloc and free. The ready-made pools keep a size, a page order or a
        // cache pointer directly in it, so there is nothing to release with the pool.
        void *pool_data;
        struct list_head link; // in pool_list; pool_list_lock
};

namespace
{

std::mutex cache_list_lock;
LIST_HEAD(cache_list); // kmem_cache.link; cache_list_lock

std::mutex pool_list_lock;
LIST_HEAD(pool_list); // mempool_s.link; pool_list_lock

// The leak lines print at most this many object addresses per cache.
constexpr size_t max_listed_objects = 16;

// Argument of list_cache_object: the cache to match and the addresses found so far.
struct object_listing {
        struct kmem_cache *cache;
        std::vector<const void *> objs; // at most max_listed_objects
};

void list_cache_object(struct mm_obj *obj, void *data)
{
        auto *l = static_cast<object_listing *>(data);

        // The walk covers tracked objects of other kinds too, so kind is tested before cache. Once
        // the list is full, further matches are skipped while the walk goes on.
        if (obj->kind == MM_CACHE_OBJECTS && obj->cache == l->cache &&
            l->objs.size() < max_listed_objects)
                l->objs.push_back((const char *)obj + sizeof(*obj));
}

// Logs the objects still allocated from `cachep` and records the leak.
void report_live_objects(struct kmem_cache *cachep, const char *when)
{
        // Addresses are gathered during the walk and printed after it, which keeps printk out of
        // the callback. The count in the leak line comes from the live counter, so it may be
        // larger than the number of addresses listed.
        object_listing l{cachep, {}};
        char line[200];

        snprintf(line, sizeof(line), "leak: %s %s: %ld objects of %zu bytes still allocated\n",
                 when, cachep->name.c_str(), cachep->live->sum(), cachep->size);
        mm_record_leak(line);
        mm_for_each_obj(list_cache_object, &l);
        for (const void *p : l.objs)
                printk(KERN_ERR "  %s object %p\n", cachep->name.c_str(), p);
}

// Doubles p until it reaches v: 24 gives 1, 2, 4, 8, 16, 32 and returns 32. A power of two returns
// itself, and 0 returns 1.
size_t round_up_pow2(size_t v)
{
        size_t p = 1;

        while (p < v)
                p <<= 1;
        return p;
}

// Frees a cache object at shutdown; its shard lock is held.
void release_cache_object(struct mm_obj *obj, void *data)
{
        (void)data;
        if (obj->kind != MM_CACHE_OBJECTS)
                return;
        // Unlinking comes before the free because the list node lies in the header that is being
        // released.
        list_del(&obj->link);
        obj->magic = MM_OBJ_FREE;
        // Writes to the cache, so the caches must still exist while their objects are released.
        obj->cache->live->add(-1);
        mm_account(MM_CACHE_OBJECTS, -1, -(long)obj->size);
        // The host allocation begins at base, not at the header, so base is the pointer to free.
        free(obj->base);
}

void free_cache(struct kmem_cache *cachep)
{
        // Balances the charge made in kmem_cache_create. The caller has already unlinked the
        // cache; deleting it also deletes its live counter.
        mm_account(MM_CACHES, -1, -(long)sizeof(*cachep));
        delete cachep;
}

} // namespace

// Returns NULL on a bad name or size, an injected failure or lack of memory, unless SLAB_PANIC is
// set: every failure path passes through out_fail, where that flag turns it into zel_bug.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *))
{
        struct kmem_cache *cachep;

        might_sleep();
        if (!name || !size || size > KMALLOC_MAX_SIZE) {
                printk(KERN_ERR "kmem_cache_create(%s) integrity check failed\n",
                       name ? name : "(null)");
                goto out_fail;
        }
        if (should_fail("kmem_cache_create", name))
                goto out_fail;
        cachep = new (std::nothrow) kmem_cache;
        if (!cachep)
                goto out_fail;
        cachep->live.reset(new (std::nothrow) zel_counter);
        if (!cachep->live) {
                delete cachep;
                goto out_fail;
        }
        cachep->name = name;
        cachep->size = size;
        // Only ever raises the alignment; a caller asking for more than L1_CACHE_BYTES keeps the
        // larger value.
        if (flags & SLAB_HWCACHE_ALIGN)
                align = align > L1_CACHE_BYTES ? align : L1_CACHE_BYTES;
        cachep->align =
            round_up_pow2(align > ARCH_KMALLOC_MINALIGN ? align : ARCH_KMALLOC_MINALIGN);
        cachep->flags = flags;
        cachep->ctor = ctor;
        cachep->destroyed.store(false);
        mm_account(MM_CACHES, 1, (long)sizeof(*cachep));
        {
                // Listing is the last step, so a walk of cache_list finds only caches whose fields
                // are complete.
                std::lock_guard<std::mutex> guard(cache_list_lock);
                list_add_tail(&cachep->link, &cache_list);
        }
        return cachep;

out_fail:
        if (flags & SLAB_PANIC)
                zel_bug(__FILE__, __LINE__, "kmem_cache_create: cannot create a SLAB_PANIC cache");
        return NULL;
}

void kmem_cache_destroy(struct kmem_cache *cachep)
{
        if (!cachep)
                return;
        might_sleep();
        // Held across the leak report, whose object walk takes shard locks. Code that holds a
        // shard lock must therefore not take cache_list_lock, or the two orders could deadlock.
        std::lock_guard<std::mutex> guard(cache_list_lock);
        // A cache that was kept because of live objects must not be destroyed a second time.
        BUG_ON(cachep->destroyed);
        if (cachep->live->sum()) {
                // As the kernel does, keep the cache so that the objects stay
                // valid; it goes at machine shutdown.
                printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n",
                       cachep->name.c_str());
                report_live_objects(cachep, "kmem_cache_destroy");
                // From here kmem_cache_alloc refuses the cache, while kmem_cache_free still
                // accepts its remaining objects.
                cachep->destroyed.store(true);
                return;
        }
        list_del(&cachep->link);
        free_cache(cachep);
}

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags)
{
        might_sleep_if(flags & __GFP_WAIT);
        BUG_ON(!cachep);
        if (cachep->destroyed)
                zel_bug(__FILE__, __LINE__, "kmem_cache_alloc: cache was destroyed");
        // With __GFP_NOFAIL the injection is not even consulted, since such callers do not expect
        // NULL.
        if (!(flags & __GFP_NOFAIL) && should_fail("kmem_cache", cachep->name.c_str()))
                return NULL;
        void *p = mm_obj_alloc(MM_CACHE_OBJECTS, cachep->size, cachep->align, cachep, flags);
        if (!p) {
                if (!(flags & __GFP_NOWARN))
                        printk(KERN_WARNING "%s: allocation failure, mode:0x%x\n",
                               cachep->name.c_str(), flags);
                return NULL;
        }
        // Counted only once the allocation has succeeded, so the failure paths above have nothing
        // to undo.
        cachep->live->add(1);
        if (cachep->ctor)
                cachep->ctor(p);
        return p;
}

// The flag travels down to mm_obj_alloc, so zeroing comes before ctor, and what ctor writes is
// kept.
void *kmem_cache_zalloc(struct kmem_cache *cachep, gfp_t flags)
{
        return kmem_cache_alloc(cachep, flags | __GFP_ZERO);
}

void kmem_cache_free(struct kmem_cache *cachep, void *objp)
{
        if (!objp)
                return;
        // The header is found from the pointer alone, so objp must be exactly what
        // kmem_cache_alloc returned.
        struct mm_obj *obj = mm_obj_of(objp);
        if (obj->magic != MM_OBJ_LIVE || obj->kind != MM_CACHE_OBJECTS)
                zel_bug(__FILE__, __LINE__, "kmem_cache_free: not a live cache object");
        // Without this check the free would lower the live count of the wrong cache, and both
        // caches would then report false totals.
        if (obj->cache != cachep)
                zel_bug(__FILE__, __LINE__, "kmem_cache_free: object belongs to another cache");
        cachep->live->add(-1);
        mm_obj_free(obj);
}

unsigned int kmem_cache_size(struct kmem_cache *cachep)
{
        return (unsigned int)cachep->size;
}

const char *kmem_cache_name(struct kmem_cache *cachep)
{
        return cachep->name.c_str();
}

unsigned long kmem_cache_live_objects(struct kmem_cache *cachep)
{
        long n = cachep->live->sum();

        // A negative sum is reported as 0 rather than wrapping to a huge unsigned number.
        return n < 0 ? 0 : (unsigned long)n;
}

void kmem_cache_release_all(void)
{
        std::lock_guard<std::mutex> guard(cache_list_lock);
        struct kmem_cache *cachep, *next;
        char line[200];

        // Reports come in a pass of their own, before anything is freed: release_cache_object
        // lowers the live counts, so afterwards no leak would show. A cache destroyed earlier is
        // mentioned again only if it still has objects.
        list_for_each_entry(cachep, &cache_list, link)
        {
                if (!cachep->destroyed) {
                        snprintf(line, sizeof(line), "leak: kmem_cache %s: not destroyed\n",
                                 cachep->name.c_str());
                        mm_record_leak(line);
                }
                if (cachep->live->sum())
                        report_live_objects(cachep, "kmem_cache");
        }
        mm_for_each_obj(release_cache_object, NULL);
        // The safe form is needed because each cache, and the link inside it, is deleted during
        // the walk.
        list_for_each_entry_safe(cachep, next, &cache_list, link)
        {
                list_del(&cachep->link);
                free_cache(cachep);
        }
}

// Returns the reserve's elements to the pool's allocator; pool->lock held or
// the pool unreachable.
static void drain_reserve(mempool_t *pool)
{
        while (pool->curr_nr > 0)
                pool->free(pool->reserve[--pool->curr_nr], pool->pool_data);
}

// Used both for finished pools and for one whose filling failed halfway; drain_reserve returns
// just the curr_nr elements present.
static void free_pool(mempool_t *pool)
{
        drain_reserve(pool);
        free(pool->reserve);
        mm_account(MM_MEMPOOLS, -1, -(long)sizeof(*pool));
        delete pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                          void *pool_data)
{
        mempool_t *pool;

        might_sleep();
        if (min_nr < 0 || !alloc_fn || !free_fn)
                return NULL;
        if (should_fail("mempool", NULL))
                return NULL;
        pool = new (std::nothrow) mempool_s;
        if (!pool)
                return NULL;
        // One slot is allocated even for min_nr 0, because calloc of zero items may return NULL
        // and would look like a failure.
        pool->reserve = (void **)calloc(min_nr ? min_nr : 1, sizeof(void *));
        if (!pool->reserve)
                goto out_free_pool;
        pool->min_nr = min_nr;
        pool->curr_nr = 0;
        pool->alloc = alloc_fn;
        pool->free = free_fn;
        pool->pool_data = pool_data;
        // Charged before the reserve is filled, so that free_pool, which takes the charge back,
        // balances on the failure path below as well.
        mm_account(MM_MEMPOOLS, 1, (long)sizeof(*pool));
        while (pool->curr_nr < min_nr) {
                void *element = alloc_fn(GFP_KERNEL, pool_data);
                if (!element) {
                        free_pool(pool);
                        return NULL;
                }
                // No lock is needed yet, as the pool is not listed and no other thread knows it.
                pool->reserve[pool->curr_nr++] = element;
        }
        {
                std::lock_guard<std::mutex> guard(pool_list_lock);
                list_add_tail(&pool->link, &pool_list);
        }
        return pool;

out_free_pool:
        delete pool;
        return NULL;
}

void mempool_destroy(mempool_t *pool)
{
        if (!pool)
                return;
        {
                // Unlinked first, so mempool_release_all cannot find the pool and free it again.
                // No thread may still be using the pool, since what follows reads and frees it
                // without pool->lock.
                std::lock_guard<std::mutex> guard(pool_list_lock);
                list_del(&pool->link);
        }
        // A shortfall means reserve elements were handed out and not replaced: min_nr 4 with
        // curr_nr 3 logs 1 of 4.
        if (pool->curr_nr != pool->min_nr) {
                char line[160];

                snprintf(line, sizeof(line),
                         "leak: mempool_destroy: %d of %d reserve elements never returned\n",
                         pool->min_nr - pool->curr_nr, pool->min_nr);
                mm_record_leak(line);
        }
        free_pool(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
        might_sleep_if(gfp_mask & __GFP_WAIT);
        gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
        // First without waiting or I/O, so the reserve is used before reclaim.
        gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
        // An injected failure stands for an exhausted allocator until we wait.
        bool exhausted = should_fail("mempool", NULL);

        // With __GFP_WAIT and an empty reserve, the first pass tries the allocator without
        // waiting, the second with the caller's flags, and then the thread sleeps up to 5 seconds
        // before trying again. Such a call returns only with an element; without __GFP_WAIT it can
        // return NULL.
        for (;;) {
                void *element = exhausted ? NULL : pool->alloc(gfp_temp, pool->pool_data);
                if (element)
                        return element;

                std::unique_lock<std::mutex> guard(pool->lock);
                // A reserve element is handed over as its last user left it; flags such as
                // __GFP_ZERO reach only the allocator.
                if (pool->curr_nr > 0)
                        return pool->reserve[--pool->curr_nr];
                if (gfp_temp != gfp_mask) {
                        gfp_temp = gfp_mask;
                        continue;
                }
                if (!(gfp_mask & __GFP_WAIT))
                        return NULL;
                // Wait for an element to come back; retry the allocator now and
                // then in case memory was freed elsewhere.
                pool->returned.wait_for(guard, std::chrono::seconds(5),
                                        [pool] { return pool->curr_nr > 0; });
                // Reached only after the wait, so an injected failure lets the reserve and the
                // wait be exercised but cannot starve the caller for good.
                exhausted = false;
        }
}

void mempool_free(void *element, mempool_t *pool)
{
        if (!element)
                return;
        {
                std::lock_guard<std::mutex> guard(pool->lock);
                // The reserve is refilled first, whichever source the element came from. One
                // element arrived, so one waiter is woken.
                if (pool->curr_nr < pool->min_nr) {
                        pool->reserve[pool->curr_nr++] = element;
                        pool->returned.notify_one();
                        return;
                }
        }
        // Called after the guard is gone, so the pool's own free function does not run under
        // pool->lock.
        pool->free(element, pool->pool_data);
}

int mempool_reserve_count(mempool_t *pool)
{
        std::lock_guard<std::mutex> guard(pool->lock);
        return pool->curr_nr;
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
        // pool_data is the element size itself, stored in the pointer's value, not the address of
        // a size.
        return kmalloc((size_t)pool_data, gfp_mask);
}

void mempool_kfree(void *element, void *pool_data)
{
        (void)pool_data;
        kfree(element);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
        return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
        kmem_cache_free((struct kmem_cache *)pool_data, element);
}

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
        // pool_data holds the page order in its value; mempool_free_pages decodes it the same way,
        // so both sides agree on the size.
        return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}

void mempool_free_pages(void *element, void *pool_data)
{
        __free_pages((struct page *)element, (unsigned int)(long)pool_data);
}

mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
        return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}

// The cache must outlive the pool, because destroying the pool frees the reserve back into it.
mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *kc)
{
        return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, kc);
}

mempool_t *mempool_create_page_pool(int min_nr, int order)
{
        return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}

void mempool_release_all(void)
{
        std::lock_guard<std::mutex> guard(pool_list_lock);
        mempool_t *pool, *next;
        char line[160];

        list_for_each_entry_safe(pool, next, &pool_list, link)
        {
                snprintf(line, sizeof(line), "leak: mempool of %d elements not destroyed\n",
                         pool->min_nr);
                mm_record_leak(line);
                // Unlinked before free_pool deletes the pool that holds the link. The pool's free
                // function runs with pool_list_lock held here, so it must not create or destroy
                // pools.
                list_del(&pool->link);
                free_pool(pool);
        }
}
