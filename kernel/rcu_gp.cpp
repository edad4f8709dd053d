// The grace-period engine: the reader registry, the read side's slow paths
// and grace periods (see kernel/rcu_gp.h for the scheme).
//
// Ordering, membarrier mode: a reader stores its record's word and then
// loads what its section reads, with only a compiler barrier between; a
// grace period stores (the writer's unlink, the phase flip) and then loads
// the records, with membarrier between. membarrier puts a full barrier into
// every running thread of the process somewhere inside the call, so either
// the reader's store is seen by the records' load after it or the reader's
// loads come after that barrier and see the unlink. The section's end is the
// mirror image: its loads, a compiler barrier, the store that clears the
// record; the grace period's load of the cleared record, membarrier, the
// free. The wake-up of a sleeping grace period pairs the same way: the
// reader clears its record, then loads `waiting`; the grace period stores
// `waiting`, membarrier, then loads the records.
#include "kernel/rcu.h"

#include "kernel/debug.h"
#include "kernel/host_futex.h"

#include <cerrno>
#include <climits>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

__thread struct zel_rcu_reader zel_rcu_self __attribute__((tls_model("local-exec"), aligned(64)));
struct zel_rcu_state zel_rcu_gp = {ZEL_RCU_IDLE | ZEL_RCU_NEST_ONE, 0};
#if defined(__SANITIZE_THREAD__)
int zel_rcu_tsan_sync;
#endif

