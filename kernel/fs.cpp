// Files and the machine-wide descriptor table.
//
// Every struct file lives inside a zel_file, which also holds its inode, its
// dentry and the name the dentry points to. A layer descriptor is a real host
// descriptor number (an open /dev/null) that the table maps to its file; any
// other number is taken to be a host descriptor and wrapped on fget().

#include "kernel/fs.h"
#include "kernel/fs_host.h"

#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/module.h"

namespace
{

constexpr unsigned int ZEL_FILE_MAGIC = 0x7a66696cU;

// The layer's record of one file.
struct zel_file {
        unsigned int magic = ZEL_FILE_MAGIC;
        struct file file = {};
        struct inode inode = {};
        struct dentry dentry = {};
        std::string name;    // storage of dentry.d_name
        bool host = false;   // a wrapped host descriptor
        int host_fd = -1;    // host files: our duplicate of the descriptor
        std::mutex pos_lock; // serialises sys_read/sys_write on the file
};

// The descriptor table: layer descriptors and their files (one reference each).
// Lookups share the lock, so concurrent system calls never wait on each other.
std::shared_mutex fd_table_lock;
std::unordered_map<int, struct file *> fd_table; // guarded by fd_table_lock

// Files of this machine not yet released, for the leak report.
std::mutex live_files_lock;
std::unordered_set<struct zel_file *> live_files; // guarded by live_files_lock
// Files leaked by earlier machines: kept reachable, never released.
std::unordered_set<struct zel_file *> leaked_files; // guarded by live_files_lock

// How armed "file_write" / "file_read" faults fail; reset at boot.
std::atomic<int> write_fault_mode{FILE_FAULT_EIO};
std::atomic<int> read_fault_mode{FILE_FAULT_EIO};

struct zel_file *to_zel_file(struct file *file)
{
        return container_of(file, struct zel_file, file);
}

// The last path component of `path` ("" stays "").
std::string base_name(const char *path)
{
        const char *slash = strrchr(path, '/');
        return slash && slash[1] ? std::string(slash + 1) : std::string(path);
}

fmode_t fmode_from_flags(unsigned int flags)
{
        fmode_t mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;

        switch (flags & O_ACCMODE) {
        case O_RDONLY:
                return mode | FMODE_READ;
        case O_WRONLY:
                return mode | FMODE_WRITE;
        default:
                return mode | FMODE_READ | FMODE_WRITE;
        }
}

// Allocates a zel_file wired together and counted live. NULL when out of memory.
struct zel_file *new_zel_file(const std::string &name, umode_t mode, dev_t rdev, unsigned int flags)
{
        struct zel_file *zf = new (std::nothrow) zel_file;

        if (!zf)
                return NULL;
        zf->name = name;
        zf->inode.i_mode = mode;
        zf->inode.i_rdev = rdev;
        zf->dentry.d_name.name = zf->name.c_str();
        zf->dentry.d_name.len = zf->name.size();
        zf->dentry.d_inode = &zf->inode;
        zf->dentry.d_fsdata = zf;
        zf->file.f_path.dentry = &zf->dentry;
        zf->file.f_inode = &zf->inode;
        zf->file.f_flags = flags;
        zf->file.f_mode = fmode_from_flags(flags);
        atomic_long_set(&zf->file.f_count, 1);

