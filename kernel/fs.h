// Files: inodes, dentries, open files and their operations, descriptors.
//
// One descriptor table serves the whole machine. Host descriptors (files the
// program opened with the host's open()) and the layer's own descriptors (device
// nodes opened with sys_open) share one number space: opening a device reserves
// a real host descriptor number, so the two kinds never collide and a caller may
// hand either kind to fget().
//
// fget() of a host descriptor wraps the host file in a struct file of its own,
// holding a duplicate of the descriptor, so the file outlives a close() of the
// number exactly as a kernel file outlives its descriptor. The wrapper's read
// and write operations call the host's pread/pwrite at the position they are
// given, with the caller's buffer address as it is: a bad address fails with
// -EFAULT, as in the kernel.
//
// A regular host file reads and writes as a kernel's regular file does: the
// wrapper repeats an interrupted host call and continues a short one, so its
// caller sees fewer bytes than asked only at the end of the file or when the
// host fails after some bytes (the next call then gets the error).
//
// Fault points: "file_write" and "file_read" (name = the file's name) fail or
// shorten host-file I/O as set by file_fault_set_write/read(), as the file
// itself would answer; "zel_host_write" and "zel_host_read" (same name) act on
// one host pwrite/pread under it, as the host may to any program: the armed
// value is the call's error (-EINTR: interrupted) when negative, or the most
// bytes it moves when positive; "statfs" (name = the file's name) fails
// vfs_statfs() with -EIO.
//
// Locking: lookups of the descriptor table take no lock (RCU, and the file's
// count raised only while it is not zero); its changes take a lock of their
// own, never held while a file operation runs. A struct file is immutable after open but for f_pos
// (owned by whoever does positional I/O through it; sys_read/sys_write serialise on the file) and
// private_data (owned by the file's operations).
#pragma once

// O_* open flags and S_IF* mode bits, which equal the host's.
#include <fcntl.h>

#include "kernel/types.h"
#include "kernel/atomic.h"

struct block_device;
struct file;
struct module;
struct poll_table_struct;
struct vfsmount;
struct vm_area_struct;

typedef unsigned short umode_t;
// The host's definitions, repeated so that kernel code needs no host header.
typedef long ssize_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef struct poll_table_struct poll_table;

// f_mode bits.
#ifndef FMODE_READ
#define FMODE_READ ((fmode_t)0x1)
#endif
#ifndef FMODE_WRITE
#define FMODE_WRITE ((fmode_t)0x2)
#endif
#define FMODE_LSEEK  ((fmode_t)0x4)
#define FMODE_PREAD  ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXEC   ((fmode_t)0x20)
#define FMODE_NDELAY ((fmode_t)0x40)
#ifndef FMODE_EXCL
#define FMODE_EXCL ((fmode_t)0x80)
#endif

// An inode: what kind of object a file is. One per open file here; immutable
// once the file is open but for i_private (owned by the file's operations).
struct inode {
        umode_t i_mode;              // S_IFCHR, S_IFBLK, S_IFREG ... and permission bits
        uid_t i_uid;                 // owner
        gid_t i_gid;                 // group
        dev_t i_rdev;                // device number of a device node, else 0
        loff_t i_size;               // size of a host file when it was opened
        struct block_device *i_bdev; // set by the block layer's open of a block node
        void *i_private;
};

struct qstr {
        const char *name; // NUL-terminated
        unsigned int len;
};

// A name in the file tree. Immutable once the file is open.
struct dentry {
        struct qstr d_name;    // the last component of the file's path
        struct inode *d_inode; // the file's inode
        void *d_fsdata;        // the layer's own record of the file
};

struct path {
        struct vfsmount *mnt; // always NULL here
        struct dentry *dentry;
};

// The operations of an open file, with the signatures of Linux 3.10 and in its
// field order (designated initialisers must follow it). A NULL entry means the
// operation is not offered: read/write/fsync -EINVAL, ioctl -ENOTTY. Entries
// default to NULL, so a table names only the operations it offers.
struct file_operations {
        struct module *owner = NULL; // held (try_module_get) for as long as the file is open
        loff_t (*llseek)(struct file *, loff_t, int) = NULL;
        ssize_t (*read)(struct file *, char __user *, size_t, loff_t *) = NULL;
        ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *) = NULL;
        unsigned int (*poll)(struct file *, poll_table *) = NULL;
        long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long) = NULL;
        long (*compat_ioctl)(struct file *, unsigned int, unsigned long) = NULL;
        int (*mmap)(struct file *, struct vm_area_struct *) = NULL;
        int (*open)(struct inode *, struct file *) = NULL;
        int (*release)(struct inode *, struct file *) = NULL;
        int (*fsync)(struct file *, loff_t, loff_t, int datasync) = NULL;
};

// An open file. Counted: the descriptor table holds one reference for each
// layer descriptor, fget() takes another, and the last fput() releases the file
// (f_op->release, then the module reference of f_op->owner).
struct file {
        struct path f_path;
#define f_dentry f_path.dentry
        struct inode *f_inode;
        const struct file_operations *f_op;
        atomic_long_t f_count; // references; changed only through get_file/fget/fput
        unsigned int f_flags;  // O_* flags of the open
        fmode_t f_mode;        // FMODE_READ / FMODE_WRITE from the access mode
        loff_t f_pos;          // see the locking note at the top
        void *private_data;    // the file's operations' own
};

static inline struct inode *file_inode(const struct file *f)
{
        return f->f_inode;
}

