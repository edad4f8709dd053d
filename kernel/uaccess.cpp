// User-memory copies.
//
// The fast way copies in this process with one string move and catches a bad
// page the way the kernel's exception table does: a SIGSEGV or SIGBUS raised
// by that one instruction resumes at its fixup, which returns what was left
// to copy; any other fault goes on to the handler that was there before ours
// (a sanitizer's report, or the default action). No host call, and so no
// address-space lock, is taken on the way. After a fault the rest of the
// range is copied page by page from the page where the move stopped, so the
// bytes before the first bad page are copied and counted exactly.
//
// Where that cannot be used (a platform without the fixup, a tool that keeps
// SIGSEGV to itself, a thread that blocks it), the host checks every page for
// us: process_vm_readv() and process_vm_writev() on our own pid copy between
// two ranges of this process and stop with EFAULT at the first page that is
// unmapped (or read-only, for a write) instead of raising SIGSEGV. Where those
// calls are forbidden (some sandboxes filter them), a per-thread pipe does the
// same job: write() from a user range fails with EFAULT on a bad source page,
// read() into a user range on a bad or read-only destination page. The vm
// calls stop at the first bad page; the pipe copies in pieces that never cross
// a page. A fast copy or vm call turned down (fault point "zel_uaccess_vm")
// hands the rest of the copy to the pipe, so a copy of good memory never
// fails, as in the kernel.
#include "kernel/uaccess.h"

#include "kernel/fault.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#if defined(__x86_64__)
#define UACCESS_HAVE_FIXUP 1
#else
#define UACCESS_HAVE_FIXUP 0
#endif

#if UACCESS_HAVE_FIXUP
// zel_uaccess_move(to, from, n) copies n bytes with one `rep movsb` and
// returns the bytes it did NOT copy: 0, or what was left when a page of
// either side faulted. The move is the only instruction the fault handler
// redirects (from zel_uaccess_move_insn to zel_uaccess_move_fixup, where %rcx
// still holds the count left). Plain assembly, so no sanitizer instruments it.
extern "C" {
unsigned long zel_uaccess_move(void *to, const void *from, unsigned long n);
extern const char zel_uaccess_move_insn[];
extern const char zel_uaccess_move_fixup[];
}
asm(R"(
        .pushsection .text
        .p2align 4
        .globl zel_uaccess_move
        .hidden zel_uaccess_move
        .type zel_uaccess_move, @function
zel_uaccess_move:
        .cfi_startproc
        movq %rdx, %rcx
        .globl zel_uaccess_move_insn
        .hidden zel_uaccess_move_insn
zel_uaccess_move_insn:
        rep movsb
        .globl zel_uaccess_move_fixup
        .hidden zel_uaccess_move_fixup
zel_uaccess_move_fixup:
        movq %rcx, %rax
        ret
        .cfi_endproc
        .size zel_uaccess_move, .-zel_uaccess_move
        .popsection
)");
#endif

