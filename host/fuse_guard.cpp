// The guard process: polls the worker threads of its parent through /proc
// with raw system calls only (it is forked from a threaded process, so it
// may not allocate or take a lock) and aborts the connection when none is
// left.
#include "host/fuse_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zel::host
{

namespace
{

constexpr const char *fusectl_dir = "/sys/fs/fuse/connections";
constexpr long guard_poll_ns = 100 * 1000 * 1000;

// What the guard needs, prepared before the fork.
struct guard_paths {
        char task_dir[64];   // "/proc/PID/task/"
        char abort_file[96]; // "/sys/fs/fuse/connections/N/abort"
        char comm[17];       // the workers' thread name and a newline
};

// Appends the decimal `v` to `buf` (no allocation).
void append_uint(char *buf, unsigned long v)
{
        char tmp[24];
        int n = 0;
        do {
                tmp[n++] = (char)('0' + v % 10);
                v /= 10;
        } while (v);
        size_t len = strlen(buf);
        while (n)
                buf[len++] = tmp[--n];
        buf[len] = '\0';
}

struct linux_dirent64 {
        unsigned long long d_ino;
        long long d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
};

// Workers of the parent still alive: 1 or more, 0 for none, -1 when the
// parent is gone. Raw system calls only.
int count_workers(const guard_paths &p)
{
        int dfd = (int)syscall(SYS_openat, AT_FDCWD, p.task_dir, O_RDONLY | O_DIRECTORY);
        if (dfd < 0)
                return -1;
        char buf[4096];
        int found = 0;
        long n;
        while ((n = syscall(SYS_getdents64, dfd, buf, sizeof(buf))) > 0) {
                for (long off = 0; off < n;) {
                        struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + off);
                        off += d->d_reclen;
                        if (d->d_name[0] == '.')
                                continue;
                        char path[128], comm[32];
                        path[0] = '\0';
                        strcat(path, p.task_dir);
                        strcat(path, d->d_name);
                        strcat(path, "/comm");
                        int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);
                        if (fd < 0)
                                continue;
                        long r = syscall(SYS_read, fd, comm, sizeof(comm) - 1);
                        syscall(SYS_close, fd);
                        if (r > 0 && (size_t)r == strlen(p.comm) &&
                            memcmp(comm, p.comm, (size_t)r) == 0)
                                found++;
                }
        }
        syscall(SYS_close, dfd);
        return found;
}

[[noreturn]] void guard_main(const guard_paths &p)
{
        // Hold nothing of the parent's: above all not its FUSE descriptor.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        prctl(PR_SET_NAME, "blkfuse-guard", 0, 0, 0);
        for (;;) {
                struct timespec ts = {0, guard_poll_ns};
                syscall(SYS_nanosleep, &ts, NULL);
                int n = count_workers(p);
                if (n < 0)
                        syscall(SYS_exit_group, 0);
                if (n == 0)
                        break;
        }
        int fd = (int)syscall(SYS_openat, AT_FDCWD, p.abort_file, O_WRONLY);
        if (fd >= 0) {
                syscall(SYS_write, fd, "1", 1);
                syscall(SYS_close, fd);
        }
        syscall(SYS_exit_group, 0);
        __builtin_unreachable();
}

} // namespace

pid_t fuse_guard_start(const std::string &mountpoint, const char *worker_comm)
{
        guard_paths p;
        struct stat st;

        if (strlen(worker_comm) > 15)
                return -EINVAL;
        if (stat(mountpoint.c_str(), &st) < 0)
                return -errno;
        // The connection's directory is named by the kernel's device number.
        unsigned long conn = ((unsigned long)major(st.st_dev) << 20) | minor(st.st_dev);
        strcpy(p.task_dir, "/proc/");
        append_uint(p.task_dir, (unsigned long)getpid());
        strcat(p.task_dir, "/task/");
        strcpy(p.abort_file, fusectl_dir);
        strcat(p.abort_file, "/");
        append_uint(p.abort_file, conn);
        strcat(p.abort_file, "/abort");
        strcpy(p.comm, worker_comm);
        strcat(p.comm, "\n");
        if (access(p.abort_file, W_OK) != 0 &&
            mount("fusectl", fusectl_dir, "fusectl", 0, NULL) < 0 && errno != EBUSY)
                return -errno;
        if (access(p.abort_file, W_OK) != 0)
                return -errno;

        pid_t pid = fork();
        if (pid < 0)
                return -errno;
        if (pid == 0)
                guard_main(p);
        return pid;
}

void fuse_guard_stop(pid_t pid)
{
        if (pid <= 0)
                return;
        kill(pid, SIGKILL);
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
        }
}

} // namespace zel::host
