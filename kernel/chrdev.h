// Character devices by major and minor number.
//
// A driver registers a range of minors of one major with its file operations.
// Opening a character node (kernel/devnode.h) finds the registration that
// covers the node's number, takes a reference to the owner module of the
// operations (try_module_get: an open handle keeps the module loaded) and
// calls fops->open; the last fput() of the file calls fops->release and drops
// the module reference.
//
// Locking: the registry has its own lock, never held while fops->open runs.
#pragma once

#include "kernel/types.h"
#include "kernel/fs.h"

#define CHRDEV_MAJOR_MAX 512
// Dynamic majors (major 0) are handed out from this one downwards.
#define CHRDEV_MAJOR_DYN_MAX 254

// Registers minors [baseminor, baseminor + count) of `major` under `name`.
// `major` 0 picks a free major. Returns the major picked (major 0), 0 on
// success, -EBUSY when the range overlaps a registration or no major is free
// (also at fault point "chrdev", name = `name`), -EINVAL for a bad major or an
// empty range. `name` and `fops` must stay valid until unregistered. Creates
// node /dev/<name> for (major, baseminor) when that path is free. May sleep.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops);
// Removes the registration of exactly that range (nothing happens for a range
// that is not registered) and the node its registration created. Files already
// open keep their operations. May sleep.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);

// The classic form: all 256 minors of `major`.
static inline int register_chrdev(unsigned int major, const char *name,
                                  const struct file_operations *fops)
{
        return __register_chrdev(major, 0, 256, name, fops);
}

static inline void unregister_chrdev(unsigned int major, const char *name)
{
        __unregister_chrdev(major, 0, 256, name);
}

// Opens a character node: finds the operations for inode->i_rdev, takes the
// owner's module reference and runs fops->open. On success filp->f_op is set
// and owns that reference; on failure filp->f_op is NULL and nothing is held.
// Returns 0, -ENXIO (no registration, or its module is going away) or the
// driver's error. May sleep. Used by the device nodes.
int chrdev_open(struct inode *inode, struct file *filp);
