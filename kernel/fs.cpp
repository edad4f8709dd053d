// Files and the machine-wide descriptor table.
//
// Every struct file lives inside a zel_file, which also holds its inode, its
// dentry and the name the dentry points to. A layer descriptor is a real host
// descriptor number (an open /dev/null) that the table maps to its file; any
// other number is taken to be a host descriptor and wrapped on fget().
//
// The table is an array indexed by descriptor number, published under RCU as
// the kernel's fdtable is: a lookup takes no lock and writes no shared line
// but the file's count, which it raises only while it is not zero and then
// checks that the slot still holds the file. Changes serialise on
// fd_table_lock; an array that grows is replaced and the old one freed after
// a grace period, and so is the memory of a released file, so a lookup that
// read a slot just before it was emptied still touches a live record.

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
#include <new>
#include <string>
#include <vector>
#include <unordered_set>

#include "kernel/debug.h"
#include "kernel/fault.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/module.h"
#include "kernel/rcu.h"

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
        struct rcu_head rcu; // the memory is freed a grace period after release
};

// The slots of the descriptor table: fd[n] is the file of layer descriptor n
// (the table holds one reference) or NULL. Replaced whole when it grows.
struct fdtable {
        unsigned int max_fds;
        struct file **fd; // max_fds slots, published with rcu_assign_pointer
        struct rcu_head rcu;
};

constexpr unsigned int FDTABLE_MIN_SLOTS = 64;

// Serialises every change of the table and of the host numbers it reserves.
std::mutex fd_table_lock;
// The current slots, published under RCU; NULL until the first descriptor.
struct fdtable *fd_table;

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

// Frees the memory of a released zel_file once no lookup can hold it.
// Runs from the RCU callback thread; never sleeps.
void free_zel_file_rcu(struct rcu_head *head)
{
        delete container_of(head, struct zel_file, rcu);
}

