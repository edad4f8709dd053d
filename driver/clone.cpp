// Replica block devices: one disk "zel<id>" on major 121 per started session.
//
// The file reads top to bottom: module-wide state, the opener records, the
// table helpers, construction and destruction of one replica, the public
// create/shutdown/destroy calls, and the block device operations.
#include "driver/clone.h"

#include "kernel/block.h"
#include "kernel/mm.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/rcu.h"
#include "kernel/sched.h"

#include "driver/cow.h"
#include "driver/session.h"

struct blkdev_replica *replicas[ZEL_MAX_REPLICAS];
atomic_t clone_count;
DECLARE_RWSEM(rw_mutex);
DEFINE_SPINLOCK(replica_requests_lock);
DECLARE_WAIT_QUEUE_HEAD(replica_requests_wait);

struct device_users *device_users_head;
DEFINE_SPINLOCK(device_users_lock);
atomic_t device_users_count;

// Woken when the last ordinary opener of a replica closes it, so a shutdown
// refused for that opener can go on at once.
DECLARE_WAIT_QUEUE_HEAD(replica_closed);

// ---- Opener records -------------------------------------------------------

// Records one open of origin `dev` by the calling thread: a new record at the
// head, or one more count on the thread's existing record. A failed allocation
// only logs. May sleep (GFP_KERNEL); caller holds no spinlock.
void inc_device_users(dev_t dev)
{
        struct device_users *du, *it;
        unsigned long flags;

        printk(KERN_INFO "%s: INFO: inc_device_user: %d,%d,%s\n", ZEL_LOG_PREFIX, (int)MINOR(dev),
               current->pid, current->comm);
        du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
        if (!du) {
                printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n",
                       ZEL_LOG_PREFIX, (int)MINOR(dev), current->pid, current->comm);
                return;
        }
        atomic_inc(&device_users_count);
        du->dev = dev;
        du->pid = current->pid;
        du->count = 1;
        strncpy(du->comm, current->comm, sizeof(du->comm) - 1);

        spin_lock_irqsave(&device_users_lock, flags);
        for (it = device_users_head; it; it = it->next) {
                if (it->dev == dev && it->pid == du->pid)
                        break;
        }
        if (it) {
                it->count++;
        } else {
                du->next = device_users_head;
                device_users_head = du;
                du = NULL;
        }
        spin_unlock_irqrestore(&device_users_lock, flags);
        kfree(du);
}

// Records one close of origin `dev` by the calling thread; the record goes
// with its last open. A thread without a record changes no record. Never
// sleeps beyond the free.
void dec_device_users(dev_t dev)
{
        struct device_users **link, *gone = NULL;
        pid_t pid = current->pid;
        unsigned long flags;

        printk(KERN_INFO "%s: INFO: dec_device_user: %d,%d,%s\n", ZEL_LOG_PREFIX, (int)MINOR(dev),
               pid, current->comm);
        atomic_dec(&device_users_count);

        spin_lock_irqsave(&device_users_lock, flags);
        for (link = &device_users_head; *link; link = &(*link)->next) {
                struct device_users *du = *link;

                if (du->dev != dev || du->pid != pid)
                        continue;
                if (--du->count == 0) {
                        *link = du->next;
                        gone = du;
                }
                break;
        }
        spin_unlock_irqrestore(&device_users_lock, flags);
        kfree(gone);
}

