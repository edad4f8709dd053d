// Session registry and reference counting.
//
// Sessions are found by id (control commands, under workLock), by request (the
// origin request path, under session_list_lock) or all at once (the watchdog).
// Whoever keeps a found session past the lock holds a user: a session_node or a
// bare inc_users(). Stop sets `sd` first, so no new node is handed out, then
// waits for cs_users to drop to zero.
#include "driver/session.h"

#include "driver/cow.h"
#include "driver/cow_write.h"
#include "driver/mrf.h"
#include "kernel/mm.h"
#include "kernel/percpu.h"
#include "kernel/printk.h"
#include "kernel/rculist.h"
#include "kernel/sched.h"

int check_bio(struct bio *bio)
{
        if (!bio) {
                printk(KERN_ERR "%s: ERROR: NO: bio\n", ZEL_LOG_PREFIX);
                return -EINVAL;
        }
        if (!bio->bi_bdev) {
                printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev\n", ZEL_LOG_PREFIX);
                return -EINVAL;
        }
        if (!bio->bi_bdev->bd_disk) {
                printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk\n", ZEL_LOG_PREFIX);
                return -EINVAL;
        }
        if (!bio->bi_bdev->bd_disk->major) {
                printk(KERN_ERR "%s: ERROR: NO: bio->bi_bdev->bd_disk->major\n", ZEL_LOG_PREFIX);
                return -EINVAL;
        }
        return 0;
}

struct cow_session *get_cow_session_by_id(int id)
{
        struct cow_session *cs;

        list_for_each_entry(cs, &session_list_head, list)
        {
                if (cs->clone_id == id)
                        return cs;
        }
        return NULL;
}

// Appends a node for `cs` to `list`; logs and returns false when none could
// be had. May sleep.
static bool append_session_node(struct cow_session *cs, struct list_head *list)
{
        struct session_node *node = get_session_node(cs);

        if (!node) {
                printk(KERN_ERR "%s: ERROR: Could not allocate session node!\n", ZEL_LOG_PREFIX);
                return false;
        }
        list_add_tail(&node->list, list);
        return true;
}

u64 get_cow_sessions(struct bio *bio, struct list_head *list)
{
        struct cow_session *cs;
        struct gendisk *disk;
        u64 n = 0;

        if (check_bio(bio))
                return 0;
        disk = bio->bi_bdev->bd_disk;
        list_for_each_entry(cs, &session_list_head, list)
        {
                if (!session_holds_range(cs, disk, bio->bi_sector, bio->bi_size >> 9) ||
                    !is_valid_session(cs))
                        continue;
                if (append_session_node(cs, list))
                        n++;
                else if (is_write_bio(bio) && bio->bi_size)
                        // The write goes on uncopied: the snapshot can no
                        // longer be trusted.
                        invalidate_session(cs, "OUT OF MEMORY");
        }
        return n;
}

// Raises a user of `cs` while it is valid, as seen after the raise: a stop
// marks the session and then reads its users, so it either sees this user or
// is seen by the second look, which then drops it. Never sleeps.
static bool claim_session(struct cow_session *cs)
{
        if (!is_valid_session(cs))
                return false;
        inc_users(cs);
        smp_mb__after_atomic_inc();
        if (is_valid_session(cs))
                return true;
        dec_users(cs);
        return false;
}

// True when `cs` is a session on the whole disk (major, first_minor). Pure.
static bool session_on_disk(struct cow_session *cs, int major, int first_minor)
{
        return cs->major == major && cs->first_minor == first_minor;
}

// Sets the view of the whole disk (major, first_minor) in every record its
// registered sessions hold: the disk's one session, or NULL when it has none
// or several. `extra` (a leaving session's record, or NULL) is emptied
// first, so a view only ever names a registered session that holds the
// record: every record is refreshed, not only one, and none keeps naming a
// session that a second one joined or that left. Caller holds
// session_list_lock. Never sleeps.
static void refresh_disk_views(int major, int first_minor, struct saved_mrf *extra)
{
        struct cow_session *cs, *sole = NULL;
        int n = 0;

        list_for_each_entry(cs, &session_list_head, list)
        {
                if (session_on_disk(cs, major, first_minor)) {
                        sole = cs;
                        n++;
                }
        }
        if (n != 1)
                sole = NULL;
        if (extra)
                rcu_assign_pointer(extra->sole_session, NULL);
        list_for_each_entry(cs, &session_list_head, list)
        {
                if (cs->smrf && session_on_disk(cs, major, first_minor))
                        rcu_assign_pointer(cs->smrf->sole_session, sole);
        }
}

