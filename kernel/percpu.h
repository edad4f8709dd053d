// Per-CPU data: one copy of an object for every possible CPU, each on cache
// lines of its own, so that counters changed on every request stay local to
// the CPU that changes them.
//
// A "CPU" is the host CPU the calling thread runs on. A host thread may move
// between CPUs at any time (the kernel's this_cpu ops are preemption-safe in
// the same way), so the this_cpu_ operations change the current CPU's copy in
// one step that a move cannot split, and a sum over all copies is exact once
// nobody changes them. Like the kernel's, they order nothing else.
//
// On x86-64 that step is a plain add to the copy inside a restartable
// sequence (rseq(2)): the host kernel restarts the sequence when the thread
// is preempted, moved or signalled before the add, so the add lands on the
// CPU the thread read and no other thread runs there meanwhile. No locked
// instruction, no barrier. Where that cannot be had (a thread without an
// rseq area: valgrind, an old host kernel; a copy of another width; the race
// detector, which cannot see rseq and checks callers through the atomics) it
// is a relaxed atomic add to the copy of the CPU read.
//
// So a copy must only ever be changed by this_cpu_ operations: a locked
// atomic on some CPU's copy from a thread that is not (or no longer) on that
// CPU races with the plain add and loses updates. Counters changed from
// anywhere are atomics of their own type.
//
// The CPU number is the one the host kernel keeps in the thread's restartable
// sequences area (glibc registers it for every thread), a single load; a
// thread without one asks sched_getcpu().
#pragma once

#include <stddef.h>
#include <sys/rseq.h>

#include "kernel/types.h"

#define __percpu

// Number of possible CPUs, fixed for the process: counted on first use and
// kept in zel_cpu_count. Never sleeps.
extern unsigned int zel_cpu_count;
unsigned int zel_count_cpus(void);
static inline unsigned int zel_nr_cpu_ids(void)
{
        unsigned int n = __atomic_load_n(&zel_cpu_count, __ATOMIC_RELAXED);

        return likely(n) ? n : zel_count_cpus();
}
#define nr_cpu_ids zel_nr_cpu_ids()

// The CPU of a thread whose rseq area holds none: sched_getcpu(), folded
// into 0 .. nr_cpu_ids - 1. Never sleeps.
int zel_cpu_slow(void);

// The CPU the caller runs on now, 0 .. nr_cpu_ids - 1. Never sleeps.
static inline int smp_processor_id(void)
{
        if (likely(__rseq_size)) {
                const struct rseq *rs =
                    (const struct rseq *)((char *)__builtin_thread_pointer() + __rseq_offset);
                int cpu = (int)__atomic_load_n(&rs->cpu_id, __ATOMIC_RELAXED);

                if (likely(cpu >= 0 && (unsigned int)cpu < nr_cpu_ids))
                        return cpu;
        }
        return zel_cpu_slow();
}
#define raw_smp_processor_id() smp_processor_id()
#define get_cpu()              smp_processor_id()
#define put_cpu()              ((void)0)

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)

// Zero-filled per-CPU copies of `size` bytes, or NULL. May sleep (GFP_KERNEL).
void *__alloc_percpu(size_t size, size_t align);
#define alloc_percpu(type) ((type __percpu *)__alloc_percpu(sizeof(type), __alignof__(type)))
// Frees what __alloc_percpu() gave; NULL is ignored. Never sleeps.
void free_percpu(void __percpu *ptr);

// The copy of `cpu`: copies lie `stride` bytes apart, and the stride sits in
// the line just before the first copy. Never sleeps.
static inline void *__per_cpu_ptr(void __percpu *ptr, int cpu)
{
        return (char *)ptr + (size_t)cpu * ((const size_t *)ptr)[-1];
}
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))__per_cpu_ptr((void *)(ptr), (cpu)))
#define per_cpu(var, cpu)     (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr)     per_cpu_ptr((ptr), smp_processor_id())

// Test side: while true, the this_cpu_ operations take the atomic form even
// where the restartable one is there. Set only while no per-CPU copy is
// changed by another thread (the two forms must not meet on one copy).
extern bool zel_percpu_atomic;

// True when the caller may take the restartable form: x86-64, not under the
// race detector, the thread has an rseq area and the test side has not
// forced the atomic form. Never sleeps.
static inline bool zel_percpu_rseq_usable(void)
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
        return likely(__rseq_size) &&
               likely(!__atomic_load_n(&zel_percpu_atomic, __ATOMIC_RELAXED));
#else
        return false;