namespace
{

constexpr unsigned long upage = 4096;

enum class copy_method { fixup, vm, pipe };

std::atomic<copy_method> method;
std::once_flag method_once;
// True when the fault handler is ours for both signals; set once (the
// handler must never be installed twice: it would forward to itself).
std::once_flag install_once;
bool fixup_installed;

#if UACCESS_HAVE_FIXUP
// The handlers found when ours was installed, for faults outside a move.
struct sigaction prev_segv, prev_bus;

// Hands a fault that is not a move's to the handler that was there before.
// Async-signal-safe.
void forward_fault(int sig, siginfo_t *info, void *ctx)
{
        const struct sigaction *prev = sig == SIGBUS ? &prev_bus : &prev_segv;

        if (prev->sa_flags & SA_SIGINFO) {
                prev->sa_sigaction(sig, info, ctx);
                return;
        }
        if (prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
                prev->sa_handler(sig);
                return;
        }
        // The default action: a fault happens again once we return, and
        // kills; a signal somebody sent is sent again.
        signal(sig, SIG_DFL);
        if (info->si_code <= 0)
                raise(sig);
}

// SIGSEGV/SIGBUS: a fault of the move resumes at its fixup; anything else is
// forwarded. Async-signal-safe; touches no errno.
void uaccess_fault(int sig, siginfo_t *info, void *ctx)
{
        ucontext_t *uc = (ucontext_t *)ctx;
        greg_t *ip = &uc->uc_mcontext.gregs[REG_RIP];

        if (info->si_code > 0 && *ip == (greg_t)(uintptr_t)zel_uaccess_move_insn) {
                *ip = (greg_t)(uintptr_t)zel_uaccess_move_fixup;
                return;
        }
        forward_fault(sig, info, ctx);
}

// True when `sig`'s handler is uaccess_fault (a sanitizer may keep the signal
// to itself and accept the call without installing anything).
bool handler_is_ours(int sig)
{
        struct sigaction cur = {};

        return !sigaction(sig, NULL, &cur) && (cur.sa_flags & SA_SIGINFO) &&
               cur.sa_sigaction == uaccess_fault;
}

// Installs the fault handler for SIGSEGV and SIGBUS, keeping the previous
// ones to forward to; false (nothing changed) when either did not take.
bool install_fixup()
{
        struct sigaction sa = {};

        sa.sa_sigaction = uaccess_fault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        // The previous handlers are read first: a fault in another thread
        // may reach ours as soon as it is in place.
        if (sigaction(SIGSEGV, NULL, &prev_segv) || sigaction(SIGBUS, NULL, &prev_bus))
                return false;
        if (sigaction(SIGSEGV, &sa, NULL))
                return false;
        if (!handler_is_ours(SIGSEGV))
                goto out_restore_segv;
        if (sigaction(SIGBUS, &sa, NULL))
                goto out_restore_segv;
        if (!handler_is_ours(SIGBUS))
                goto out_restore_bus;
        return true;

out_restore_bus:
        sigaction(SIGBUS, &prev_bus, NULL);
out_restore_segv:
        sigaction(SIGSEGV, &prev_segv, NULL);
        return false;
}

// The calling thread may take the fast copy: a fault it raises while it
// blocks SIGSEGV or SIGBUS would kill the process. Asked once per thread.
bool thread_takes_faults()
{
        thread_local int ok = -1;

        if (ok < 0) {
                sigset_t cur;
                ok = !pthread_sigmask(SIG_BLOCK, NULL, &cur) && !sigismember(&cur, SIGSEGV) &&
                     !sigismember(&cur, SIGBUS);
        }
        return ok;
}

// Copies n bytes from `from` to `to` with the move, stopping at the first bad
// page of the user side (`user_is_dst`: `to`); returns the bytes copied. A
// string move may stop a little before the page that faulted, so after a
// fault the rest is copied page by page from the page where it stopped.
unsigned long fixup_copy(void *to, const void *from, unsigned long n, bool user_is_dst)
{
        unsigned long left = zel_uaccess_move(to, from, n);

        if (!left)
                return n;
        unsigned long user = (unsigned long)(user_is_dst ? to : from);
        unsigned long done = n - left;
        unsigned long into_page = (user + done) & (upage - 1);

        done -= into_page < done ? into_page : done;
        while (done < n) {
                unsigned long piece = upage - ((user + done) & (upage - 1));

                if (piece > n - done)
                        piece = n - done;
                if (zel_uaccess_move((char *)to + done, (const char *)from + done, piece))
                        break;
                done += piece;
        }
        return done;
}
#else
bool install_fixup()
{
        return false;
}

bool thread_takes_faults()
{
        return false;
}

unsigned long fixup_copy(void *, const void *, unsigned long, bool)
{
        return 0;
}
#endif

// The best method the host allows: the fast copy, else the vm calls on
// ourselves, else the pipe.
void choose_method()
{
        char src[8] = "probe", dst[8] = {0};
        struct iovec local = {dst, sizeof(dst)};
        struct iovec remote = {src, sizeof(src)};

        std::call_once(install_once, [] { fixup_installed = install_fixup(); });
        if (fixup_installed)
                method = copy_method::fixup;
        else if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof(src))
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

// True when fault point "zel_uaccess_vm" turns the fast copy or a vm call
// down; *err is then the error (the armed value, -ENOMEM when 0). The host
// turns a vm call down when its own allocations fail under memory pressure,
// and a failing pin of a good page reads as -EFAULT.
bool turned_down(long *err)
{
        long value = 0;

        if (!should_fail_value("zel_uaccess_vm", NULL, &value))
                return false;
        *err = value < 0 ? value : -ENOMEM;
        return true;
}

// One vm call copying n bytes from `from` to `to` (`user_is_dst`: `to` is the
// user side). Returns the bytes copied or -errno.
ssize_t vm_copy(void *to, const void *from, unsigned long n, bool user_is_dst)
{
        struct iovec local, remote;
        long err;
        ssize_t r;

        if (turned_down(&err))
                return err;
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
        copy_method m = method.load(std::memory_order_relaxed);
        unsigned long done = 0;
        long err;

        if (m == copy_method::fixup) {
                if (thread_takes_faults()) {
                        if (!turned_down(&err))
                                return fixup_copy(to, from, n, user_is_dst);
                        m = copy_method::pipe;
                } else {
                        m = copy_method::vm;
                }
        }
        if (m == copy_method::vm) {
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

void zel_uaccess_use(enum zel_uaccess_method m)
{
        std::call_once(method_once, choose_method);
        if (m == ZEL_UACCESS_PIPE)
                method = copy_method::pipe;
        else if (m == ZEL_UACCESS_VM)
                method = copy_method::vm;
        else
                choose_method();
}

void zel_uaccess_use_pipe(bool on)
{
        zel_uaccess_use(on ? ZEL_UACCESS_PIPE : ZEL_UACCESS_BEST);
}

bool zel_uaccess_fast(void)
{
        std::call_once(method_once, choose_method);
        return method.load(std::memory_order_relaxed) == copy_method::fixup &&
               thread_takes_faults();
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
