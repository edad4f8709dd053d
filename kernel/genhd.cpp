// Disks: block majors, disk records, their device numbers and nodes.
//
// A disk is counted: alloc_disk gives one reference, an open block device
// holds one, put_disk drops. add_disk publishes the disk's device numbers (so
// get_gendisk finds it), creates its /dev nodes and scans its partitions;
// del_gendisk takes all of that back while open devices keep their references.
#include "kernel/block.h"

#include "kernel/blk_internal.h"
#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/printk.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>

#define BLKDEV_MAJOR_MAX   4096 // majors are 12 bits
#define BLKDEV_DYNAMIC_TOP 254  // dynamic majors are searched from here down

namespace
{

// Registered majors and disk regions. A leaf lock: nothing is called with it
// held.
std::mutex genhd_lock;
std::map<unsigned int, std::string> *major_names; // guarded by genhd_lock
// First device number of each added disk -> the disk. guarded by genhd_lock.
std::map<dev_t, struct gendisk *> *disk_regions;

} // namespace

// Registers `major` (0 picks a free one) under `name`. May sleep.
int register_blkdev(unsigned int major, const char *name)
{
        might_sleep();
        if (major >= BLKDEV_MAJOR_MAX || !name)
                return -EINVAL;
        if (should_fail("blkdev", name))
                return -ENOMEM;
        std::lock_guard<std::mutex> g(genhd_lock);
        if (major == 0) {
                for (unsigned int m = BLKDEV_DYNAMIC_TOP; m > 0; m--) {
                        if (!major_names->count(m)) {
                                (*major_names)[m] = name;
                                return (int)m;
                        }
                }
                printk(KERN_WARNING "register_blkdev: failed to get major for %s\n", name);
                return -EBUSY;
        }
        if (major_names->count(major))
                return -EBUSY;
        (*major_names)[major] = name;
        return 0;
}

// Gives `major` back; a name that does not match only warns.
void unregister_blkdev(unsigned int major, const char *name)
{
        std::lock_guard<std::mutex> g(genhd_lock);
        auto it = major_names->find(major);
        if (it == major_names->end() || !name || it->second != name) {
                printk(KERN_WARNING "unregister_blkdev: major %u (%s) not registered\n", major,
                       name ? name : "(null)");
                return;
        }
        major_names->erase(it);
}

struct gendisk *alloc_disk_node(int minors, int node_id)
{
        (void)node_id;
        might_sleep();
        if (minors < 1 || minors > DISK_MAX_PARTS)
                return NULL;
        if (should_fail("disk", NULL))
                return NULL;
        struct gendisk *disk = new (std::nothrow) gendisk();
        if (!disk)
                return NULL;
        disk->minors = minors;
        disk->part0.disk = disk;
        atomic_set(&disk->part0.ref, 1);
        spin_lock_init(&disk->part_lock);
        atomic_set(&disk->refcnt, 1);
        return disk;
}

struct gendisk *alloc_disk(int minors)
{
        return alloc_disk_node(minors, NUMA_NO_NODE);
}

struct gendisk *get_disk(struct gendisk *disk)
{
        if (disk)
                atomic_inc(&disk->refcnt);
        return disk;
}

// Frees partitions still in the table of a disk that was never deleted.
static void free_remaining_parts(struct gendisk *disk)
{
        for (int i = 1; i < DISK_MAX_PARTS; i++) {
                struct hd_struct *p = disk->part[i];
                disk->part[i] = NULL;
                disk_put_part(p);
        }
}

void put_disk(struct gendisk *disk)
{
        if (!disk || !atomic_dec_and_test(&disk->refcnt))
                return;
        free_remaining_parts(disk);
        // add_disk took a queue reference when it gave the disk its number.
        if (disk->queue && disk->part0.__dev)
                blk_put_queue(disk->queue);
        delete disk;
}

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
        char tmp[DISK_NAME_LEN + 16];
        size_t n = strnlen(hd->disk_name, DISK_NAME_LEN);
        memcpy(tmp, hd->disk_name, n);
        tmp[n] = '\0';
        if (partno) {
                bool digit = n && hd->disk_name[n - 1] >= '0' && hd->disk_name[n - 1] <= '9';
                snprintf(tmp + n, sizeof(tmp) - n, "%s%d", digit ? "p" : "", partno);
        }
        size_t len = strnlen(tmp, BDEVNAME_SIZE - 1);
        memcpy(buf, tmp, len);
        buf[len] = '\0';
        return buf;
}