// Logs the opener records, oldest first, from a copy taken under the lock so
// that nothing is printed with the spinlock held. May sleep (GFP_KERNEL).
void kprint_device_users(dev_t dev)
{
        struct device_users *copies, *du;
        int nr = atomic_read(&device_users_count);
        unsigned long flags;
        int n = 0;

        (void)dev;
        if (nr == 0)
                return;
        copies = nr > 0 ? (struct device_users *)kcalloc(nr, sizeof(*copies), GFP_KERNEL) : NULL;
        if (!copies) {
                printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n",
                       ZEL_LOG_PREFIX);
                return;
        }

        spin_lock_irqsave(&device_users_lock, flags);
        for (du = device_users_head; du && n < nr; du = du->next, n++) {
                copies[n].dev = du->dev;
                copies[n].pid = du->pid;
                memcpy(copies[n].comm, du->comm, sizeof(copies[n].comm));
                copies[n].count = du->count;
        }
        spin_unlock_irqrestore(&device_users_lock, flags);

        while (n-- > 0)
                printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", ZEL_LOG_PREFIX,
                       (int)MINOR(copies[n].dev), copies[n].pid, copies[n].comm,
                       (unsigned long long)copies[n].count);
        kfree(copies);
}

// ---- Table ------------------------------------------------------------------

// The replica in slot `id`, or NULL for an empty slot or an id outside the
// table. Never sleeps, takes no lock.
struct blkdev_replica *get_blkdev_replica(int id)
{
        if (id < 0 || id >= ZEL_MAX_REPLICAS)
                return NULL;
        return ACCESS_ONCE(replicas[id]);
}

// Publishes `clone` in slot `id`, or clears the slot (NULL), against the
// request path's lookup. Caller holds rw_mutex for writing. Never sleeps.
static void set_replica_slot(int id, struct blkdev_replica *clone)
{
        unsigned long flags;

        spin_lock_irqsave(&replica_requests_lock, flags);
        rcu_assign_pointer(replicas[id], clone);
        spin_unlock_irqrestore(&replica_requests_lock, flags);
}

struct blkdev_replica *get_replica_request(int id)
{
        struct blkdev_replica *clone;

        // The slot is read and the count raised in one RCU read-side section:
        // the slot is cleared and a grace period passes before free_replica()
        // adds the counts up, so no count is raised after that.
        rcu_read_lock();
        clone = get_replica_rcu(id);
        if (clone)
                count_replica_request_rcu(clone);
        rcu_read_unlock();
        return clone;
}

void count_replica_request_rcu(struct blkdev_replica *clone)
{
        drain_count_get_rcu(&clone->requests);
}

struct blkdev_replica *get_replica_rcu(int id)
{
        if (id < 0 || id >= ZEL_MAX_REPLICAS)
                return NULL;
        return rcu_dereference(replicas[id]);
}

// The wake-up goes to the module's queue, which outlives the replica that
// free_replica() may free as soon as the count is 0.
void put_replica_request(struct blkdev_replica *clone)
{
        drain_count_put(&clone->requests);
}

// Lowest free id, or -ENOSPC when ids 1..254 are all taken. Caller holds
// rw_mutex (either way). Never sleeps.
static int find_free_id(void)
{
        int id;

        for (id = 1; id < ZEL_MAX_REPLICAS; id++) {
                if (!replicas[id])
                        return id;
        }
        return -ENOSPC;
}

// Lowest free id, or -ENOSPC. Reserves nothing: the caller (session creation,
// under workLock) relies on no other creation running. May sleep.
int next_replica(void)
{
        int id;

        down_read(&rw_mutex);
        id = find_free_id();
        up_read(&rw_mutex);
        return id;
}

// Empties the table and registers the block major; 0 or the registration's
// error. Caller holds rw_mutex for writing and no replica exists. May sleep.
static int clone_init(void)
{
        int id;

        for (id = 0; id < ZEL_MAX_REPLICAS; id++)
                ACCESS_ONCE(replicas[id]) = NULL;
        return register_blkdev(ZEL_CLONE_MAJOR, ZEL_CLONE_NAME);
}

// The replica that `bdev` opens, or NULL when it is not a replica number or
// its slot is empty. Caller holds rw_mutex for reading.
static struct blkdev_replica *find_clone(struct block_device *bdev)
{
        dev_t dev = bdev ? bdev->bd_dev : 0;
        unsigned int minor = MINOR(dev);