namespace
{

// Host locks, not the layer's: readers of any thread reach them, and the
// lock-order checker has no business with them.
pthread_mutex_t gp_mu = PTHREAD_MUTEX_INITIALIZER;       // one grace period at a time
pthread_mutex_t registry_mu = PTHREAD_MUTEX_INITIALIZER; // the records' links
struct zel_rcu_reader registry = {0, &registry, &registry, ZEL_RCU_REGISTERED};
unsigned long registered;   // records linked; registry_mu
unsigned long reader_waits; // relaxed atomics
long orphans;               // sections of exited threads; atomics

pthread_once_t setup_once = PTHREAD_ONCE_INIT;
pthread_key_t exit_key;
bool have_membarrier; // fixed once set up

// Polls of the records before a grace period sleeps on the futex instead.
constexpr int kSpinPolls = 200;

// A spin-wait hint to the CPU. Never sleeps.
inline void cpu_pause(void)
{
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
#endif
}

long membarrier(int cmd)
{
        return syscall(__NR_membarrier, cmd, 0, 0);
}

void reader_exit(void *arg);

// A fork copies only the calling thread: no grace period runs across it (so
// the locks are free in the child), and the child's registry keeps only the
// forking thread's record, since the others' threads, and any section they
// were in, do not exist there.
void fork_prepare(void)
{
        pthread_mutex_lock(&gp_mu);
        pthread_mutex_lock(&registry_mu);
}

void fork_parent(void)
{
        pthread_mutex_unlock(&registry_mu);
        pthread_mutex_unlock(&gp_mu);
}

void fork_child(void)
{
        registry.next = registry.prev = &registry;
        registered = 0;
        if (zel_rcu_self.state == ZEL_RCU_REGISTERED) {
                zel_rcu_self.next = zel_rcu_self.prev = &registry;
                registry.next = registry.prev = &zel_rcu_self;
                registered = 1;
        }
        orphans = (zel_rcu_self.ctr & ZEL_RCU_ORPHAN) ? 1 : 0;
        fork_parent();
}

// Decides the heavy barrier once, before any record is registered or any
// grace period runs: without membarrier every reader fences.
void setup(void)
{
        long cmds = membarrier(MEMBARRIER_CMD_QUERY);

        have_membarrier = cmds >= 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
                          membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
        if (!have_membarrier)
                __atomic_fetch_or(&zel_rcu_gp.ctr, ZEL_RCU_FENCED, __ATOMIC_SEQ_CST);
        pthread_key_create(&exit_key, reader_exit);
        pthread_atfork(fork_prepare, fork_parent, fork_child);
}

// A full barrier on every running thread of the process and this one. May
// sleep (a system call).
void heavy_barrier(bool use_membarrier)
{
        smp_mb();
        if (use_membarrier && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
                // A child forked by a death test has a new mm: register it.
                if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0 ||
                    membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
                        BUG_ON(membarrier(MEMBARRIER_CMD_GLOBAL) != 0);
        }
        smp_mb();
}

// Unlinks the record of an exiting thread: no grace period reads it after
// this. Runs from the thread's exit; takes registry_mu.
void reader_exit(void *arg)
{
        struct zel_rcu_reader *r = (struct zel_rcu_reader *)arg;

#ifdef ZEL_DEBUG_CHECKS
        BUG_ON(__atomic_load_n(&r->ctr, __ATOMIC_RELAXED) & ZEL_RCU_NEST_MASK);
#endif
        pthread_mutex_lock(&registry_mu);
        r->prev->next = r->next;
        r->next->prev = r->prev;
        r->next = r->prev = nullptr;
        r->state = ZEL_RCU_GONE;
        registered--;
        __atomic_store_n(&r->ctr, 0, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&registry_mu);
}

// Links the calling thread's record; its exit unlinks it. Takes registry_mu.
void reader_register(void)
{
        pthread_once(&setup_once, setup);
        pthread_mutex_lock(&registry_mu);
        __atomic_store_n(&zel_rcu_self.ctr, ZEL_RCU_IDLE, __ATOMIC_RELAXED);
        zel_rcu_self.next = registry.next;
        zel_rcu_self.prev = &registry;
        registry.next->prev = &zel_rcu_self;
        registry.next = &zel_rcu_self;
        zel_rcu_self.state = ZEL_RCU_REGISTERED;
        registered++;
        pthread_mutex_unlock(&registry_mu);
        pthread_setspecific(exit_key, &zel_rcu_self);
}

// Whether any section that a grace period of phase word `g` waits for still
// runs: a record in a section of the other phase, or a section of an exited
// thread. Takes registry_mu.
bool old_readers(unsigned long g)
{
        bool busy = __atomic_load_n(&orphans, __ATOMIC_SEQ_CST) != 0;

        pthread_mutex_lock(&registry_mu);
        for (struct zel_rcu_reader *r = registry.next; !busy && r != &registry; r = r->next) {
                unsigned long c = __atomic_load_n(&r->ctr, __ATOMIC_RELAXED);
                busy = (c & ZEL_RCU_NEST_MASK) && ((c ^ g) & ZEL_RCU_PHASE);
        }
        pthread_mutex_unlock(&registry_mu);
        return busy;
}

// Sleeps on the futex while it holds 1. May sleep.
void futex_wait_waiting(void)
{
        zel_futex_wait(&zel_rcu_gp.waiting, 1, 0);
}

// Waits until no section of the phase before `g` runs: polls the records a
// while (sections are short), then sleeps until a reader that leaves one
// wakes it. Caller holds gp_mu. May sleep.
void wait_for_readers(unsigned long g, bool use_membarrier)
{
        for (int poll = 0;; poll++) {
                bool sleeping = poll >= kSpinPolls;

                if (sleeping) {
                        __atomic_store_n(&zel_rcu_gp.waiting, 1, __ATOMIC_SEQ_CST);
                        heavy_barrier(use_membarrier);
                }
                if (!old_readers(g)) {
                        if (sleeping)
                                __atomic_store_n(&zel_rcu_gp.waiting, 0, __ATOMIC_RELAXED);
                        return;
                }
                if (poll == 0)
                        __atomic_fetch_add(&reader_waits, 1, __ATOMIC_RELAXED);
                if (sleeping)
                        futex_wait_waiting();
                else if (poll % 16 == 15)
                        sched_yield();
                else
                        cpu_pause();
        }
}

// Flips the phase and waits for the readers of the old one. Caller holds
// gp_mu. May sleep.
void flip_and_wait(bool use_membarrier)
{
        unsigned long g = __atomic_load_n(&zel_rcu_gp.ctr, __ATOMIC_RELAXED) ^ ZEL_RCU_PHASE;

        __atomic_store_n(&zel_rcu_gp.ctr, g, __ATOMIC_RELAXED);
        smp_mb();
        wait_for_readers(g, use_membarrier);
        smp_mb();
}

// One grace period. Caller holds gp_mu. May sleep.
void grace_period(bool use_membarrier)
{
        heavy_barrier(use_membarrier);
        flip_and_wait(use_membarrier);
        flip_and_wait(use_membarrier);
        heavy_barrier(use_membarrier);
}

// Whether grace periods pair with unfenced readers now. Caller holds gp_mu.
bool membarrier_mode(void)
{
        return !(__atomic_load_n(&zel_rcu_gp.ctr, __ATOMIC_RELAXED) & ZEL_RCU_FENCED);
}

} // namespace