        std::lock_guard<std::mutex> guard(live_files_lock);
        live_files.insert(zf);
        return zf;
}

// Frees a zel_file and forgets it. Its operations must be done with.
void delete_zel_file(struct zel_file *zf)
{
        {
                std::lock_guard<std::mutex> guard(live_files_lock);
                live_files.erase(zf);
                leaked_files.erase(zf);
        }
        if (zf->host_fd >= 0)
                close(zf->host_fd);
        zf->magic = 0;
        delete zf;
}

// ---------------------------------------------------------------------------
// Host files.

// How a faulted transfer of `count` bytes goes: a negative errno to return, or
// the number of bytes to transfer (less than count for a short transfer).
ssize_t fault_outcome(const char *point, std::atomic<int> &mode, struct zel_file *zf, size_t count)
{
        long value = 0;

        if (!should_fail_value(point, zf->name.c_str(), &value))
                return (ssize_t)count;
        // A value armed with the rule decides: -errno fails, n > 0 transfers n.
        if (value < 0)
                return value;
        if (value > 0)
                return (ssize_t)min_t(size_t, (size_t)value, count);
        switch (mode.load()) {
        case FILE_FAULT_ENOSPC:
                return -ENOSPC;
        case FILE_FAULT_SHORT:
                return (ssize_t)(count / 2);
        default:
                return -EIO;
        }
}

// One host read or write of at most `count` bytes at `pos` (at the
// descriptor's offset when pos is -1). Returns what the host call returned:
// bytes moved or -errno. Fault points "zel_host_read" / "zel_host_write" (name
// = the file's name) stand for what a host call may do to any caller: their
// armed value < 0 is returned as the call's error (-EINTR: interrupted), n > 0
// lets the call move at most n bytes.
ssize_t host_call(bool write, struct zel_file *zf, char *buf, size_t count, loff_t pos)
{
        long value = 0;
        ssize_t done;

        if (should_fail_value(write ? "zel_host_write" : "zel_host_read", zf->name.c_str(),
                              &value)) {
                if (value < 0)
                        return value;
                if (value > 0)
                        count = min_t(size_t, (size_t)value, count);
        }
        if (write)
                done = pos < 0 ? ::write(zf->host_fd, buf, count)
                               : pwrite(zf->host_fd, buf, count, pos);
        else
                done =
                    pos < 0 ? ::read(zf->host_fd, buf, count) : pread(zf->host_fd, buf, count, pos);
        return done < 0 ? -errno : done;
}

// Moves `count` bytes between the host file and `buf` at *ppos (the
// descriptor's offset when ppos is NULL). A regular file moves them as the
// kernel's own read and write of one do: an interrupted host call is repeated
// and a short one continued, so the caller sees fewer bytes only at the end of
// the file (reads) or when the host fails after some bytes (those are
// returned; the next call gets the error). Anything else (a pipe, a terminal)
// answers with one host call, short or interrupted as it comes. Returns bytes
// moved or -errno.
ssize_t host_transfer(bool write, struct zel_file *zf, char *buf, size_t count, loff_t *ppos)
{
        size_t done = 0;

        if ((zf->inode.i_mode & S_IFMT) != S_IFREG) {
                ssize_t n = host_call(write, zf, buf, count, ppos ? *ppos : -1);

                if (n > 0 && ppos)
                        *ppos += n;
                return n;
        }
        while (done < count) {
                loff_t pos = ppos ? *ppos + (loff_t)done : -1;
                ssize_t n = host_call(write, zf, buf + done, count - done, pos);

                if (n == -EINTR)
                        continue;
                if (n < 0) {
                        if (!done)
                                return n;
                        break;
                }
                if (n == 0)
                        break;
                done += (size_t)n;
        }
        if (ppos)
                *ppos += (loff_t)done;
        return (ssize_t)done;
}

// Reads from the host file at *ppos, or at the descriptor's offset when ppos
// is NULL. Returns bytes read or -errno.
ssize_t host_read_at(struct zel_file *zf, char __user *buf, size_t count, loff_t *ppos)
{
        ssize_t want = fault_outcome("file_read", read_fault_mode, zf, count);

        if (want < 0)
                return want;
        return host_transfer(false, zf, buf, (size_t)want, ppos);
}

// Writes to the host file at *ppos, or at the descriptor's offset when ppos is
// NULL. Returns bytes written or -errno.
ssize_t host_write_at(struct zel_file *zf, const char __user *buf, size_t count, loff_t *ppos)
{
        ssize_t want = fault_outcome("file_write", write_fault_mode, zf, count);

        if (want < 0)
                return want;
        return host_transfer(true, zf, (char *)buf, (size_t)want, ppos);
}

ssize_t host_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
        return host_read_at(to_zel_file(file), buf, count, ppos);
}

ssize_t host_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
        return host_write_at(to_zel_file(file), buf, count, ppos);
}

loff_t host_llseek(struct file *file, loff_t offset, int whence)
{
        off_t pos = lseek(to_zel_file(file)->host_fd, offset, whence);

        if (pos < 0)
                return -errno;
        file->f_pos = pos;
        return pos;
}

long host_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
        int ret = ioctl(to_zel_file(file)->host_fd, cmd, arg);

        return ret < 0 ? -errno : ret;
}

int host_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
        int fd = to_zel_file(file)->host_fd;

        (void)start;
        (void)end;
        if ((datasync ? fdatasync(fd) : fsync(fd)) < 0)
                return -errno;
        return 0;
}

