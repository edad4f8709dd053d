// Device nodes: the machine's /dev.
//
// A node maps a path under /dev to a character or block device number with an
// owner, a group and permission bits, as mknod and udev make them. Opening a
// node checks the calling task's uid against the owner and mode (root passes,
// as with CAP_DAC_OVERRIDE), then dispatches: character nodes to the driver
// registered for the major and minor (kernel/chrdev.h), block nodes to the
// file operations the block layer registered at its boot.
//
// Registering a character device creates the node /dev/<name> for its first
// minor, root-owned with mode 0600, unless a node of that path exists;
// unregistering removes the nodes that registration created.
//
// Locking: the node table has its own lock, never held while a device's open
// runs. Nodes are copied out of the table under it.
#pragma once

#include "kernel/types.h"
#include "kernel/fs.h"

// Creates node `path` ("/dev/..."): `mode` is S_IFCHR or S_IFBLK with the
// permission bits. Returns 0, -EEXIST when the path exists, -EINVAL for a path
// outside /dev or a mode of another type, -ENOMEM. May sleep.
int device_node_create(const char *path, umode_t mode, dev_t dev, uid_t uid, gid_t gid);
// Removes node `path`; open files stay open. Returns 0 or -ENOENT. May sleep.
int device_node_remove(const char *path);
// Looks node `path` up: 0 with its mode, device number and owner filled in
// (any pointer may be NULL), or -ENOENT. May sleep.
int device_node_lookup(const char *path, umode_t *mode, dev_t *dev, uid_t *uid, gid_t *gid);

// Sets the operations that open, read, write, ioctl, fsync and release block
// nodes (the block layer's, at its boot; NULL at its shutdown). While none are
// set, opening a block node fails with -ENXIO. Never sleeps.
void set_blkdev_node_fops(const struct file_operations *fops);

// Opens node `path` for the calling task with open(2) `flags` and returns the
// new file (one reference, no descriptor yet) in *filep. Returns 0, -ENOENT
// (no such node), -EACCES (owner or mode refuse the task), -ENXIO (no driver
// for the device number), or the error of the driver's open. May sleep.
int device_node_open(const char *path, int flags, struct file **filep);
