// User-memory copies through the host kernel.
//
// The host checks every page of a user range for us: process_vm_readv() and
// process_vm_writev() on our own pid copy between two ranges of this process
// and stop with EFAULT at the first page that is unmapped (or read-only, for
// a write) instead of raising SIGSEGV. Where those calls are forbidden (some
// sandboxes filter them), a per-thread pipe does the same job: write() from a
// user range fails with EFAULT on a bad source page, read() into a user range
// on a bad or read-only destination page. The vm calls stop at the first bad
// page; the pipe copies in pieces that never cross a page. Either way the
// bytes before the first bad page are copied and counted exactly. A vm call
// the host turns down (no memory of its own, or a bad page somewhere in the
// range) hands the rest of the copy to the pipe, so a copy of good memory
// never fails, as in the kernel.
#include "kernel/uaccess.h"

#include "kernel/fault.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace
{

constexpr unsigned long upage = 4096;

enum class copy_method { vm, pipe };

std::atomic<copy_method> method;
std::once_flag method_once;

// Uses the vm calls if the host allows them on ourselves.
void choose_method()
{
        char src[8] = "probe", dst[8] = {0};
        struct iovec local = {dst, sizeof(dst)};
        struct iovec remote = {src, sizeof(src)};

        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof(src))
                method = copy_method::vm;
        else
                method = copy_method::pipe;
}

// The calling thread's probe pipe, opened on first use, closed at thread exit.
struct probe_pipe {
        int fd[2] = {-1, -1};
        bool open()
        {
                return fd[0] >= 0 || pipe2(fd, O_CLOEXEC) == 0;
        }
        ~probe_pipe()
        {
                if (fd[0] >= 0) {
                        close(fd[0]);
                        close(fd[1]);
                }
        }
};
thread_local probe_pipe tls_pipe;

// Discards whatever a failed read left in the pipe.
void drain_pipe(int fd, unsigned long n)
{
        char scratch[256];

        while (n) {
                ssize_t r = read(fd, scratch, n < sizeof(scratch) ? n : sizeof(scratch));
                if (r <= 0)
                        break;
                n -= (unsigned long)r;
        }
}

// Copies one piece within a page; true when every byte arrived.
bool pipe_copy_piece(void *to, const void *from, unsigned long n)
{
        int *fd = tls_pipe.fd;
        ssize_t w = write(fd[1], from, n);

        if (w != (ssize_t)n) {
                if (w > 0)
                        drain_pipe(fd[0], (unsigned long)w);
                return false;
        }
        ssize_t r = read(fd[0], to, n);
        if (r != (ssize_t)n) {
                drain_pipe(fd[0], r > 0 ? n - (unsigned long)r : n);
                return false;
        }
        return true;
}

// One vm call copying n bytes from `from` to `to` (`user_is_dst`: `to` is the
// user side). Returns the bytes copied or -errno. Fault point "zel_uaccess_vm"
// stands for a host that turns the call down (the armed value is the error,
// -ENOMEM when 0): it does so when its own allocations fail under memory
// pressure, and a failing pin of a good page reads as -EFAULT.
ssize_t vm_copy(void *to, const void *from, unsigned long n, bool user_is_dst)
{
        struct iovec local, remote;
        long value = 0;
        ssize_t r;

        if (should_fail_value("zel_uaccess_vm", NULL, &value))
                return value < 0 ? value : -ENOMEM;
        if (user_is_dst) {
                local = {(void *)from, n};
                remote = {to, n};
                r = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        } else {
                local = {to, n};
                remote = {(void *)from, n};
                r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        }
        return r < 0 ? -errno : r;
}

// Copies up to n bytes from `from` to `to`, stopping at the first bad page of
// the user side; returns the bytes copied. `user_is_dst` tells which side is
// user memory (and so which page boundaries the pieces follow). A vm call
// that fails says only that the host did not copy, not where a bad page is:
// the pipe copies the rest, page by page, and stops exactly there.
unsigned long user_copy(void *to, const void *from, unsigned long n, bool user_is_dst)
{
        std::call_once(method_once, choose_method);
        unsigned long done = 0;

        if (method.load(std::memory_order_relaxed) == copy_method::vm) {
                while (done < n) {
                        ssize_t r = vm_copy((char *)to + done, (const char *)from + done, n - done,
                                            user_is_dst);
                        if (r <= 0)
                                break;
                        done += (unsigned long)r;
                }
                if (done == n)
                        return done;
        }

        if (!tls_pipe.open())
                return done;
        while (done < n) {
                unsigned long uaddr = (unsigned long)(user_is_dst ? to : from) + done;
                unsigned long piece = upage - (uaddr & (upage - 1));

                if (piece > n - done)
                        piece = n - done;
                if (!pipe_copy_piece((char *)to + done, (const char *)from + done, piece))
                        break;
                done += piece;
        }
        return done;
}

const char zero_page[upage] = {};

} // namespace

void zel_uaccess_use_pipe(bool on)
{
        std::call_once(method_once, choose_method);
        if (on)
                method = copy_method::pipe;
        else
                choose_method();
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
        unsigned long done = 0;

        if (!n)
                return 0;
        if (zel_access_ok(from, n))
                done = user_copy(to, from, n, false);
        if (done < n)
                memset((char *)to + done, 0, n - done);
        return n - done;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
        if (!n)
                return 0;
        if (!zel_access_ok(to, n))
                return n;
        return n - user_copy(to, from, n, true);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
        unsigned long done = 0;

        if (!zel_access_ok(to, n))
                return n;
        while (done < n) {
                unsigned long piece = n - done < upage ? n - done : upage;
                unsigned long left = copy_to_user((char *)to + done, zero_page, piece);

                done += piece - left;
                if (left)
                        break;
        }
        return n - done;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
        long done = 0;

        if (count <= 0)
                return 0;
        if (!zel_access_ok(src, 1))
                return -EFAULT;
        while (done < count) {
                // Read no further than the end of the current page, so a string
                // that ends before an unmapped page is still read.
                unsigned long addr = (unsigned long)src + done;
                long piece = (long)(upage - (addr & (upage - 1)));

                if (piece > count - done)
                        piece = count - done;
                unsigned long got = user_copy(dst + done, src + done, (unsigned long)piece, false);
                const char *nul = (const char *)memchr(dst + done, '\0', got);
                if (nul)
                        return nul - dst;
                if (got < (unsigned long)piece)
                        return -EFAULT;
                done += piece;
        }
        return count;
}

long strnlen_user(const char __user *src, long n)
{
        char buf[256];
        long done = 0;

        if (n <= 0 || !zel_access_ok(src, 1))
                return 0;
        while (done < n) {
                unsigned long addr = (unsigned long)src + done;
                long piece = (long)(upage - (addr & (upage - 1)));

                if (piece > (long)sizeof(buf))
                        piece = sizeof(buf);
                if (piece > n - done)
                        piece = n - done;
                unsigned long got = user_copy(buf, src + done, (unsigned long)piece, false);
                const char *nul = (const char *)memchr(buf, '\0', got);
                if (nul)
                        return done + (nul - buf) + 1;
                if (got < (unsigned long)piece)
                        return 0;
                done += piece;
        }
        return n + 1;
}