        if (!dev || MAJOR(dev) != ZEL_CLONE_MAJOR)
                return NULL;
        if (minor < 1 || minor >= ZEL_MAX_REPLICAS)
                return NULL;
        return replicas[minor];
}

// ---- One replica ----------------------------------------------------------

// Builds replica of origin `dev` for `cs` in the lowest free slot and
// publishes it; returns its id, -ENOSPC when no slot is free or -ENOMEM. The
// origin queue `q` is not used. Caller holds rw_mutex for writing. May sleep.
static int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs)
{
        struct blkdev_replica *clone;
        int id;

        (void)q;
        id = find_free_id();
        if (id < 0)
                return id;

        clone = (struct blkdev_replica *)kzalloc(sizeof(*clone), GFP_KERNEL);
        if (!clone)
                return -ENOMEM;
        clone->bdev = bdget(dev);
        if (!clone->bdev)
                goto out_free_clone;
        clone->disk = alloc_disk(1);
        if (!clone->disk)
                goto out_put_bdev;
        if (drain_count_init(&clone->requests, &replica_requests_wait))
                goto out_put_disk;
        clone->q = blk_alloc_queue(GFP_KERNEL);
        if (!clone->q)
                goto out_free_requests;
        if (!clone->q->queue_lock) {
                spin_lock_init(&clone->q->__queue_lock);
                clone->q->queue_lock = &clone->q->__queue_lock;
        }

        clone->q->queuedata = clone;
        clone->dev = dev;
        clone->cs = cs;
        clone->nr_sects = cs->part.nr_sects;
        clone->disk->private_data = clone;
        mutex_init(&clone->open_mutex);
        atomic_set(&clone->sd, 0);
        atomic_set(&clone->users, 0);
        atomic_set(&clone->users_kor, 0);

        atomic_inc(&clone_count);
        set_replica_slot(id, clone);
        return id;

out_free_requests:
        drain_count_free(&clone->requests);
out_put_disk:
        put_disk(clone->disk);
out_put_bdev:
        bdput(clone->bdev);
out_free_clone:
        kfree(clone);
        return -ENOMEM;
}

// Writes "zel<id>" into `name` (DISK_NAME_LEN bytes). Never sleeps.
static void replica_name(char *name, int id)
{
        snprintf(name, DISK_NAME_LEN, "%s%d", ZEL_CLONE_DISKNAME, id);
}

// Gives replica `id` its queue limits and make-request function, names and
// sizes its disk and adds it. Caller holds rw_mutex for writing. May sleep.
static void init_replica(struct blkdev_replica *clone, int id, make_request_fn *mrf)
{
        struct request_queue *q = clone->q;
        struct gendisk *disk = clone->disk;

        blk_queue_make_request(q, mrf);
        blk_set_default_limits(&q->limits);
        blk_queue_max_hw_sectors(q, ZEL_CLONE_MAX_SECTORS);
        q->limits.max_sectors = ZEL_CLONE_MAX_SECTORS;
        blk_queue_max_segment_size(q, ZEL_CLONE_MAX_SEG_SIZE);
        blk_queue_max_segments(q, ZEL_CLONE_MAX_SEGMENTS);

        disk->major = ZEL_CLONE_MAJOR;
        disk->first_minor = id;
        disk->minors = 1;
        disk->fops = &clone_bd_op;
        disk->queue = q;
        set_capacity(disk, clone->nr_sects);
        replica_name(disk->disk_name, id);
        add_disk(disk);
}

// Removes a disk taken off its replica. del_gendisk writes back what the
// filesystems on it hold dirty, through the replica's queue, so the replica
// must still be in its slot and its queue alive; and the caller holds no
// replica lock: that write-back takes those filesystems' locks, which their
// unmount holds while it closes the device (bd_mutex, then open_mutex and
// rw_mutex). NULL is ignored. May sleep.
static void remove_replica_disk(struct gendisk *disk)
{
        if (!disk)
                return;
        del_gendisk(disk);
        put_disk(disk);
}

