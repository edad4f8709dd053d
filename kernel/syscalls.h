// The user side: system calls as a user program (the agent, a test) makes them.
//
// Paths under /dev open the machine's device nodes (kernel/devnode.h); every
// other path is opened by the host. Descriptors of both kinds share one number
// space, and every call below accepts either kind: on a device descriptor it
// goes through the file's operations, on a host descriptor through the host
// file (read and write with the same fault points as the layer's wrappers).
//
// Results follow the C library: -1 with errno set on failure. A negative
// result of a file operation -E becomes -1 with errno E; 0 and positive results
// (a byte count, an ioctl's own value) are returned as they are. Every call may
// sleep and runs in the calling thread's task (current).
#pragma once

// ssize_t, off_t and mode_t as the host defines them; no kernel header here,
// so user programs may include the host's <sys/types.h> next to this one.
#include <fcntl.h>
#include <unistd.h>

// Opens `path` with open(2) `flags` (O_RDONLY, O_WRONLY, O_RDWR, O_CREAT ...)
// and `mode` for a created host file. Device nodes check the task's uid against
// the node's owner and mode (EACCES); ENOENT for a missing node, ENXIO for a
// node with no driver. Returns the descriptor.
int sys_open(const char *path, int flags, mode_t mode = 0);
// Closes either kind of descriptor; a device file is released at its last
// reference. EBADF for a descriptor that is not open.
int sys_close(int fd);
// Makes `newfd` refer to what `oldfd` refers to, closing what newfd was, as
// dup2(2) does, for either kind of descriptor. EBADF for an oldfd not open or a
// newfd out of range. Returns newfd.
int sys_dup2(int oldfd, int newfd);
// Runs the file's unlocked_ioctl with (cmd, arg); ENOTTY when it has none.
int sys_ioctl(int fd, unsigned long cmd, unsigned long arg);
// Reads or writes at the descriptor's position and advances it.
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
// Reads or writes at `pos`; the descriptor's position stays.
ssize_t sys_pread(int fd, void *buf, size_t count, off_t pos);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t pos);
// Flushes the file (its fsync operation); EINVAL when it has none.
int sys_fsync(int fd);
