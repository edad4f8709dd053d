// The user side: system calls on either kind of descriptor.

#include "kernel/syscalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kernel/debug.h"
#include "kernel/devnode.h"
#include "kernel/fs.h"

namespace
{

// The return to user space: the task must have left atomic context, and the
// C library's convention, -1 with errno for a negative kernel result.
long user_result(long ret)
{
        // Runs for successes as well as failures, so a call that comes back in atomic context is
        // caught whatever its result.
        zel_check_atomic_exit("the return to user space");
        // A result of -25 stores 25 in errno and returns -1; for 0 or a positive value errno is
        // left as it was.
        if (ret < 0) {
                errno = (int)-ret;
                return -1;
        }
        return ret;
}

// Ends the call's use of its file on the way back to user space, which the
// file operation must have reached outside atomic context: checked first, as
// the release may sleep.
void put_syscall_file(struct file *file, int fput_needed)
{
        zel_check_atomic_exit("the return to user space");
        fput_light(file, fput_needed);
}

// Only the literal five-character prefix counts: "/dev" alone or a relative "dev/x" goes to the
// host.
bool is_dev_path(const char *path)
{
        return strncmp(path, "/dev/", 5) == 0;
}

} // namespace

int sys_open(const char *path, int flags, mode_t mode)
{
        struct file *file;
        int ret;

        // Must precede is_dev_path(), whose strncmp would read through the null pointer.
        if (!path)
                return (int)user_result(-EFAULT);
        // The host's open sets errno and returns -1 itself, so its result must not pass through
        // user_result() again.
        if (!is_dev_path(path))
                return open(path, flags, mode);

        ret = device_node_open(path, flags, &file);
        if (ret)
                return (int)user_result(ret);
        // On success the new descriptor keeps the reference that the open produced; on failure no
        // descriptor holds it, so it is dropped here.
        ret = fd_install_layer(file);
        if (ret < 0)
                fput(file);
        return (int)user_result(ret);
}

int sys_close(int fd)
{
        // Any nonzero result sends the number on to the host's close, which also supplies EBADF
        // when neither side knows it.
        if (fd_close_layer(fd) == 0)
                return (int)user_result(0);
        return close(fd);
}

int sys_dup2(int oldfd, int newfd)
{
        return (int)user_result(fd_dup2_layer(oldfd, newfd));
}

int sys_ioctl(int fd, unsigned long cmd, unsigned long arg)
{
        int fput_needed;
        // fput_needed is filled in by the lookup and has to reach put_syscall_file() unchanged,
        // since it tells whether there is a reference to drop.
        struct file *file = fget_light((unsigned int)fd, &fput_needed);
        long ret;

        if (!file)
                return (int)user_result(-EBADF);
        // A file may lack the operations table as well as the handler; both end in ENOTTY.
        if (file->f_op && file->f_op->unlocked_ioctl)
                ret = file->f_op->unlocked_ioctl(file, (unsigned int)cmd, arg);
        else
                ret = -ENOTTY;
        // Released before user_result() sets errno, so nothing the release does can overwrite the
        // error the caller sees.
        put_syscall_file(file, fput_needed);
        return (int)user_result(ret);
}

ssize_t sys_read(int fd, void *buf, size_t count)
{
        int fput_needed;
        struct file *file = fget_light((unsigned int)fd, &fput_needed);
        ssize_t ret;

        if (!file)
                return user_result(-EBADF);
        ret = file_read_at_cursor(file, static_cast<char __user *>(buf), count);
        put_syscall_file(file, fput_needed);
        return user_result(ret);
}

ssize_t sys_write(int fd, const void *buf, size_t count)
{
        int fput_needed;
        struct file *file = fget_light((unsigned int)fd, &fput_needed);
        ssize_t ret;

        if (!file)
                return user_result(-EBADF);
        ret = file_write_at_cursor(file, static_cast<const char __user *>(buf), count);
        put_syscall_file(file, fput_needed);
        return user_result(ret);
}

ssize_t sys_pread(int fd, void *buf, size_t count, off_t pos)
{
        struct file *file;
        int fput_needed;
        // A private copy for vfs_read to advance, which is why the descriptor's own position stays
        // put.
        loff_t at = pos;
        ssize_t ret;

        // Tested before the lookup: a negative offset gives EINVAL even on a bad descriptor, and
        // there is no file to release yet.
        if (pos < 0)
                return user_result(-EINVAL);
        file = fget_light((unsigned int)fd, &fput_needed);
        if (!file)
                return user_result(-EBADF);
        ret = vfs_read(file, static_cast<char __user *>(buf), count, &at);
        put_syscall_file(file, fput_needed);
        return user_result(ret);
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, off_t pos)
{
        struct file *file;
        int fput_needed;
        loff_t at = pos;
        ssize_t ret;

        // Same order as in sys_pread(): the offset is judged before the descriptor.
        if (pos < 0)
                return user_result(-EINVAL);
        file = fget_light((unsigned int)fd, &fput_needed);
        if (!file)
                return user_result(-EBADF);
        ret = vfs_write(file, static_cast<const char __user *>(buf), count, &at);
        put_syscall_file(file, fput_needed);
        return user_result(ret);
}

int sys_fsync(int fd)
{
        int fput_needed;
        struct file *file = fget_light((unsigned int)fd, &fput_needed);
        int ret;

        if (!file)
                return (int)user_result(-EBADF);
        // The 0 asks for a full sync, not a data-only one.
        ret = vfs_fsync(file, 0);
        put_syscall_file(file, fput_needed);
        return (int)user_result(ret);
}