// Forgets a zel_file and closes its host descriptor at once; the memory goes
// after a grace period, as a lookup may still be raising (and failing to
// raise) its zero count. Its operations must be done with.
void delete_zel_file(struct zel_file *zf)
{
        {
                std::lock_guard<std::mutex> guard(live_files_lock);
                live_files.erase(zf);
                leaked_files.erase(zf);
        }
        if (zf->host_fd >= 0)
                close(zf->host_fd);
        zf->host_fd = -1;
        zf->magic = 0;
        call_rcu(&zf->rcu, free_zel_file_rcu);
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

// ---------------------------------------------------------------------------
// The descriptor table.

// Runs the test hook of a lookup step, if one is set.
void fget_step(unsigned int fd, enum zel_fget_step step)
{
        void (*hook)(unsigned int, enum zel_fget_step) =
            __atomic_load_n(&zel_fget_hook, __ATOMIC_ACQUIRE);

        if (unlikely(hook))
                hook(fd, step);
}

// The file in slot `fd` of the published table, or NULL. Inside a read-side
// section (or under fd_table_lock); the result is not counted. The table and
// the slot are read sequentially consistent (plain loads on x86), as they are
// published, so that a borrow published before the read and a table change
// that then looks for borrows cannot miss each other.
struct file *fcheck(unsigned int fd)
{
        struct fdtable *fdt = __atomic_load_n(&fd_table, __ATOMIC_SEQ_CST);
        struct file *file;

        if (!fdt || fd >= fdt->max_fds)
                return NULL;
        fget_step(fd, ZEL_FGET_TABLE_READ);
        file = __atomic_load_n(&fdt->fd[fd], __ATOMIC_SEQ_CST);
        if (file)
                fget_step(fd, ZEL_FGET_SLOT_READ);
        return file;
}

// The file of layer descriptor `fd` with a reference taken, or NULL. Never
// sleeps inside its read-side section; the fput of a file that left its slot
// meanwhile runs outside it and may sleep.
struct file *fget_layer(unsigned int fd)
{
        struct file *file;

        rcu_read_lock();
again:
        file = fcheck(fd);
        if (file) {
                // A zero count: the file left its slot and is being released.
                if (!atomic_long_inc_not_zero(&file->f_count))
                        goto again;
                // The slot changed under us (close, dup2): that file is not ours.
                if (file != fcheck(fd)) {
                        rcu_read_unlock();
                        fput(file);
                        rcu_read_lock();
                        goto again;
                }
        }
        rcu_read_unlock();
        return file;
}

// ---------------------------------------------------------------------------
// Borrows: a system call's use of a layer file without a count of its own.
//
// A call publishes the file in its thread's own slot and then checks that the
// descriptor still names it; a change of the table that drops the table's
// reference of a file first looks at every slot and turns a borrow of that
// file into a counted reference (the call puts it at its end). Both sides
// store and then load sequentially consistent, so one of them sees the other.
// A call writes only its own thread's line, where fget would write the file's
// count, one line for every thread using the file.

constexpr uintptr_t BORROW_COUNTED = 1; // the borrow holds a reference now

struct alignas(64) fd_borrow {
        std::atomic<uintptr_t> file{0}; // the file borrowed | BORROW_COUNTED, or 0
};

// Every thread's slot, for the table changes that look for borrows. Never
// destroyed: a thread may end (and leave it) after the program's statics went.
struct borrow_registry {
        std::mutex lock;
        std::unordered_set<struct fd_borrow *> slots; // guarded by lock
};

struct borrow_registry &borrows(void)
{
        static struct borrow_registry *registry = new borrow_registry;
        return *registry;
}

// A thread's slot, in the registry from the thread's first call to its exit.
struct thread_borrow {
        struct fd_borrow slot;

        thread_borrow()
        {
                std::lock_guard<std::mutex> guard(borrows().lock);
                borrows().slots.insert(&slot);
        }
        ~thread_borrow()
        {
                std::lock_guard<std::mutex> guard(borrows().lock);
                borrows().slots.erase(&slot);
        }
};

struct fd_borrow *this_thread_borrow(void)
{
        thread_local thread_borrow mine;
        return &mine.slot;
}

// Ends the calling thread's borrow; puts the reference it was turned into.
// May sleep (that put may release the file).
void end_borrow(struct fd_borrow *b)
{
        uintptr_t v = b->file.exchange(0, std::memory_order_seq_cst);

        if (v & BORROW_COUNTED)
                fput((struct file *)(v & ~BORROW_COUNTED));
}

// Drops the table's reference of `file` (NULL is ignored), which has just left
// its slot: each running call that borrowed it gets a counted reference first,
// so the file outlives the call. May sleep.
void put_table_ref(struct file *file)
{
        if (!file)
                return;
        {
                std::lock_guard<std::mutex> guard(borrows().lock);

                for (struct fd_borrow *b : borrows().slots) {
                        uintptr_t v = (uintptr_t)file;

                        if (b->file.load(std::memory_order_seq_cst) != v)
                                continue;
                        get_file(file);
                        // Ended meanwhile: the table's reference keeps the count
                        // above zero, so this put never releases.
                        if (!b->file.compare_exchange_strong(v, v | BORROW_COUNTED,
                                                             std::memory_order_seq_cst))
                                atomic_long_dec(&file->f_count);
                }
        }
        fput(file);
}

void free_fdtable(struct fdtable *fdt)
{
        delete[] fdt->fd;
        delete fdt;
}

// Frees slots replaced a grace period ago. Never sleeps.
void free_fdtable_rcu(struct rcu_head *head)
{
        free_fdtable(container_of(head, struct fdtable, rcu));
}

// Makes the table hold slot `fd`: a larger array with the slots copied is
// published and the old one freed after a grace period. fd_table_lock held.
// Returns 0 or -ENOMEM (the table unchanged). May sleep.
int expand_fdtable(unsigned int fd)
{
        struct fdtable *old = fd_table;
        struct fdtable *nt;
        unsigned int n = FDTABLE_MIN_SLOTS;

        if (old && fd < old->max_fds)
                return 0;
        while (n <= fd)
                n *= 2;
        nt = new (std::nothrow) fdtable;
        if (!nt)
                return -ENOMEM;
        nt->max_fds = n;
        nt->fd = new (std::nothrow) struct file *[n]();
        if (!nt->fd) {
                delete nt;
                return -ENOMEM;
        }
        for (unsigned int i = 0; old && i < old->max_fds; i++)
                nt->fd[i] = old->fd[i];
        __atomic_store_n(&fd_table, nt, __ATOMIC_SEQ_CST); // published as rcu_assign_pointer
        if (old)
                call_rcu(&old->rcu, free_fdtable_rcu);
        return 0;
}

// Puts `file` (or NULL) in slot `fd`, which the table holds; returns what the
// slot held, whose reference passes to the caller. fd_table_lock held.
struct file *swap_fd_slot(unsigned int fd, struct file *file)
{
        return __atomic_exchange_n(&fd_table->fd[fd], file, __ATOMIC_SEQ_CST);
}

} // namespace

void (*zel_fget_hook)(unsigned int fd, enum zel_fget_step step);

// ---------------------------------------------------------------------------
// References.

struct file *fget(unsigned int fd)
{
        struct file *file;

