// Device nodes: the table of /dev and the open path of device files.

#include "kernel/devnode.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "kernel/chrdev.h"
#include "kernel/debug.h"
#include "kernel/init.h"
#include "kernel/module.h"
#include "kernel/sched.h"

namespace
{

struct devnode {
        umode_t mode;
        dev_t dev;
        uid_t uid;
        gid_t gid;
};

std::mutex nodes_lock;
std::map<std::string, devnode> nodes; // guarded by nodes_lock

// The block layer's operations for block nodes; NULL while it is down.
std::atomic<const struct file_operations *> blkdev_node_fops{nullptr};

bool is_chr(umode_t mode)
{
        return (mode & S_IFMT) == S_IFCHR;
}

bool is_blk(umode_t mode)
{
        return (mode & S_IFMT) == S_IFBLK;
}

bool valid_node_path(const char *path)
{
        return path && strncmp(path, "/dev/", 5) == 0 && path[5] != '\0';
}

// The access bits (4 read, 2 write) that open(2) `flags` ask for.
unsigned int wanted_access(int flags)
{
        switch (flags & O_ACCMODE) {
        case O_RDONLY:
                return 4;
        case O_WRONLY:
                return 2;
        default:
                return 6;
        }
}

// May the calling task open `node` for `flags`? Root passes, as with
// CAP_DAC_OVERRIDE; the owner is held to the owner bits, everyone else to the
// bits for others.
bool may_open_node(const struct devnode &node, int flags)
{
        uid_t uid = current->uid;
        unsigned int granted;

        if (uid == 0)
                return true;
        if (uid == node.uid)
                granted = (node.mode >> 6) & 7;
        else
                granted = node.mode & 7;
        return (granted & wanted_access(flags)) == wanted_access(flags);
}

// Opens a block node through the block layer's operations.
int blkdev_node_open(struct inode *inode, struct file *file)
{
        const struct file_operations *fops = blkdev_node_fops.load();
        int ret;

        if (!fops || !try_module_get(fops->owner))
                return -ENXIO;
        file->f_op = fops;
        if (fops->open) {
                ret = fops->open(inode, file);
                if (ret) {
                        file->f_op = NULL;
                        module_put(fops->owner);
                        return ret;
                }
        }
        return 0;
}

} // namespace

int device_node_create(const char *path, umode_t mode, dev_t dev, uid_t uid, gid_t gid)
{
        might_sleep();
        if (!valid_node_path(path) || (!is_chr(mode) && !is_blk(mode)))
                return -EINVAL;
        std::lock_guard<std::mutex> guard(nodes_lock);
        if (!nodes.emplace(path, devnode{mode, dev, uid, gid}).second)
                return -EEXIST;
        return 0;
}

int device_node_remove(const char *path)
{
        might_sleep();
        if (!path)
                return -ENOENT;
        std::lock_guard<std::mutex> guard(nodes_lock);
        return nodes.erase(path) ? 0 : -ENOENT;
}

int device_node_lookup(const char *path, umode_t *mode, dev_t *dev, uid_t *uid, gid_t *gid)
{
        might_sleep();
        if (!path)
                return -ENOENT;
        std::lock_guard<std::mutex> guard(nodes_lock);
        auto it = nodes.find(path);
        if (it == nodes.end())
                return -ENOENT;
        if (mode)
                *mode = it->second.mode;
        if (dev)
                *dev = it->second.dev;
        if (uid)
                *uid = it->second.uid;
        if (gid)
                *gid = it->second.gid;
        return 0;
}

void set_blkdev_node_fops(const struct file_operations *fops)
{
        blkdev_node_fops.store(fops);
}

int device_node_open(const char *path, int flags, struct file **filep)
{
        struct devnode node;
        struct file *file;
        int ret;

        might_sleep();
        *filep = NULL;
        {
                std::lock_guard<std::mutex> guard(nodes_lock);
                auto it = path ? nodes.find(path) : nodes.end();
                if (it == nodes.end())
                        return -ENOENT;
                node = it->second;
        }
        if (!may_open_node(node, flags))
                return -EACCES;

        file = alloc_file_layer(path, node.mode, node.dev, (unsigned int)flags);
        if (!file)
                return -ENOMEM;
        file->f_inode->i_uid = node.uid;
        file->f_inode->i_gid = node.gid;
        if (is_chr(node.mode))
                ret = chrdev_open(file->f_inode, file);
        else
                ret = blkdev_node_open(file->f_inode, file);
        if (ret) {
                free_file_layer(file);
                return ret;
        }
        *filep = file;
        return 0;
}

// Nodes belong to one machine: made by its drivers or its tests, gone with it.
static void devnode_reset(void)
{
        std::lock_guard<std::mutex> guard(nodes_lock);
        nodes.clear();
}

ZEL_SUBSYS(devnode, SUBSYS_ORDER_FS, devnode_reset, devnode_reset);