// Publishes the disk's numbers; false when they overlap another disk's.
static bool register_region(struct gendisk *disk)
{
        dev_t first = disk_devt(disk);
        std::lock_guard<std::mutex> g(genhd_lock);
        auto next = disk_regions->lower_bound(first);
        if (next != disk_regions->end() && next->first < first + (dev_t)disk->minors)
                return false;
        if (next != disk_regions->begin()) {
                auto prev = std::prev(next);
                if (prev->first + (dev_t)prev->second->minors > first)
                        return false;
        }
        (*disk_regions)[first] = disk;
        return true;
}

static void unregister_region(struct gendisk *disk)
{
        std::lock_guard<std::mutex> g(genhd_lock);
        auto it = disk_regions->find(disk_devt(disk));
        if (it != disk_regions->end() && it->second == disk)
                disk_regions->erase(it);
}

struct gendisk *get_gendisk(dev_t devt, int *partno)
{
        std::lock_guard<std::mutex> g(genhd_lock);
        auto it = disk_regions->upper_bound(devt);
        if (it == disk_regions->begin())
                return NULL;
        --it;
        struct gendisk *disk = it->second;
        if (devt >= it->first + (dev_t)disk->minors)
                return NULL;
        *partno = (int)(devt - it->first);
        return get_disk(disk);
}

// Makes the disk visible (numbers, node, partitions). May sleep.
void add_disk(struct gendisk *disk)
{
        char name[BDEVNAME_SIZE];

        might_sleep();
        if (!disk || !disk->queue) {
                printk(KERN_ERR "add_disk: disk without a queue\n");
                return;
        }
        disk->part0.__dev = disk_devt(disk);
        if (!register_region(disk)) {
                printk(KERN_ERR "add_disk: device numbers of %s (%u:%u) are taken\n",
                       disk->disk_name, disk->major, disk->first_minor);
                disk->part0.__dev = 0;
                return;
        }
        // The disk holds its queue until it is freed, and the number map holds
        // the disk until del_gendisk.
        blk_get_queue(disk->queue);
        get_disk(disk);
        disk->flags |= GENHD_FL_UP;
        blk_node_add(disk_name(disk, 0, name), disk_devt(disk));
        // Partitions declared before add_disk get their numbers and nodes now.
        for (int i = 1; i < disk->minors; i++) {
                struct hd_struct *p = disk->part[i];
                if (p) {
                        p->__dev = disk_devt(disk) + i;
                        blk_node_add(disk_name(disk, i, name), p->__dev);
                }
        }
        if (disk->minors > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN))
                blk_scan_partitions(disk);
}

// Writes back what is dirty on the disk, then takes it out of view. Open
// devices keep their disk reference. The write-back goes through the disk's
// queue, so the driver's make_request_fn must still serve it. May sleep.
void del_gendisk(struct gendisk *disk)
{
        char name[BDEVNAME_SIZE];

        might_sleep();
        if (!disk || !(disk->flags & GENHD_FL_UP))
                return;
        blk_sync_disk_supers(disk);
        blk_drop_partitions(disk);
        blk_node_del(disk_name(disk, 0, name));
        unregister_region(disk);
        disk->flags &= ~GENHD_FL_UP;
        put_disk(disk);
}

// Boot: empty tables. Shutdown: report what drivers left behind.
static void genhd_boot(void)
{
        std::lock_guard<std::mutex> g(genhd_lock);
        major_names = new std::map<unsigned int, std::string>();
        disk_regions = new std::map<dev_t, struct gendisk *>();
}

static void genhd_shutdown(void)
{
        std::lock_guard<std::mutex> g(genhd_lock);
        for (auto &r : *disk_regions)
                machine_report_leak(1, "block: disk %s still added", r.second->disk_name);
        for (auto &m : *major_names)
                machine_report_leak(1, "block: major %u (%s) still registered", m.first,
                                    m.second.c_str());
        delete major_names;
        delete disk_regions;
        major_names = NULL;
        disk_regions = NULL;
}

ZEL_SUBSYS(genhd, SUBSYS_ORDER_BLOCK, genhd_boot, genhd_shutdown);