// Takes a counted reference to the open file of descriptor `fd`, or NULL when
// `fd` is not open. May sleep (wraps a host descriptor on first use). The
// caller drops the reference with fput().
struct file *fget(unsigned int fd);
// Drops a reference; the last one releases the file. NULL is ignored. May
// sleep (the release operation may).
void fput(struct file *file);

// The file of descriptor `fd` for the duration of one system call, or NULL:
// *fput_needed tells fput_light what to undo. A layer file is borrowed without
// a count (whether other tasks share the table or not): the borrow sits in the
// calling thread's own slot, and a close or dup2 of the descriptor meanwhile
// turns it into a counted reference, so the file outlives the call. A call
// made inside another's file operation, and a host descriptor, are counted.
// May sleep. Ended by fput_light in the same thread, which may sleep.
struct file *fget_light(unsigned int fd, int *fput_needed);
void fput_light(struct file *file, int fput_needed);

// Adds a reference to a file already in hand. Never sleeps.
static inline struct file *get_file(struct file *f)
{
        atomic_long_inc(&f->f_count);
        return f;
}

// Reads through f_op->read after checking that the file was opened for
// reading; *pos is advanced by what was read. Returns bytes read or -errno.
// May sleep.
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
// Writes through f_op->write after checking that the file was opened for
// writing. Returns bytes written or -errno. May sleep.
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
// Flushes the file through f_op->fsync. Returns 0 or -errno. May sleep.
int vfs_fsync(struct file *file, int datasync);

// Statistics of a filesystem, as the kernel's statfs reports them.
struct kstatfs {
        long f_type;  // filesystem magic
        long f_bsize; // block size of f_blocks, f_bfree, f_bavail
        u64 f_blocks; // total blocks
        u64 f_bfree;  // free blocks
        u64 f_bavail; // free blocks available to unprivileged users
        u64 f_files;  // inodes
        u64 f_ffree;  // free inodes
        struct {
                int val[2];
        } f_fsid;
        long f_namelen;
        long f_frsize;
        long f_flags;
        long f_spare[4];
};

// Fills `buf` with the statistics of the host filesystem that holds the file
// of `path` (device nodes report the host's /dev). Returns 0, -EINVAL for a
// path that names no open file of the layer, -EIO at fault point "statfs", or
// the host's error. May sleep.
int vfs_statfs(struct path *path, struct kstatfs *buf);

// ---------------------------------------------------------------------------
// Test side: how an armed "file_write" / "file_read" fault fails the call.

enum file_fault_mode {
        FILE_FAULT_EIO,    // the call fails with -EIO, nothing transferred
        FILE_FAULT_ENOSPC, // writes only: fails with -ENOSPC, nothing written
        FILE_FAULT_SHORT,  // half the bytes (rounded down) are transferred and counted
};

// Chooses the failure of faulted host-file writes. Reset to FILE_FAULT_EIO at
// every boot. Returns 0.
int file_fault_set_write(enum file_fault_mode mode);
// Chooses the failure of faulted host-file reads; -EINVAL for
// FILE_FAULT_ENOSPC. Reset to FILE_FAULT_EIO at every boot.
int file_fault_set_read(enum file_fault_mode mode);

// Test side: zel_fget_hook, when set, runs at each step of a lookup's
// read-side section (once for the first look at a slot and again for the
// look that confirms it), so that a test can close, replace or grow the table
// in that window. It runs inside the section and must not sleep.
enum zel_fget_step {
        ZEL_FGET_TABLE_READ, // the slots' array is read, the slot not yet
        ZEL_FGET_SLOT_READ,  // the slot is read, the file's count not yet raised
};
extern void (*zel_fget_hook)(unsigned int fd, enum zel_fget_step step);

// ---------------------------------------------------------------------------
// The layer's side of the descriptor table (used by the device nodes and the
// user side; drivers do not call these).

// Allocates a file with its inode and dentry named `name` (the last path
// component is kept). One reference, no operations, no descriptor. NULL when
// out of memory. May sleep.
struct file *alloc_file_layer(const char *name, umode_t mode, dev_t rdev, unsigned int flags);
// Frees a file from alloc_file_layer() that was never opened (no release call,
// no module reference). NULL is ignored.
void free_file_layer(struct file *file);
// Installs an opened file under a fresh descriptor number reserved from the
// host; the table takes over the caller's reference. Returns the descriptor or
// -errno (the caller still owns the file then). May sleep.
int fd_install_layer(struct file *file);
// Removes layer descriptor `fd` from the table, gives the number back to the
// host and drops the table's reference. Returns 0, or -EBADF when `fd` is not
// a layer descriptor (the caller then closes the host descriptor). May sleep.
int fd_close_layer(int fd);
// Makes `newfd` a second descriptor of what `oldfd` is, as dup2(2): a layer
// descriptor's file gains a reference in the new slot, a host descriptor is
// duplicated by the host; what `newfd` was before is closed (a layer file
// loses the table's reference). A lookup racing it finds the old file or the
// new one, never a released one. Returns newfd, -EBADF for a descriptor not
// open or out of range, -ENOMEM when the table cannot grow. May sleep.
int fd_dup2_layer(int oldfd, int newfd);
// True when `fd` is one of the layer's own descriptors. Never sleeps.
bool fd_is_layer(int fd);
// Positional I/O of sys_read/sys_write: the position of the file's descriptor
// (the host offset for a host file) read and stored under the file's lock.
ssize_t file_read_at_cursor(struct file *file, char __user *buf, size_t count);
ssize_t file_write_at_cursor(struct file *file, const char __user *buf, size_t count);
// Closes every layer descriptor still open (machine shutdown). Returns how
// many were closed. May sleep.
int fd_close_all_layer(void);
// Number of files of this machine not yet released. Never sleeps.
long files_in_use(void);