// Takes replica `id` out of service, its disk already removed: its queue is
// marked dying so that no new request enters it, the slot is cleared so that
// no request counts itself on it any more, and the last replica releases the
// major. Returns the record, still holding its origin reference and one
// reference on its queue, for free_replica(); NULL for an empty slot. Caller
// holds rw_mutex for writing. May sleep.
static struct blkdev_replica *unpublish_replica(int id)
{
        struct blkdev_replica *clone = get_blkdev_replica(id);

        if (!clone)
                return NULL;
        // Kept for free_replica(), which waits for the requests in progress.
        blk_get_queue(clone->q);
        blk_cleanup_queue(clone->q);

        // Marked before the slot is cleared: a request that sees it leaves on
        // the shared count, which free_replica() waits on.
        drain_count_start(&clone->requests);
        set_replica_slot(id, NULL);
        if (atomic_dec_and_test(&clone_count))
                unregister_blkdev(ZEL_CLONE_MAJOR, ZEL_CLONE_NAME);
        return clone;
}

// Frees a replica that unpublish_replica() took out of service, once no
// request counts itself on it: a request that found it in its slot may still
// use the record and its origin reference. Caller holds no replica lock. NULL
// is ignored. May sleep.
static void free_replica(struct blkdev_replica *clone)
{
        if (!clone)
                return;
        // A lookup that read the slot before it was cleared may still raise
        // its count, and an exit that missed the mark lower it; after the
        // grace period the copies hold still and every exit goes to the
        // shared count.
        synchronize_rcu();
        drain_count_fold(&clone->requests);
        drain_count_wait(&clone->requests);
        if (clone->q) {
                blk_put_queue(clone->q);
                clone->q = NULL;
        }
        bdput(clone->bdev);
        clone->bdev = NULL;
        drain_count_free(&clone->requests);
        kfree(clone);
}

// ---- Create, shut down, destroy -------------------------------------------

// See clone.h. The major is registered here when no replica exists and given
// back on failure, so it stays registered exactly while clone_count > 0.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf)
{
        struct block_device *bdev;
        bool registered = false;
        int ret;

        down_write(&rw_mutex);
        if (atomic_read(&clone_count) == 0) {
                if (clone_init() < 0) {
                        printk(KERN_ERR "%s: ERROR: could not init clone devices driver.\n",
                               ZEL_LOG_PREFIX);
                        up_write(&rw_mutex);
                        return -1;
                }
                registered = true;
        }

        ret = -1;
        bdev = bdget(dev);
        if (!bdev) {
                printk(KERN_ERR "%s: ERROR: could not get block device for (%d,%d).\n",
                       ZEL_LOG_PREFIX, (int)MAJOR(dev), (int)MINOR(dev));
                goto out_unregister;
        }
        if (!bdev->bd_disk) {
                printk(KERN_ERR "%s: ERROR: disk was NULL, device (%d,%d) not mounted.\n",
                       ZEL_LOG_PREFIX, (int)MAJOR(dev), (int)MINOR(dev));
                goto out_put_bdev;
        }
        if (!bdev->bd_disk->queue) {
                printk(KERN_ERR "%s: ERROR: could not get q for (%d,%d).\n", ZEL_LOG_PREFIX,
                       (int)MAJOR(dev), (int)MINOR(dev));
                goto out_put_bdev;
        }

        ret = new_replica(dev, bdev->bd_disk->queue, cs);
        if (ret < 1) {
                printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n",
                       ZEL_LOG_PREFIX, (int)MAJOR(dev), (int)MINOR(dev));
                goto out_put_bdev;
        }
        init_replica(replicas[ret], ret, mrf);

        bdput(bdev);
        up_write(&rw_mutex);
        return ret;

