// Per-CPU data: one copy of an object for every possible CPU, each on cache
// lines of its own, so that counters changed on every request stay local to
// the CPU that changes them.
//
// A "CPU" is the host CPU the calling thread runs on. A host thread may move
// between CPUs at any time (the kernel's this_cpu ops are preemption-safe in
// the same way), so the this_cpu_ operations are atomic on the current CPU's
// copy and a sum over all copies is exact once nobody changes them.
#pragma once

#include "kernel/types.h"

#define __percpu

// Number of possible CPUs, fixed for the process. Never sleeps.
unsigned int zel_nr_cpu_ids(void);
#define nr_cpu_ids zel_nr_cpu_ids()

// The CPU the caller runs on now, 0 .. nr_cpu_ids - 1. Never sleeps.
int smp_processor_id(void);
#define raw_smp_processor_id() smp_processor_id()
#define get_cpu()              smp_processor_id()
#define put_cpu()              ((void)0)

#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < (int)nr_cpu_ids; (cpu)++)

// Zero-filled per-CPU copies of `size` bytes, or NULL. May sleep (GFP_KERNEL).
void *__alloc_percpu(size_t size, size_t align);
#define alloc_percpu(type) ((type __percpu *)__alloc_percpu(sizeof(type), __alignof__(type)))
// Frees what __alloc_percpu() gave; NULL is ignored. Never sleeps.
void free_percpu(void __percpu *ptr);

// The copy of `cpu`. Never sleeps.
void *__per_cpu_ptr(void __percpu *ptr, int cpu);
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))__per_cpu_ptr((void *)(ptr), (cpu)))
#define per_cpu(var, cpu)     (*per_cpu_ptr(&(var), (cpu)))
#define this_cpu_ptr(ptr)     per_cpu_ptr((ptr), smp_processor_id())

// Atomic operations on the caller's copy of the per-CPU lvalue `pcp`.
#define this_cpu_add(pcp, val)                                                                     \
        ((void)__atomic_fetch_add(this_cpu_ptr(&(pcp)), (val), __ATOMIC_SEQ_CST))
#define this_cpu_sub(pcp, val)                                                                     \
        ((void)__atomic_fetch_sub(this_cpu_ptr(&(pcp)), (val), __ATOMIC_SEQ_CST))
#define this_cpu_inc(pcp)  this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp)  this_cpu_sub(pcp, 1)
#define this_cpu_read(pcp) __atomic_load_n(this_cpu_ptr(&(pcp)), __ATOMIC_SEQ_CST)
// Reads copy `cpu` of the per-CPU lvalue `pcp` atomically.
#define per_cpu_read(pcp, cpu) __atomic_load_n(per_cpu_ptr(&(pcp), (cpu)), __ATOMIC_SEQ_CST)