void link_session(struct cow_session *cs)
{
        list_add_tail_rcu(&cs->list, &session_list_head);
        refresh_disk_views(cs->major, cs->first_minor, NULL);
}

void unlink_session(struct cow_session *cs)
{
        list_del_rcu(&cs->list);
        refresh_disk_views(cs->major, cs->first_minor, cs->smrf);
}

// Claims every valid session on `disk` that [sector, sector + sectors)
// touches into found[0 .. max), in registry order, walking the registry under
// RCU. Returns the number claimed, or -1 with none kept when more match.
// Never sleeps.
static int claim_sessions_rcu(struct gendisk *disk, sector_t sector, sector_t sectors,
                              struct cow_session **found, int max)
{
        struct cow_session *cs;
        int n = 0;

        rcu_read_lock();
        list_for_each_entry_rcu(cs, &session_list_head, list)
        {
                if (!session_holds_range(cs, disk, sector, sectors) || !claim_session(cs))
                        continue;
                if (n == max) {
                        dec_users(cs);
                        n = -1;
                        break;
                }
                found[n++] = cs;
        }
        rcu_read_unlock();
        for (int i = 0; n < 0 && i < max; i++)
                dec_users(found[i]);
        return n;
}

int get_cow_sessions_rcu(struct bio *bio, struct list_head *list)
{
        struct cow_session *found[ZEL_RCU_SESSIONS];
        struct block_device *bdev = bio->bi_bdev;
        int n, i, got = 0;

        if (!bdev || !bdev->bd_disk || !bdev->bd_disk->major)
                return -1; // the locked walk logs what is missing
        n = claim_sessions_rcu(bdev->bd_disk, bio->bi_sector, bio->bi_size >> 9, found,
                               ZEL_RCU_SESSIONS);
        if (n <= 0)
                return -1;
        for (i = 0; i < n; i++) {
                if (append_session_node(found[i], list))
                        got++;
                else if (is_write_bio(bio) && bio->bi_size)
                        invalidate_session(found[i], "OUT OF MEMORY");
                // The node holds a user of its own.
                dec_users(found[i]);
        }
        return got;
}

int get_all_sessions(struct list_head *list)
{
        struct cow_session *cs;
        int n = 0;

        list_for_each_entry(cs, &session_list_head, list)
        {
                if (append_session_node(cs, list))
                        n++;
        }
        return n;
}

struct session_node *get_session_node(struct cow_session *cs)
{
        struct session_node *node;

        node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
        if (!node)
                node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
        if (!node)
                return NULL;
        inc_users(cs);
        node->cs = cs;
        INIT_LIST_HEAD(&node->list);
        return node;
}

void put_session_node(struct session_node *node)
{
        if (!node)
                return;
        dec_users(node->cs);
        node->cs = NULL;
        kfree(node);
}

void put_cow_sessions(struct list_head *list)
{
        struct session_node *node, *next;

        list_for_each_entry_safe(node, next, list, list)
        {
                list_del(&node->list);
                put_session_node(node);
        }
}

void inc_users(struct cow_session *cs)
{
        atomic64_inc(&cs->cs_users);
}

void dec_users(struct cow_session *cs)
{
        atomic64_add_unless(&cs->cs_users, -1, 0);
}

void inc_request_user(struct cow_session *cs)
{
        if (!drain_count_ready(&cs->req_users))
                inc_users(cs);
        else
                drain_count_get(&cs->req_users);
}

// The last access to the session by a completion.
void dec_request_user(struct cow_session *cs)
{
        if (!drain_count_ready(&cs->req_users))
                dec_users(cs);
        else
                drain_count_put(&cs->req_users);
}

void fold_request_users(struct cow_session *cs)
{
        // A second fold finds the count folded and does nothing.
        if (!drain_count_ready(&cs->req_users) || drain_count_draining(&cs->req_users))
                return;
        drain_count_start(&cs->req_users);
        synchronize_rcu();
        drain_count_fold(&cs->req_users);
}