out_put_bdev:
        bdput(bdev);
out_unregister:
        if (registered && atomic_read(&clone_count) == 0)
                unregister_blkdev(ZEL_CLONE_MAJOR, ZEL_CLONE_NAME);
        up_write(&rw_mutex);
        return ret;
}

// Destroys replica `id`: its disk if a shutdown has not removed it (written
// back through the replica's queue first), then its slot, queue, origin
// reference and record; the last replica releases the major. An id out of
// range or an empty slot is ignored. Returns only once no request counts
// itself on the replica any more, so that what those requests use outlives
// them. rw_mutex is taken only around the table change, not across the disk's
// removal, whose write-back sends requests through this replica. Caller holds
// workLock (its callers never run two at once for one id, so the slot stays
// as it is until unpublish_replica() clears it) and no replica lock. May sleep.
static void destroy_replica(int id)
{
        struct blkdev_replica *clone = get_blkdev_replica(id);
        struct gendisk *disk;

        if (!clone)
                return;
        // Taken off under open_mutex: an open from now on finds no disk.
        mutex_lock(&clone->open_mutex);
        disk = clone->disk;
        clone->disk = NULL;
        mutex_unlock(&clone->open_mutex);
        remove_replica_disk(disk);

        down_write(&rw_mutex);
        clone = unpublish_replica(id);
        up_write(&rw_mutex);
        free_replica(clone);
}

// See clone.h.
int blkdev_unclone(int id)
{
        destroy_replica(id);
        return 0;
}

// Removes the disk of `clone` unless an ordinary task has it open. A refused
// request is counted and reported only when `report`; a quiet one that finds
// an opener leaves no trace. 0 or -EBUSY. May sleep.
static int shutdown_replica(struct blkdev_replica *clone, int id, bool report)
{
        int sd, users, users_kor;
        struct gendisk *disk;

        // Flushed before open_mutex: the flush takes the device's bd_mutex,
        // which an open holds while it takes open_mutex. A flush for a
        // shutdown that is then refused costs nothing.
        if (clone->bdev)
                sync_blockdev(clone->bdev);

        mutex_lock(&clone->open_mutex);
        users = atomic_read(&clone->users);
        if (users > 0 && !report) {
                mutex_unlock(&clone->open_mutex);
                return -EBUSY;
        }
        sd = atomic_inc_return(&clone->sd);
        users_kor = atomic_read(&clone->users_kor);
        if (users > 0) {
                printk(KERN_INFO
                       "%s: INFO: Shutdown request %d on zel%d with %d users and %d kor users.\n",
                       ZEL_LOG_PREFIX, sd, id, users, users_kor);
                mutex_unlock(&clone->open_mutex);
                kprint_device_users(clone->dev);
                return -EBUSY;
        }

        // Taken off under open_mutex, so no open counts itself on a disk on
        // its way out; removed after it.
        disk = clone->disk;
        clone->disk = NULL;
        mutex_unlock(&clone->open_mutex);
        remove_replica_disk(disk);
        return 0;
}

// See clone.h. Agent openers never hold a shutdown back: their devices go
// while they still have them open.
int blkdev_shutdown(int id)
{
        struct blkdev_replica *clone = get_blkdev_replica(id);

        if (!clone)
                return 0;
        return shutdown_replica(clone, id, true);
}

// True while an ordinary task has replica `clone` open. Never sleeps.
static bool replica_held(struct blkdev_replica *clone)
{
        return atomic_read(&clone->users) > 0;
}

// See clone.h.
int blkdev_shutdown_when_closed(int id, long timeout)
{
        struct blkdev_replica *clone = get_blkdev_replica(id);
        long left = timeout;

        if (!clone)
                return 0;
        for (;;) {
                left = wait_event_timeout(replica_closed, !replica_held(clone), left);
                if (!replica_held(clone) && !shutdown_replica(clone, id, false))
                        return 0;
                if (!left)
                        return -EBUSY;
        }
}

