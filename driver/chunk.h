// Chunk geometry and the per-session chunk tables.
//
// Copy-on-write works on fixed 65536-byte chunks of the origin partition. A
// session keeps two hash tables of chunks: the chunk table (`cow_chunk`, one per
// chunk already copied, guarded by the session's `chunk_lock`) and the in-flight
// table (`if_chunk`, one per chunk whose copy or backing-file write is under way,
// guarded by the `if_lock` of the chunk's stripe). The table functions below take no lock: the
// caller holds the lock of the table it passes. Only `set_chunk_pos` locks (`pos_lock`).
#pragma once

#include "kernel/types.h"
#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/sync.h"

struct cow_session;

// Geometry every session carries (its `chunk_size`, `chunk_mask`, `chunk_shift`
// and `sector_shift` fields are set to these at creation).
#define COW_CHUNK_SIZE    0x10000ULL
#define COW_CHUNK_MASK    (COW_CHUNK_SIZE - 1)
#define COW_CHUNK_SHIFT   16
#define COW_SECTOR_SHIFT  9
#define COW_CHUNK_SECTORS (COW_CHUNK_SIZE >> COW_SECTOR_SHIFT)
#define COW_CHUNK_PAGES   (COW_CHUNK_SIZE >> 12)

// Buckets of each chunk table of a session (a power of two).
#define COW_TABLE_BUCKETS 0x20000U

// One hash table of `cow_chunk` or `if_chunk` records, chained per bucket.
struct chunk_table {
        uint32_t hash_mask;      // buckets - 1
        struct list_head *table; // the buckets; NULL when not allocated
        sector_t page_shift;     // unused
        sector_t page_mask;      // unused
        // Records linked in the table: raised before a record is linked,
        // lowered after it is unlinked, under the table's lock; read without
        // it (0: no record at all). Atomic access.
        atomic_t records;
        // One bit per chunk below map_bits, set (atomically, after the record
        // is linked) for every chunk with a record: the lockless test of a
        // table of copy records whose records never leave it. NULL: none.
        unsigned long *map;
        // One bit per word of `map`, set after the word's last bit: every
        // chunk the word covers has a record. A test of a chunk in a full
        // word reads this line, which the 32768 chunks (2 GiB) of its words
        // share, instead of the map's line. Lies right after the map's words,
        // in the same allocation; NULL with it.
        unsigned long *full;
        sector_t map_bits;
};

// A chunk already copied; owned by the chunk table once inserted.
struct cow_chunk {
        struct list_head list; // bucket chain; guarded by chunk_lock
        int thread;            // owning I/O thread, -1 until assigned
        sector_t old_chunk;    // chunk number on the origin: the key
        sector_t new_chunk;    // slot in the backing store
};

// A chunk in flight; owned by the in-flight table, or by its holders when
// anonymous. Freed when `count` drops to 0 (under the session's if_lock).
struct if_chunk {
        struct list_head list;         // bucket chain; guarded by if_lock
        sector_t chunk;                // chunk number: the key
        atomic_t count;                // references; transitions to 0 under if_lock
        struct cow_chunk *cc;          // the chunk's copy record once it exists
        struct semaphore real_lock;    // created held; up once the copy is published
        struct semaphore virt_lock;    // created held; then guards the record's pages
        struct list_head fc_list_head; // the record's file_copy units, in chunk order
        struct list_head submit_list;  // link in an I/O thread's work queue
        atomic_t processed;            // 1 once the I/O thread carried out the units
        int anon;                      // 1: carries one snapshot request, never in a table
        int created;                   // -1 allocated, 1 origin write, 2 snapshot write
        int real_free;                 // 1 once the origin path released the locks
        int real_thread_free;          // informational, 0
};

// Largest power of two not above `n`; 0 for 0. Pure.
u32 down_to_power_of_2(u32 n);

// Chunk number of `sector` (512-byte sectors) for the given geometry. Pure;
// inline, as every origin request computes a few.
static inline sector_t get_chunk(sector_t sector_shift, sector_t chunk_mask, sector_t chunk_shift,
                                 sector_t sector)
{
        return ((sector << sector_shift) & ~chunk_mask) >> chunk_shift;
}

