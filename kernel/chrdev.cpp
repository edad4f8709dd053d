// Character device registrations and the open path of character nodes.

#include "kernel/chrdev.h"

#include <mutex>
#include <string>
#include <vector>

#include "kernel/debug.h"
#include "kernel/devnode.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/module.h"

namespace
{

// One claimed range of minors. __register_chrdev adds the entry under chrdevs_lock and fills in
// `node` in a second step, chrdev_open searches for the entry that covers a node's number, and
// __unregister_chrdev erases it. Ranges of one major never overlap, so a number has at most one
// entry.
struct chrdev_region {
        unsigned int major;
        unsigned int baseminor;
        unsigned int count;
        // Kept as the caller's pointer, not as a copy; chrdev_shutdown still prints it for an
        // entry left behind.
        const char *name;
        const struct file_operations *fops;
        std::string node; // the node this registration created, "" if none
};

std::mutex chrdevs_lock;
std::vector<chrdev_region> chrdevs; // guarded by chrdevs_lock

// Both ranges are half open. Minors [0, 16) and [8, 24) overlap because 8 < 16 and 0 < 24; [16,
// 32) only touches [0, 16), as 16 < 16 is false. The sums cannot wrap, since registration keeps a
// range within MINORMASK + 1.
bool overlaps(const chrdev_region &r, unsigned int major, unsigned int baseminor,
              unsigned int count)
{
        return r.major == major && baseminor < r.baseminor + r.count &&
               r.baseminor < baseminor + count;
}

// A single registration of any size makes the major count as used, so a dynamic major never joins
// an existing range. Needs chrdevs_lock held.
bool major_in_use(unsigned int major)
{
        for (const chrdev_region &r : chrdevs)
                if (r.major == major)
                        return true;
        return false;
}

// Picks a free major for a dynamic registration, 0 when none is left.
unsigned int find_dynamic_major(void)
{
        for (unsigned int major = CHRDEV_MAJOR_DYN_MAX; major > 0; major--)
                if (!major_in_use(major))
                        return major;
        return 0;
}

// Claims the range; returns the major used or -errno. chrdevs_lock held.
int claim_region_locked(unsigned int major, unsigned int baseminor, unsigned int count,
                        const char *name, const struct file_operations *fops)
{
        if (major == 0) {
                major = find_dynamic_major();
                if (!major)
                        return -EBUSY;
        }
        // A dynamic major passes this loop because it has no entries yet. A fixed major may be
        // shared by several ranges that do not overlap.
        for (const chrdev_region &r : chrdevs)
                if (overlaps(r, major, baseminor, count))
                        return -EBUSY;
        chrdevs.push_back(chrdev_region{major, baseminor, count, name, fops, std::string()});
        return (int)major;
}

} // namespace

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops)
{
        // Built before the arguments are checked, so a null name has to become "" here; the check
        // below then refuses it.
        std::string node = std::string("/dev/") + (name ? name : "");
        int ret;

        might_sleep();
        // The subtraction keeps the range test from wrapping: with baseminor equal to MINORMASK it
        // leaves room for a count of 1, so 2 is refused. baseminor is tested first, or the
        // difference itself could wrap.
        if (major >= CHRDEV_MAJOR_MAX || count == 0 || baseminor > MINORMASK ||
            count > MINORMASK + 1 - baseminor || !name || !fops)
                return -EINVAL;
        if (should_fail("chrdev", name))
                return -EBUSY;
        {
                // The overlap test and the insertion share one hold of the lock, so two callers
                // cannot both claim the same numbers.
                std::lock_guard<std::mutex> guard(chrdevs_lock);
                ret = claim_region_locked(major, baseminor, count, name, fops);
        }
        if (ret < 0)
                return ret;

        // Like udev: a root-only node named after the driver, unless one exists.
        if (device_node_create(node.c_str(), S_IFCHR | 0600, MKDEV(ret, baseminor), 0, 0) == 0) {
                std::lock_guard<std::mutex> guard(chrdevs_lock);
                // The lock was dropped while the node was created and the vector may have moved
                // its entries, so the entry is searched for again. It gets the path only when the
                // node was created here; a node that existed before stays after unregistering.
                for (chrdev_region &r : chrdevs)
                        if (r.major == (unsigned int)ret && r.baseminor == baseminor)
                                r.node = node;
        }
        // A caller that passed major 0 has to keep this value, because __unregister_chrdev matches
        // on the real major.
        return major == 0 ? ret : 0;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name)
{
        std::string node;

        (void)name;
        might_sleep();
        {
                std::lock_guard<std::mutex> guard(chrdevs_lock);
                for (auto it = chrdevs.begin(); it != chrdevs.end(); ++it) {
                        if (it->major == major && it->baseminor == baseminor &&
                            it->count == count) {
                                // Copied out before erase() destroys the entry, so that the node
                                // can be removed after the lock is dropped.
                                node = it->node;
                                chrdevs.erase(it);
                                break;
                        }
                }
        }
        if (!node.empty())
                device_node_remove(node.c_str());
}

int chrdev_open(struct inode *inode, struct file *filp)
{
        const struct file_operations *fops = NULL;
        unsigned int major = MAJOR(inode->i_rdev);
        unsigned int minor = MINOR(inode->i_rdev);
        int ret;

        might_sleep();
        {
                std::lock_guard<std::mutex> guard(chrdevs_lock);
                for (const chrdev_region &r : chrdevs) {
                        // A range of one minor turns the overlap test into a lookup of a single
                        // number.
                        if (overlaps(r, major, minor, 1)) {
                                fops = r.fops;
                                break;
                        }
                }
                // Under the lock, so operations are never handed out once their
                // registration is gone.
                if (!fops || !try_module_get(fops->owner))
                        return -ENXIO;
        }
        // Set before fops->open runs. If the driver refuses, the lines below clear it and give
        // back the module reference taken under the lock.
        filp->f_op = fops;
        if (fops->open) {
                ret = fops->open(inode, filp);
                if (ret) {
                        filp->f_op = NULL;
                        module_put(fops->owner);
                        return ret;
                }
        }
        return 0;
}

static void chrdev_boot(void)
{
        std::lock_guard<std::mutex> guard(chrdevs_lock);
        // Entries left from an earlier boot would make new claims of their numbers fail with
        // -EBUSY.
        chrdevs.clear();
}

// Registrations outlive their module only by a driver's mistake.
static void chrdev_shutdown(void)
{
        std::lock_guard<std::mutex> guard(chrdevs_lock);
        for (const chrdev_region &r : chrdevs)
                machine_report_leak(1, "chrdev %u:%u+%u \"%s\" still registered", r.major,
                                    r.baseminor, r.count, r.name);
        chrdevs.clear();
}

ZEL_SUBSYS(chrdev, SUBSYS_ORDER_CHRDEV, chrdev_boot, chrdev_shutdown);