// ---- Block device operations ----------------------------------------------

// See clone.h.
int clone_open_blkdev(struct block_device *bdev, fmode_t mode)
{
        struct blkdev_replica *clone;
        int ret;

        (void)mode;
        // rw_mutex is held for reading throughout: the replica cannot be
        // destroyed while this open counts itself on it.
        down_read(&rw_mutex);
        clone = find_clone(bdev);
        if (!clone) {
                up_read(&rw_mutex);
                printk(KERN_INFO "%s: INFO: Open without clone!\n", ZEL_LOG_PREFIX);
                return -ENODEV;
        }
        if (!bdev->bd_disk || bdev->bd_disk->private_data != clone) {
                up_read(&rw_mutex);
                printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", ZEL_LOG_PREFIX);
                return -1;
        }

        ret = mutex_lock_interruptible(&clone->open_mutex);
        if (ret) {
                up_read(&rw_mutex);
                return ret;
        }
        // A shutdown that ran since the lookup found no opener and removed the
        // disk: this open must not become a user of a device on its way out.
        if (!clone->disk) {
                mutex_unlock(&clone->open_mutex);
                up_read(&rw_mutex);
                printk(KERN_INFO "%s: INFO: Open without clone!\n", ZEL_LOG_PREFIX);
                return -ENODEV;
        }
        inc_device_users(clone->dev);
        if (is_kor_process())
                atomic_inc(&clone->users_kor);
        else
                atomic_inc(&clone->users);
        mutex_unlock(&clone->open_mutex);
        up_read(&rw_mutex);
        return 0;
}

// See clone.h.
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode)
{
        struct blkdev_replica *clone;

        (void)mode;
        if (!disk) {
                printk(KERN_ERR "%s: ERROR: close without disk!\n", ZEL_LOG_PREFIX);
                return;
        }
        // Under rw_mutex: a replica being destroyed is either still found and
        // not yet freed, or already gone from the table.
        down_read(&rw_mutex);
        clone = get_blkdev_replica(disk->first_minor);
        if (!clone) {
                up_read(&rw_mutex);
                printk(KERN_ERR "%s: ERROR: Close without clone!\n", ZEL_LOG_PREFIX);
                return;
        }
        dec_device_users(clone->dev);
        if (is_kor_process())
                atomic_dec(&clone->users_kor);
        else if (atomic_dec_and_test(&clone->users))
                wake_up_all(&replica_closed);
        up_read(&rw_mutex);
}

// See clone.h.
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
        (void)bdev;
        (void)mode;
        (void)cmd;
        (void)arg;
        return 0;
}

// An open replica holds the module: it cannot be removed under an open
// snapshot device.
const struct block_device_operations clone_bd_op = {
    .open = clone_open_blkdev,
    .release = clone_close_blkdev_void,
    .ioctl = clone_ioctl,
    .compat_ioctl = NULL,
    .owner = THIS_MODULE,
};

// ---- Module image -----------------------------------------------------------

void free_device_users(void)
{
        struct device_users *du;
        unsigned long flags;

        spin_lock_irqsave(&device_users_lock, flags);
        du = device_users_head;
        device_users_head = NULL;
        atomic_set(&device_users_count, 0);
        spin_unlock_irqrestore(&device_users_lock, flags);

        while (du) {
                struct device_users *next = du->next;

                kfree(du);
                du = next;
        }
}

void clone_reset_image(void)
{
        int id;

        for (id = 0; id < ZEL_MAX_REPLICAS; id++)
                replicas[id] = NULL;
        init_rwsem(&rw_mutex);
        spin_lock_init(&replica_requests_lock);
        init_waitqueue_head(&replica_requests_wait);
        spin_lock_init(&device_users_lock);
        atomic_set(&clone_count, 0);
        atomic_set(&device_users_count, 0);
        device_users_head = NULL;
}
