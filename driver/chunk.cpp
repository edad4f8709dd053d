// Chunk geometry and the per-session chunk tables.
//
// Both tables of a session are fixed arrays of list heads from vmalloc, chained
// per bucket, with the newest record of a key at the front of its chain. Records
// come from the general allocator with GFP_NOIO: they are made inside the block
// request path, where reclaim must not start I/O of its own.
#include "driver/chunk.h"

#include "kernel/mm.h"
#include "kernel/rculist.h"
#include "driver/session.h"

u32 down_to_power_of_2(u32 n)
{
        u32 last = n;

        while (n) {
                last = n;
                n &= n - 1;
        }
        return last;
}

u32 chunk_hash(struct chunk_table *ct, sector_t chunk)
{
        return (u32)chunk & ct->hash_mask;
}

void *alloc_table(unsigned long n, unsigned long size)
{
        void *table;

        if (size && n > (unsigned long)-1 / size)
                return NULL;
        table = vmalloc(n * size);
        if (table)
                memset(table, 0, n * size);
        return table;
}

int init_chunk_table(struct chunk_table *ct, u32 size)
{
        u32 i;

        ct->hash_mask = size - 1;
        ct->table = (struct list_head *)alloc_table(size, sizeof(struct list_head));
        if (!ct->table)
                return -ENOMEM;
        for (i = 0; i < size; i++)
                INIT_LIST_HEAD(&ct->table[i]);
        return 0;
}

struct cow_chunk *get_cow_chunk(struct chunk_table *ct, sector_t chunk)
{
        struct cow_chunk *cc;

        if (!ct || !ct->table)
                return NULL;
        list_for_each_entry(cc, &ct->table[chunk_hash(ct, chunk)], list)
        {
                if (cc->old_chunk == chunk)
                        return cc;
        }
        return NULL;
}

struct if_chunk *get_if_chunk(struct chunk_table *ct, sector_t chunk)
{
        struct if_chunk *ic;

        if (!ct || !ct->table)
                return NULL;
        list_for_each_entry(ic, &ct->table[chunk_hash(ct, chunk)], list)
        {
                if (ic->chunk == chunk)
                        return ic;
        }
        return NULL;
}

int init_chunk_map(struct chunk_table *ct, sector_t chunks)
{
        unsigned long words = BITS_TO_LONGS(chunks);

        ct->map = (unsigned long *)alloc_table(words + BITS_TO_LONGS(words), sizeof(unsigned long));
        if (!ct->map)
                return -ENOMEM;
        ct->full = ct->map + words;
        ct->map_bits = chunks;
        return 0;
}

// Marks word `w` of the map full once every chunk it covers (only those below
// map_bits in the last word) has its bit. Caller holds the table's lock, under
// which alone bits are set, and has just set one of the word's bits.
static void note_full_word(struct chunk_table *ct, sector_t w)
{
        sector_t left = ct->map_bits - w * BITS_PER_LONG;
        unsigned long want = left < BITS_PER_LONG ? (1UL << left) - 1 : ~0UL;

        if ((ACCESS_ONCE(ct->map[w]) & want) == want)
                set_bit((long)w, ct->full);
}

void add_cow_chunk(struct chunk_table *ct, struct cow_chunk *cc)
{
        atomic_inc(&ct->records);
        list_add_rcu(&cc->list, &ct->table[chunk_hash(ct, cc->old_chunk)]);
        if (ct->map && cc->old_chunk < ct->map_bits) {
                set_bit((long)cc->old_chunk, ct->map);
                note_full_word(ct, cc->old_chunk / BITS_PER_LONG);
        }
}

void add_if_chunk(struct chunk_table *ct, struct if_chunk *ic)
{
        atomic_inc(&ct->records);
        list_add_rcu(&ic->list, &ct->table[chunk_hash(ct, ic->chunk)]);
}

void del_if_chunk(struct chunk_table *ct, struct if_chunk *ic)
{
        // The lockless bucket test reads the links a removal writes.
        list_del_rcu(&ic->list);
        atomic_dec(&ct->records);
}

