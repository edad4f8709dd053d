// Per-CPU data: one copy of an object for every possible CPU, each on cache
// lines of its own, so that counters changed on every request stay local to
// the CPU that changes them.
//
// A "CPU" is the host CPU the calling thread runs on. A host thread may move
// between CPUs at any time (the kernel's this_cpu ops are preemption-safe in
// the same way), so the this_cpu_ operations are atomic on the current CPU's
// copy and a sum over all copies is exact once nobody changes them. Like the
// kernel's, they order nothing else: they are relaxed atomics.
//
// The CPU number is the one the host kernel keeps in the thread's restartable
// sequences area (glibc registers it for every thread), a single load; a
// thread without one asks sched_getcpu().
#pragma once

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

// Atomic operations on the caller's copy of the per-CPU lvalue `pcp`. They
// are no barriers, as the kernel's are not.
#define this_cpu_add(pcp, val)                                                                     \
        ((void)__atomic_fetch_add(this_cpu_ptr(&(pcp)), (val), __ATOMIC_RELAXED))
#define this_cpu_sub(pcp, val)                                                                     \
        ((void)__atomic_fetch_sub(this_cpu_ptr(&(pcp)), (val), __ATOMIC_RELAXED))
#define this_cpu_inc(pcp)  this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp)  this_cpu_sub(pcp, 1)
#define this_cpu_read(pcp) __atomic_load_n(this_cpu_ptr(&(pcp)), __ATOMIC_RELAXED)