        might_sleep();
        if (fd > (unsigned int)INT32_MAX)
                return NULL;
        file = fget_layer(fd);
        return file ? file : wrap_host_fd((int)fd);
}

void fput(struct file *file)
{
        if (!file)
                return;
        might_sleep();
        if (atomic_long_dec_and_test(&file->f_count))
                release_file(file);
}

struct file *fget_light(unsigned int fd, int *fput_needed)
{
        struct fd_borrow *b;
        struct file *file;

        might_sleep();
        *fput_needed = 1;
        if (fd > (unsigned int)INT32_MAX)
                return NULL;
        b = this_thread_borrow();
        // A call made from inside another one's file operation counts.
        if (b->file.load(std::memory_order_relaxed))
                return fget(fd);
        rcu_read_lock();
        file = fcheck(fd);
        if (!file) {
                rcu_read_unlock();
                return wrap_host_fd((int)fd);
        }
        b->file.store((uintptr_t)file, std::memory_order_seq_cst);
        if (likely(file == fcheck(fd))) {
                rcu_read_unlock();
                *fput_needed = 0;
                return file;
        }
        // The descriptor changed before the borrow was seen: count instead.
        rcu_read_unlock();
        end_borrow(b);
        return fget(fd);
}

void fput_light(struct file *file, int fput_needed)
{
        if (fput_needed)
                fput(file);
        else if (file)
                end_borrow(this_thread_borrow());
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
        int fd, err;

        might_sleep();
        std::lock_guard<std::mutex> guard(fd_table_lock);
        fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        err = expand_fdtable((unsigned int)fd);
        if (err)
                goto out_close;
        swap_fd_slot((unsigned int)fd, file);
        return fd;

out_close:
        close(fd);
        return err;
}

int fd_close_layer(int fd)
{
        struct file *file = NULL;

        might_sleep();
        if (fd < 0)
                return -EBADF;
        {
                std::lock_guard<std::mutex> guard(fd_table_lock);

                if (fcheck((unsigned int)fd))
                        file = swap_fd_slot((unsigned int)fd, NULL);
                if (!file)
                        return -EBADF;
                // The number goes back to the host only once no lookup can
                // find it, and before another change may reserve it again.
                close(fd);
        }
        put_table_ref(file);
        return 0;
}

// Reserves `newfd` for the layer file of `oldfd` (a duplicate of its host
// number, close-on-exec as every layer number) or makes it a duplicate of host
// descriptor `oldfd`, and moves `file` (NULL for a host oldfd) into its slot.
// fd_table_lock held. Returns what the slot held (the caller's to put) or an
// ERR_PTR: -ENOMEM when the table cannot grow, the host's error of dup.
struct file *replace_fd_slot(int oldfd, int newfd, struct file *file)
{
        int err;

        if (file) {
                err = expand_fdtable((unsigned int)newfd);
                if (err)
                        return (struct file *)ERR_PTR(err);
        }
        if (dup3(oldfd, newfd, file ? O_CLOEXEC : 0) < 0)
                return (struct file *)ERR_PTR(-errno);
        if (!file && !fcheck((unsigned int)newfd))
                return NULL;
        return swap_fd_slot((unsigned int)newfd, file);
}

int fd_dup2_layer(int oldfd, int newfd)
{
        struct file *file, *old;

        might_sleep();
        if (oldfd < 0 || newfd < 0)
                return -EBADF;
        if (oldfd == newfd) {
                if (fd_is_layer(oldfd) || fcntl(oldfd, F_GETFD) >= 0)
                        return newfd;
                return -EBADF;
        }
        {
                std::lock_guard<std::mutex> guard(fd_table_lock);

                file = fcheck((unsigned int)oldfd);
                if (file)
                        get_file(file); // for the new slot; the table's one stays
                old = replace_fd_slot(oldfd, newfd, file);
        }
        if (IS_ERR(old)) {
                fput(file);
                return (int)PTR_ERR(old);
        }
        put_table_ref(old);
        return newfd;
}

bool fd_is_layer(int fd)
{
        bool layer;

        if (fd < 0)
                return false;
        rcu_read_lock();
        layer = fcheck((unsigned int)fd) != NULL;
        rcu_read_unlock();
        return layer;
}

int fd_close_all_layer(void)
{
        std::vector<struct file *> open;

        {
                std::lock_guard<std::mutex> guard(fd_table_lock);

                for (unsigned int fd = 0; fd_table && fd < fd_table->max_fds; fd++) {
                        struct file *file = swap_fd_slot(fd, NULL);

                        if (!file)
                                continue;
                        close((int)fd);
                        open.push_back(file);
                }
        }
        for (struct file *file : open)
                put_table_ref(file);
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
