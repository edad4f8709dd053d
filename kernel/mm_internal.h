// Shared internals of the memory facility (mm.cpp, slab.cpp, and the kept
// blocks that bio.cpp allocates bios from); not for callers outside kernel/.
#pragma once

#include "kernel/list.h"
#include "kernel/mm.h"

#define MM_SHARDS   64
#define MM_OBJ_LIVE 0x6c697665u
#define MM_OBJ_FREE 0x66726565u

// Header right before every object of kmalloc, vmalloc and the caches (and at
// the start of a page block's descriptor). Written once at allocation; `link`
// is guarded by the lock of shard `shard`.
struct mm_obj {
        struct list_head link;
        void *base;               // host allocation to free
        size_t size;              // bytes requested
        struct kmem_cache *cache; // owning cache, or NULL
        u32 magic;                // MM_OBJ_LIVE while allocated
        u16 kind;                 // enum mm_kind
        u16 shard;
};
static_assert(sizeof(struct mm_obj) % ARCH_KMALLOC_MINALIGN == 0, "header keeps alignment");

// Allocates an object of `size` bytes aligned on `align` behind a tracked
// header; zeroed with __GFP_ZERO. NULL when the host has no memory. Never sleeps.
void *mm_obj_alloc(enum mm_kind kind, size_t size, size_t align, struct kmem_cache *cache,
                   gfp_t gfp);
// Untracks and frees an object of mm_obj_alloc().
void mm_obj_free(struct mm_obj *obj);
// The header of an object of mm_obj_alloc().
struct mm_obj *mm_obj_of(const void *ptr);
// Links a header into its shard and counts it; unlinks and uncounts it.
void mm_obj_track(struct mm_obj *obj, enum mm_kind kind, size_t size, void *base,
                  struct kmem_cache *cache);
void mm_obj_untrack(struct mm_obj *obj);
// Calls fn on every tracked object with its shard lock held; fn may unlink the
// object (list_del) but must not call back into tracking.
void mm_for_each_obj(void (*fn)(struct mm_obj *obj, void *data), void *data);
// Adds to the live counts of a kind that has no headers (caches, pools).
void mm_account(enum mm_kind kind, long objects, long bytes);
// Logs `line` at KERN_ERR and appends it to the leak report.
void mm_record_leak(const char *line);

// An untracked block of `bytes` for a record of the layer's own (a bio), from
// the blocks kept per CPU when a class fits it; uninitialised, NULL when the
// host has none. Never sleeps. zel_block_free() takes it back with the same
// `bytes`.
void *zel_block_alloc(size_t bytes);
void zel_block_free(void *p, size_t bytes);

// Shutdown helpers of slab.cpp: report and release every cache (with its
// objects) and every pool still existing.
void kmem_cache_release_all(void);
void mempool_release_all(void);
