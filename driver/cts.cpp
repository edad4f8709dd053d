// Change-tracking records.
//
// One ct_session per tracked origin, identified by whole disk and sector range.
// Session creation makes or reuses it, session start puts it on ct_list_head
// and gives it its own installation of the hook, so that writes stay visible
// after the snapshot sessions end; module unload releases it. ct_list_head
// changes only on the control path (workLock) and always under
// session_list_lock; the origin request path walks it under that lock or
// under RCU alone, so a record joins it whole and leaves it a grace period
// before it is freed.
#include "driver/session.h"

#include "driver/cow.h"
#include "driver/mrf.h"
#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/rcu.h"
#include "kernel/rculist.h"

struct ct_session *alloc_cts_session(void)
{
        return (struct ct_session *)kzalloc(sizeof(struct ct_session), GFP_KERNEL);
}

void free_cts_session(struct ct_session *cts)
{
        if (!cts)
                return;
        if (atomic_read(&cts->mapped) && cts->smrf)
                unset_mrf(cts->smrf);
        if (cts->smrf)
                put_smrf(cts->smrf);
        cts->smrf = NULL;
        kfree(cts);
}

void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
        if (!cs || !cts)
                return;
        cts->dev = cs->dev;
        cts->major = cs->major;
        cts->first_minor = cs->first_minor;
        cts->start_sect = cs->part.start_sect;
        cts->nr_sects = cs->part.nr_sects;
        atomic_set(&cts->missed_write, 0);
        atomic_set(&cts->started, 0);
        atomic_set(&cts->reset, 0);
}

struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
        struct ct_session *cts;

        list_for_each_entry(cts, &ct_list_head, list)
        {
                if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
                    cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
                        return cts;
        }
        return NULL;
}

// True when the request [sector, sector + sectors) of `disk` touches the
// origin of `cts` (half-open ranges). A whole-disk write may begin before a
// partition and run into it: its first sector alone would miss the change.
static bool cts_holds_range(struct ct_session *cts, struct gendisk *disk, sector_t sector,
                            sector_t sectors)
{
        if (disk->major != cts->major || disk->first_minor != cts->first_minor)
                return false;
        if (sector >= cts->start_sect)
                return sector - cts->start_sect < cts->nr_sects;
        return sectors > cts->start_sect - sector;
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
        struct ct_session *cts;
        struct gendisk *disk;

        if (!bio || !bio->bi_bdev || !bio->bi_bdev->bd_disk)
                return NULL;
        disk = bio->bi_bdev->bd_disk;
        list_for_each_entry_rcu(cts, &ct_list_head, list)
        {
                if (!cts_holds_range(cts, disk, bio->bi_sector,
                                     ((sector_t)bio->bi_size + 511) >> 9))
                        continue;
                // Only the first match decides, even when it is broken.
                return atomic_read(&cts->missed_write) ? NULL : cts;
        }
        return NULL;
}

void cts_set_error(struct ct_session *cts)
{
        if (!cts)
                return;
        printk(KERN_INFO "%s: INFO: CTS has been disabled %d.%d[%llu+%llu]\n", ZEL_LOG_PREFIX,
               cts->major, cts->first_minor, (unsigned long long)cts->start_sect,
               (unsigned long long)cts->nr_sects);
        atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session *cts)
{
        if (!cts)
                return;
        atomic_set(&cts->missed_write, 0);
}

void start_cts(struct ct_session *cts)
{
        if (atomic_read(&cts->started))
                return;
        // Published whole: requests walk the list under RCU alone.
        list_add_tail_rcu(&cts->list, &ct_list_head);
        atomic_set(&cts->started, 1);
}

int any_cts_has_error(void)
{
        struct ct_session *cts;
        int broken = 0;

        down_heartbeat(&session_list_lock);
        list_for_each_entry(cts, &ct_list_head, list)
        {
                if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
                        broken = 1;
                        break;
                }
        }
        up(&session_list_lock);
        return broken;
}

void error_all_cts(void)
{
        struct ct_session *cts;

        down_heartbeat(&session_list_lock);
        list_for_each_entry(cts, &ct_list_head, list)
        {
                if (atomic_read(&cts->started))
                        cts_set_error(cts);
        }
        up(&session_list_lock);
}

void clear_all_cts(void)
{
        struct cow_session *cs;

        list_for_each_entry(cs, &session_list_head, list)
        {
                if (cs->cts)
                        atomic_set(&cs->cts->missed_write, 1);
        }
}

void stop_all_cts(void)
{
        struct ct_session *cts, *next, *unlinked = NULL, **tail = &unlinked;
        LIST_HEAD(doomed);

        // Unlink every record first: the request path finds none of them from
        // here on, and none is freed while another one on the same disk still
        // keeps the hook (and so requests that may hold it) in place. Requests
        // walk the list under RCU, so each record keeps its link until no
        // walk can stand on it; until then they are chained by unload_next.
        down_heartbeat(&session_list_lock);
        list_for_each_entry_safe(cts, next, &ct_list_head, list)
        {
                list_del_rcu(&cts->list);
                cts->unload_next = NULL;
                *tail = cts;
                tail = &cts->unload_next;
        }
        up(&session_list_lock);
        synchronize_rcu();
        for (cts = unlinked; cts; cts = cts->unload_next)
                list_add_tail(&cts->list, &doomed);

        // Drop every installation before any record is freed: the last one
        // on a disk takes the hook off, after which no request can reach a
        // record of that disk.
        list_for_each_entry(cts, &doomed, list)
        {
                if (atomic_read(&cts->mapped) && cts->smrf)
                        unset_mrf(cts->smrf);
                atomic_set(&cts->mapped, 0);
        }

        list_for_each_entry_safe(cts, next, &doomed, list)
        {
                list_del(&cts->list);
                free_cts_session(cts);
        }
}