bool chunk_copied_chain_rcu(struct chunk_table *ct, sector_t chunk)
{
        struct list_head *table;
        struct cow_chunk *cc;

        table = rcu_dereference(ct->table);
        if (!table)
                return false;
        list_for_each_entry_rcu(cc, &table[chunk_hash(ct, chunk)], list)
        {
                if (cc->old_chunk == chunk)
                        return true;
        }
        return false;
}

// Only the bucket head's forward link is read: records are never
// dereferenced, so they may be freed under the reader.
bool chunk_bucket_busy_head(struct chunk_table *ct, sector_t chunk)
{
        struct list_head *table, *bucket;

        table = rcu_dereference(ct->table);
        if (!table)
                return false;
        bucket = &table[chunk_hash(ct, chunk)];
        return rcu_dereference(bucket->next) != bucket;
}

struct cow_chunk *alloc_cow_chunk(void)
{
        struct cow_chunk *cc = (struct cow_chunk *)kzalloc(sizeof(*cc), GFP_NOIO);

        if (!cc)
                return NULL;
        INIT_LIST_HEAD(&cc->list);
        cc->thread = -1;
        return cc;
}

void free_cow_chunk(struct cow_chunk *cc)
{
        kfree(cc);
}

struct if_chunk *alloc_if_chunk(sector_t chunk)
{
        struct if_chunk *ic = (struct if_chunk *)kzalloc(sizeof(*ic), GFP_NOIO);

        if (!ic)
                return NULL;
        INIT_LIST_HEAD(&ic->list);
        ic->chunk = chunk;
        atomic_set(&ic->count, 0);
        // Both held: whoever finds the record waits until the copier lets go.
        sema_init(&ic->real_lock, 0);
        sema_init(&ic->virt_lock, 0);
        INIT_LIST_HEAD(&ic->fc_list_head);
        INIT_LIST_HEAD(&ic->submit_list);
        atomic_set(&ic->processed, 0);
        ic->anon = 0;
        ic->created = -1;
        ic->real_free = 0;
        ic->real_thread_free = 0;
        return ic;
}

void free_if_chunk(struct if_chunk *ic)
{
        kfree(ic);
}

struct if_chunk *alloc_anon_if_chunk(struct cow_chunk *cc)
{
        struct if_chunk *ic = alloc_if_chunk(cc->old_chunk);

        if (!ic)
                return NULL;
        up(&ic->real_lock);
        up(&ic->virt_lock);
        ic->cc = cc;
        ic->anon = 1;
        atomic_set(&ic->count, 1);
        return ic;
}

void put_cow_chunk_table(struct chunk_table *ct)
{
        struct cow_chunk *cc, *next;
        u32 i;

        if (!ct || !ct->table)
                return;
        for (i = 0; i <= ct->hash_mask; i++) {
                list_for_each_entry_safe(cc, next, &ct->table[i], list)
                {
                        list_del(&cc->list);
                        free_cow_chunk(cc);
                }
        }
        vfree(ct->table);
        ct->table = NULL;
        vfree(ct->map);
        ct->map = NULL;
        ct->full = NULL;
        ct->map_bits = 0;
        atomic_set(&ct->records, 0);
}

void put_cow_if_table(struct chunk_table *ct)
{
        struct if_chunk *ic, *next;
        u32 i;

        if (!ct || !ct->table)
                return;
        for (i = 0; i <= ct->hash_mask; i++) {
                list_for_each_entry_safe(ic, next, &ct->table[i], list)
                {
                        list_del(&ic->list);
                        free_if_chunk(ic);
                }
        }
        vfree(ct->table);
        ct->table = NULL;
        atomic_set(&ct->records, 0);
}

void set_chunk_pos(struct cow_session *cs, struct cow_chunk *cc, sector_t chunk)
{
        unsigned long flags;

        spin_lock_irqsave(&cs->pos_lock, flags);
        cc->old_chunk = chunk;
        cc->new_chunk = cs->pos;
        cs->pos += 1;
        spin_unlock_irqrestore(&cs->pos_lock, flags);
}