#endif
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// The restartable sequence of one add, for a copy of the width `suffix` names
// ("l": 4 bytes, "q": 8). The descriptor lies in zel_rseq_cs (its start is the first
// instruction after the descriptor's address is stored, its end just past the
// add), the abort handler in zel_rseq_abort behind the signature the host
// kernel checks (the 4 bytes of RSEQ_SIG ending a reserved undefined
// instruction, so that the handler is never fallen into). The kernel clears
// rseq_cs on an abort: the retry stores it again. A CPU number beyond the
// copies (a thread whose registration failed reads one) leaves for `slow`, as
// does every CPU number while the CPUs are not yet counted (the count is read
// as it stands, 0 then, so that the sequence needs no test of its own).
// The descriptor may stay in rseq_cs after the add: the kernel drops it when
// it finds the thread outside the sequence.
#define ZEL_RSEQ_ADD(suffix, pcp, val, vconstraint, slow)                                          \
        asm goto("1:\n\t"                                                                          \
                 "leaq 3f(%%rip), %%rax\n\t"                                                       \
                 "movq %%rax, %c[cs_off](%[rs])\n"                                                 \
                 "4:\n\t"                                                                          \
                 "movl %c[cpu_off](%[rs]), %%eax\n\t"                                              \
                 "cmpl %[ncpus], %%eax\n\t"                                                        \
                 "jae %l[" #slow "]\n\t"                                                           \
                 "imulq %[stride], %%rax\n\t"                                                      \
                 "add" suffix " %[v], (%[base],%%rax)\n"                                           \
                 "5:\n\t"                                                                          \
                 ".pushsection zel_rseq_cs, \"aw\"\n\t"                                            \
                 ".balign 32\n"                                                                    \
                 "3:\n\t"                                                                          \
                 ".long 0, 0\n\t"                                                                  \
                 ".quad 4b, 5b - 4b, 6f\n\t"                                                       \
                 ".popsection\n\t"                                                                 \
                 ".pushsection zel_rseq_abort, \"ax\"\n\t"                                         \
                 ".byte 0x0f, 0xb9, 0x3d\n\t"                                                      \
                 ".long %c[sig]\n"                                                                 \
                 "6:\n\t"                                                                          \
                 "jmp 1b\n\t"                                                                      \
                 ".popsection\n"                                                                   \
                 :                                                                                 \
                 : [rs] "r"((char *)__builtin_thread_pointer() + __rseq_offset), [base] "r"(pcp),  \
                   [stride] "r"(((const size_t *)(pcp))[-1]),                                      \
                   [ncpus] "r"(__atomic_load_n(&zel_cpu_count, __ATOMIC_RELAXED)),                 \
                   [v] vconstraint(val), [cs_off] "i"(offsetof(struct rseq, rseq_cs)),             \
                   [cpu_off] "i"(offsetof(struct rseq, cpu_id)), [sig] "i"(RSEQ_SIG)               \
                 : "rax", "cc", "memory"                                                           \
                 : slow)

// Adds `val` to the caller's CPU's copy of the 4-byte per-CPU object `pcp`
// in one restartable sequence. False (nothing added) when the thread's CPU
// number lies beyond the copies. Never sleeps; orders nothing.
static inline __attribute__((always_inline)) bool zel_rseq_add_4(void *pcp, u32 val)
{
        ZEL_RSEQ_ADD("l", pcp, val, "ir", slow);
        return true;
slow:
        return false;
}

// As zel_rseq_add_4(), for an 8-byte object. Never sleeps; orders nothing.
static inline __attribute__((always_inline)) bool zel_rseq_add_8(void *pcp, u64 val)
{
        ZEL_RSEQ_ADD("q", pcp, val, "er", slow);
        return true;
slow:
        return false;
}
#endif

// Adds `val` to the caller's CPU's copy of the per-CPU object `pcp`, `size`
// bytes wide, in the restartable form. False when that form is not usable
// here (the caller then adds atomically). Never sleeps; orders nothing.
static inline __attribute__((always_inline)) bool zel_this_cpu_add_rseq(void *pcp, size_t size,
                                                                        u64 val)
{
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
        // No test of the rseq area's registration: glibc leaves a thread whose
        // registration failed (or was turned off) with the CPU number
        // RSEQ_CPU_ID_REGISTRATION_FAILED, beyond any count, so the sequence
        // itself leaves for the fallback; its store of the descriptor lands in
        // an area the host kernel does not look at.
        if (unlikely(__atomic_load_n(&zel_percpu_atomic, __ATOMIC_RELAXED)))
                return false;
        if (size == 4)
                return zel_rseq_add_4(pcp, (u32)val);
        if (size == 8)
                return zel_rseq_add_8(pcp, val);
#else
        (void)pcp;
        (void)val;
#endif
        (void)size;
        return false;
}

// Adds `val` (truncated to the width) to the caller's CPU's copy of the
// per-CPU object `pcp` of `size` bytes (1, 2, 4 or 8) with a relaxed atomic
// add: the form of a caller that cannot take the restartable one. Out of
// line, so that the restartable form's callers keep no register across a
// call. Never sleeps; orders nothing.
void zel_this_cpu_add_atomic(void *pcp, size_t size, u64 val);

// Add to, subtract from, raise and lower the caller's CPU's copy of the
// per-CPU lvalue `pcp`, in one step no move between CPUs can split. They are
// no barriers and order nothing, as the kernel's are not and do not. Never
// sleep; any context.
#define this_cpu_add(pcp, val)                                                                     \
        do {                                                                                       \
                __typeof__(&(pcp)) __pcp = &(pcp);                                                 \
                __typeof__(pcp) __val = (val);                                                     \
                static_assert(sizeof(*__pcp) == 1 || sizeof(*__pcp) == 2 || sizeof(*__pcp) == 4 || \
                                  sizeof(*__pcp) == 8,                                             \
                              "per-CPU ops take objects of 1, 2, 4 or 8 bytes");                   \
                if (!zel_this_cpu_add_rseq(__pcp, sizeof(*__pcp), (u64)__val))                     \
                        zel_this_cpu_add_atomic(__pcp, sizeof(*__pcp), (u64)__val);                \
        } while (0)
#define this_cpu_sub(pcp, val) this_cpu_add(pcp, -(__typeof__(pcp))(val))
#define this_cpu_inc(pcp)      this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp)      this_cpu_sub(pcp, 1)
// The caller's CPU's copy, read once. Never sleeps; orders nothing.
#define this_cpu_read(pcp) __atomic_load_n(this_cpu_ptr(&(pcp)), __ATOMIC_RELAXED)