void zel_rcu_lock_slow(void)
{
        if (zel_rcu_self.state == ZEL_RCU_GONE) {
                // No record to show: grace periods count this section.
                __atomic_fetch_add(&orphans, 1, __ATOMIC_SEQ_CST);
                __atomic_store_n(&zel_rcu_self.ctr, ZEL_RCU_ORPHAN | ZEL_RCU_NEST_ONE,
                                 __ATOMIC_RELAXED);
                return;
        }
        reader_register();
        zel_rcu_enter(__atomic_load_n(&zel_rcu_gp.ctr, __ATOMIC_RELAXED));
}

void zel_rcu_unlock_slow(unsigned long c)
{
        if (!(c & ZEL_RCU_NEST_MASK)) {
#ifdef ZEL_DEBUG_CHECKS
                BUG(); // rcu_read_unlock() outside any section
#endif
                return;
        }
        if (c & ZEL_RCU_ORPHAN) {
                __atomic_store_n(&zel_rcu_self.ctr, 0, __ATOMIC_RELAXED);
                __atomic_fetch_sub(&orphans, 1, __ATOMIC_SEQ_CST);
        } else {
                smp_mb();
                __atomic_store_n(&zel_rcu_self.ctr, ZEL_RCU_IDLE, __ATOMIC_RELAXED);
                smp_mb();
        }
        if (__atomic_load_n(&zel_rcu_gp.waiting, __ATOMIC_SEQ_CST))
                zel_rcu_wake_gp();
}

void zel_rcu_wake_gp(void)
{
        if (__atomic_exchange_n(&zel_rcu_gp.waiting, 0, __ATOMIC_SEQ_CST))
                zel_futex_wake_all(&zel_rcu_gp.waiting);
}

void zel_rcu_read_lock_split(void (*between)(void *arg), void *arg)
{
        if (zel_rcu_self.state != ZEL_RCU_REGISTERED)
                reader_register();
        unsigned long g = __atomic_load_n(&zel_rcu_gp.ctr, __ATOMIC_RELAXED);
        between(arg);
        zel_rcu_enter(g);
}

int zel_rcu_set_read_fences(bool on)
{
        int ret = 0;

        pthread_once(&setup_once, setup);
        pthread_mutex_lock(&gp_mu);
        if (on) {
                __atomic_fetch_or(&zel_rcu_gp.ctr, ZEL_RCU_FENCED, __ATOMIC_SEQ_CST);
                // Sections begun unfenced end before a grace period without
                // membarrier may follow.
                if (have_membarrier)
                        grace_period(true);
        } else if (have_membarrier) {
                // Fenced sections still running are safe under membarrier.
                __atomic_fetch_and(&zel_rcu_gp.ctr, ~ZEL_RCU_FENCED, __ATOMIC_SEQ_CST);
        } else {
                ret = -EOPNOTSUPP;
        }
        pthread_mutex_unlock(&gp_mu);
        return ret;
}

bool zel_rcu_read_fences(void)
{
        pthread_once(&setup_once, setup);
        return __atomic_load_n(&zel_rcu_gp.ctr, __ATOMIC_RELAXED) & ZEL_RCU_FENCED;
}

unsigned long zel_rcu_registered_readers(void)
{
        pthread_mutex_lock(&registry_mu);
        unsigned long n = registered;
        pthread_mutex_unlock(&registry_mu);
        return n;
}

unsigned long zel_rcu_reader_waits(void)
{
        return __atomic_load_n(&reader_waits, __ATOMIC_RELAXED);
}

namespace zel_gp
{

void synchronize()
{
        pthread_once(&setup_once, setup);
        pthread_mutex_lock(&gp_mu);
        grace_period(membarrier_mode());
        pthread_mutex_unlock(&gp_mu);
}

} // namespace zel_gp