// Bucket index of `chunk` in `ct`: its low 32 bits masked with hash_mask. Pure.
u32 chunk_hash(struct chunk_table *ct, sector_t chunk);

// Zero-filled array of n * size bytes from vmalloc, or NULL. May sleep; the
// caller frees it with vfree.
void *alloc_table(unsigned long n, unsigned long size);

// Makes `ct` a table of `size` empty buckets (`size` a power of two). Returns 0,
// or -ENOMEM with `table` left NULL. May sleep.
int init_chunk_table(struct chunk_table *ct, u32 size);

// Gives the table of copy records `ct` its map of `chunks` chunks. Returns 0, or
// -ENOMEM with no map. May sleep.
int init_chunk_map(struct chunk_table *ct, sector_t chunks);

// The newest record of `chunk` in `ct`, or NULL (also for a NULL or unallocated
// table). Caller holds the table's lock; no reference is taken.
struct cow_chunk *get_cow_chunk(struct chunk_table *ct, sector_t chunk);
struct if_chunk *get_if_chunk(struct chunk_table *ct, sector_t chunk);

// Inserts the record at the head of its bucket; the table then owns it. Caller
// holds the table's lock; the table is allocated. The record is published for
// the lockless readers below.
void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc);
void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic);

// Unlinks an in-flight record from `ct`. Caller holds the table's lock.
void del_if_chunk(struct chunk_table *ct, struct if_chunk *ic);

// chunk_copied_rcu() for a chunk past the map's end (or a table without a
// map): the walk of its bucket. Same context. Never sleeps.
bool chunk_copied_chain_rcu(struct chunk_table *ct, sector_t chunk);

// True when `chunk` has a copy record in `ct`, without chunk_lock: the caller
// is inside an RCU read-side section. Copy records leave the table only at
// teardown, after a grace period. The map answers for the chunks it covers:
// a full word's bit in `full` (set after all of the word's bits) on the line
// most rewrites share, else the chunk's own bit. Never sleeps.
static inline bool chunk_copied_rcu(struct chunk_table *ct, sector_t chunk)
{
        if (likely(ct->map && chunk < ct->map_bits))
                return test_bit((long)(chunk / BITS_PER_LONG), ct->full) ||
                       test_bit((long)chunk, ct->map);
        return chunk_copied_chain_rcu(ct, chunk);
}

// chunk_bucket_busy() of a table that holds records: the bucket's head.
bool chunk_bucket_busy_head(struct chunk_table *ct, sector_t chunk);

// False only when the bucket of `chunk` holds no record at all, so that no
// record of `chunk` is in the table; without the table's lock. A snapshot:
// the answer may be out of date as soon as it is given. Never sleeps.
static inline bool chunk_bucket_busy(struct chunk_table *ct, sector_t chunk)
{
        if (likely(!atomic_read(&ct->records)))
                return false;
        return chunk_bucket_busy_head(ct, chunk);
}

// A zero-filled copy record with `thread` -1, or NULL. GFP_NOIO: may sleep but
// starts no I/O. Caller owns the result until it adds it to a table.
struct cow_chunk *alloc_cow_chunk(void);
// Frees a copy record that is in no table. Accepts NULL.
void free_cow_chunk(struct cow_chunk *cc);

// A new in-flight record for `chunk` with both semaphores held (count 0),
// `count` 0 and `created` -1, or NULL. GFP_NOIO: may sleep, starts no I/O.
struct if_chunk *alloc_if_chunk(sector_t chunk);
// Frees an in-flight record that is in no table. Accepts NULL.
void free_if_chunk(struct if_chunk *ic);

// An anonymous in-flight record for the copied chunk `cc`: both semaphores free,
// `anon` 1, `count` 1 (the caller's reference), never in a table. NULL when out
// of memory. May sleep.
struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc);

// Frees every record of every bucket (whatever its references), then the
// buckets, and leaves `table` NULL. NULL `ct` or table: nothing happens. Called
// when nothing can reach the session's tables any more. May sleep.
void put_cow_chunk_table(struct chunk_table *ct);
void put_cow_if_table(struct chunk_table *ct);

// Gives `cc` its keys: `old_chunk` = chunk, `new_chunk` = the session's next
// slot (`pos`), which it then advances. Takes `pos_lock`; never sleeps.
void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk);