u64 get_users(struct cow_session *cs)
{
        long users = atomic64_read(&cs->cs_users);

        // Before the fold is made, the copies and the shared count both
        // hold part of the request users (read so that a fold running
        // meanwhile may count some twice, never none).
        if (drain_count_ready(&cs->req_users))
                users += drain_count_read(&cs->req_users);
        if (users > 0)
                return (u64)users;
        smp_mb();
        return 0;
}

int is_error(struct cow_session *cs)
{
        return atomic_read(&cs->error) != 0;
}

void invalidate_session(struct cow_session *cs, const char *reason)
{
        if (!cs)
                return;
        // Claim the error atomically: of two racing failures only the first
        // writes its reason, so the text is never a mix of both.
        if (atomic_cmpxchg(&cs->error, 0, 1) != 0)
                return;
        if (!cs->errorMsg)
                return;
        // strncpy zero-fills the rest; the last byte stays 0 so the reason is
        // always a terminated string, however long the caller's text.
        strncpy(cs->errorMsg, reason ? reason : "", ZEL_ERROR_MSG_LEN - 1);
        cs->errorMsg[ZEL_ERROR_MSG_LEN - 1] = '\0';
}

int is_kor_process(void)
{
        return strncmp(current->comm, KOR_PROCESS_PREFIX, strlen(KOR_PROCESS_PREFIX)) == 0;
}

void init_if_locks(struct cow_session *cs)
{
        for (int i = 0; i < ZEL_IF_STRIPES; i++)
                __spin_lock_init(&cs->if_locks[i].if_lock, "&cs->if_lock");
}

struct if_chunk *get_and_inc_if(struct cow_session *cs, sector_t chunk)
{
        spinlock_t *lock = if_lock_of(cs, chunk);
        struct if_chunk *ic;
        unsigned long flags;

        spin_lock_irqsave(lock, flags);
        ic = get_if_chunk(&cs->if_table, chunk);
        if (ic)
                atomic_inc(&ic->count);
        spin_unlock_irqrestore(lock, flags);
        return ic;
}

void add_and_inc_if(struct cow_session *cs, struct if_chunk *ic)
{
        spinlock_t *lock = if_lock_of(cs, ic->chunk);
        unsigned long flags;

        spin_lock_irqsave(lock, flags);
        atomic_inc(&ic->count);
        add_if_chunk(&cs->if_table, ic);
        spin_unlock_irqrestore(lock, flags);
}

// A copy publishes its copy record before it drops its in-flight record under
// if_lock: holding if_lock and finding no in-flight record, the copy record of
// a chunk whose copy just ended is seen.
struct if_chunk *find_or_add_if(struct cow_session *cs, struct if_chunk *fresh, bool *made)
{
        spinlock_t *lock = if_lock_of(cs, fresh->chunk);
        struct if_chunk *ic;
        unsigned long flags;
        bool copied;

        *made = false;
        spin_lock_irqsave(lock, flags);
        ic = get_if_chunk(&cs->if_table, fresh->chunk);
        if (ic) {
                atomic_inc(&ic->count);
                goto out_unlock;
        }
        rcu_read_lock();
        copied = chunk_copied_rcu(&cs->chunk_table, fresh->chunk);
        rcu_read_unlock();
        if (!copied) {
                atomic_inc(&fresh->count);
                add_if_chunk(&cs->if_table, fresh);
                ic = fresh;
                *made = true;
        }
out_unlock:
        spin_unlock_irqrestore(lock, flags);
        return ic;
}

void put_and_dec_if(struct cow_session *cs, struct if_chunk *ic)
{
        unsigned long flags;
        spinlock_t *lock;
        bool last;

        // A carrier is in no table: nobody finds it to take a reference, so
        // its last one needs no lock.
        if (ic->anon) {
                if (atomic_dec_and_test(&ic->count))
                        free_if_chunk(ic);
                return;
        }
        lock = if_lock_of(cs, ic->chunk);
        spin_lock_irqsave(lock, flags);
        last = atomic_dec_and_test(&ic->count);
        if (last)
                del_if_chunk(&cs->if_table, ic);
        spin_unlock_irqrestore(lock, flags);
        // Freed outside the lock every lookup takes: the host allocator may
        // wait for the arena of the thread that allocated the record.
        if (last)
                free_if_chunk(ic);
}