const struct file_operations host_file_fops = {
    .owner = NULL,
    .llseek = host_llseek,
    .read = host_read,
    .write = host_write,
    .poll = NULL,
    .unlocked_ioctl = host_ioctl,
    .compat_ioctl = NULL,
    .mmap = NULL,
    .open = NULL,
    .release = NULL,
    .fsync = host_fsync,
};

// The host's name of descriptor `fd` ("" when unknown).
std::string host_fd_path(int fd)
{
        char link[64];
        char target[4096];
        ssize_t len;

        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        len = readlink(link, target, sizeof(target) - 1);
        if (len < 0)
                return std::string();
        target[len] = '\0';
        return std::string(target);
}

// Wraps host descriptor `fd` in a new file holding a duplicate of it. NULL
// when `fd` is not open (or memory runs out).
struct file *wrap_host_fd(int fd)
{
        struct zel_file *zf;
        struct fs_host_stat st;
        int flags = fcntl(fd, F_GETFL);
        int dup_fd;

        if (flags < 0)
                return NULL;
        dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0)
                return NULL;
        if (fs_host_fstat(dup_fd, &st) < 0)
                goto out_close;
        zf = new_zel_file(base_name(host_fd_path(fd).c_str()), (umode_t)st.mode, 0,
                          (unsigned int)flags);
        if (!zf)
                goto out_close;
        zf->host = true;
        zf->host_fd = dup_fd;
        zf->inode.i_uid = st.uid;
        zf->inode.i_gid = st.gid;
        zf->inode.i_size = st.size;
        zf->file.f_op = &host_file_fops;
        zf->file.f_pos = lseek(dup_fd, 0, SEEK_CUR);
        if (zf->file.f_pos < 0)
                zf->file.f_pos = 0;
        return &zf->file;

out_close:
        close(dup_fd);
        return NULL;
}

// Releases a file whose last reference is gone.
void release_file(struct file *file)
{
        const struct file_operations *fops = file->f_op;

        if (fops) {
                if (fops->release)
                        fops->release(file->f_inode, file);
                module_put(fops->owner);
        }
        delete_zel_file(to_zel_file(file));
}

} // namespace

// ---------------------------------------------------------------------------
// References.

struct file *fget(unsigned int fd)
{
        might_sleep();
        if (fd > (unsigned int)INT32_MAX)
                return NULL;
        {
                std::shared_lock<std::shared_mutex> guard(fd_table_lock);
                auto it = fd_table.find((int)fd);

                if (it != fd_table.end())
                        return get_file(it->second);
        }
        return wrap_host_fd((int)fd);
}

void fput(struct file *file)
{
        if (!file)
                return;
        might_sleep();
        if (atomic_long_dec_and_test(&file->f_count))
                release_file(file);
}

// ---------------------------------------------------------------------------
// I/O through a file's operations.

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
        might_sleep();
        if (!(file->f_mode & FMODE_READ))
                return -EBADF;
        if (!file->f_op || !file->f_op->read)
                return -EINVAL;
        return file->f_op->read(file, buf, count, pos);
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
        might_sleep();
        if (!(file->f_mode & FMODE_WRITE))
                return -EBADF;
        if (!file->f_op || !file->f_op->write)
                return -EINVAL;
        return file->f_op->write(file, buf, count, pos);
}

int vfs_fsync(struct file *file, int datasync)
{
        might_sleep();
        if (!file->f_op || !file->f_op->fsync)
                return -EINVAL;
        return file->f_op->fsync(file, 0, LLONG_MAX, datasync);
}

ssize_t file_read_at_cursor(struct file *file, char __user *buf, size_t count)
{
        struct zel_file *zf = to_zel_file(file);
        loff_t pos;
        ssize_t ret;

        if (zf->host) {
                if (!(file->f_mode & FMODE_READ))
                        return -EBADF;
                return host_read_at(zf, buf, count, NULL);
        }
        std::lock_guard<std::mutex> guard(zf->pos_lock);
        pos = file->f_pos;
        ret = vfs_read(file, buf, count, &pos);
        if (ret >= 0)
                file->f_pos = pos;
        return ret;
}

ssize_t file_write_at_cursor(struct file *file, const char __user *buf, size_t count)
{
        struct zel_file *zf = to_zel_file(file);
        loff_t pos;
        ssize_t ret;

        if (zf->host) {
                if (!(file->f_mode & FMODE_WRITE))
                        return -EBADF;
                return host_write_at(zf, buf, count, NULL);
        }
        std::lock_guard<std::mutex> guard(zf->pos_lock);
        pos = file->f_pos;
        ret = vfs_write(file, buf, count, &pos);
        if (ret >= 0)
                file->f_pos = pos;
        return ret;
}

// ---------------------------------------------------------------------------
// Filesystem statistics.

int vfs_statfs(struct path *path, struct kstatfs *buf)
{
        struct zel_file *zf;
        struct statfs st;
        int ret;

        might_sleep();
        if (!path || !path->dentry || !path->dentry->d_fsdata || !buf)
                return -EINVAL;
        zf = static_cast<struct zel_file *>(path->dentry->d_fsdata);
        if (zf->magic != ZEL_FILE_MAGIC)
                return -EINVAL;
        if (should_fail("statfs", zf->name.c_str()))
                return -EIO;
        ret = zf->host_fd >= 0 ? fstatfs(zf->host_fd, &st) : statfs("/dev", &st);
        if (ret < 0)
                return -errno;
        memset(buf, 0, sizeof(*buf));
        buf->f_type = (long)st.f_type;
        buf->f_bsize = (long)st.f_bsize;
        buf->f_blocks = st.f_blocks;
        buf->f_bfree = st.f_bfree;
        buf->f_bavail = st.f_bavail;
        buf->f_files = st.f_files;
        buf->f_ffree = st.f_ffree;
        memcpy(&buf->f_fsid, &st.f_fsid, sizeof(buf->f_fsid));
        buf->f_namelen = (long)st.f_namelen;
        buf->f_frsize = (long)st.f_frsize;
        buf->f_flags = (long)st.f_flags;
        return 0;
}

// ---------------------------------------------------------------------------
// Fault modes.

int file_fault_set_write(enum file_fault_mode mode)
{
        write_fault_mode.store(mode);
        return 0;
}

int file_fault_set_read(enum file_fault_mode mode)
{
        if (mode == FILE_FAULT_ENOSPC)
                return -EINVAL;
        read_fault_mode.store(mode);
        return 0;
}

// ---------------------------------------------------------------------------
// The layer's side of the table.

struct file *alloc_file_layer(const char *name, umode_t mode, dev_t rdev, unsigned int flags)
{
        struct zel_file *zf;

        might_sleep();
        zf = new_zel_file(base_name(name ? name : ""), mode, rdev, flags);
        return zf ? &zf->file : NULL;
}

void free_file_layer(struct file *file)
{
        if (file)
                delete_zel_file(to_zel_file(file));
}

int fd_install_layer(struct file *file)
{
        int fd;

        might_sleep();
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        std::lock_guard<std::shared_mutex> guard(fd_table_lock);
        fd_table[fd] = file;
        return fd;
}

int fd_close_layer(int fd)
{
        struct file *file;

        might_sleep();
        {
                std::lock_guard<std::shared_mutex> guard(fd_table_lock);
                auto it = fd_table.find(fd);

                if (it == fd_table.end())
                        return -EBADF;
                file = it->second;
                fd_table.erase(it);
        }
        // The number goes back to the host only once no lookup can find it.
        close(fd);
        fput(file);
        return 0;
}

bool fd_is_layer(int fd)
{
        std::shared_lock<std::shared_mutex> guard(fd_table_lock);
        return fd_table.count(fd) != 0;
}

int fd_close_all_layer(void)
{
        std::unordered_map<int, struct file *> open;

        {
                std::lock_guard<std::shared_mutex> guard(fd_table_lock);
                open.swap(fd_table);
        }
        for (auto &entry : open) {
                close(entry.first);
                fput(entry.second);
        }
        return (int)open.size();
}

long files_in_use(void)
{
        std::lock_guard<std::mutex> guard(live_files_lock);
        return (long)live_files.size();
}

// ---------------------------------------------------------------------------
// Machine hooks.

static void fs_boot(void)
{
        write_fault_mode.store(FILE_FAULT_EIO);
        read_fault_mode.store(FILE_FAULT_EIO);
}

// Closes what is still open and reports files that someone still references;
// those stay allocated (a holder may still touch them) but leave the count.
static void fs_shutdown(void)
{
        fd_close_all_layer();
        std::lock_guard<std::mutex> guard(live_files_lock);
        for (struct zel_file *zf : live_files) {
                machine_report_leak(1, "file \"%s\" still referenced (%ld references)",
                                    zf->name.c_str(), atomic_long_read(&zf->file.f_count));
                leaked_files.insert(zf);
        }
        live_files.clear();
}

ZEL_SUBSYS(fs, SUBSYS_ORDER_FS, fs_boot, fs_shutdown);
