// Deterministic fault injection.
//
// Every fallible facility of the layer asks should_fail() at its fault point
// before doing the work, and fails the way the kernel would when it answers true.
//
// Points: "kmalloc", "vmalloc", "page", "mempool", "kmem_cache" and
// "kmem_cache_create" (name: the cache name), "bio_alloc", "kthread" (name: the
// thread name), "chrdev", "blkdev", "queue", "disk", "file_write", "file_read",
// "statfs", "zel_host_write", "zel_host_read" (kernel/fs.h). The class "alloc"
// stands for every allocator point: "kmalloc", "vmalloc", "page", "mempool",
// "kmem_cache", "bio_alloc".
//
// A test arms a rule: "fail the Nth matching call, counted from now, once (or
// that call and every later one)". Rules match a point (or the class) and, if
// they give a name, only calls with that name. The plan is machine-wide,
// guarded by one internal lock, and reset at machine boot (except while
// fault_sweep() runs, so a scenario may boot its own machine).
#pragma once

#include "kernel/types.h"

#include <type_traits>

// True while a rule is armed or calls are counted: the layer's own flag,
// read by the inline checks below without the plan's lock.
extern bool zel_fault_plan_active;
// The plan's answer for a call of `point`, taken under its lock. Never sleeps.
bool zel_fault_check(const char *point, const char *name, long *value);

// True when the armed fault plan says this call of `point` must fail, and
// then also stores the armed rule's value in *value when `value` is not NULL
// (for points that fail in more than one way: an error number, a short
// count). `name` narrows the point (a cache name, a thread name) and may be
// NULL. Never sleeps; where no fault is armed it is one load and a branch,
// and takes no lock.
static inline bool should_fail_value(const char *point, const char *name, long *value)
{
        if (likely(!__atomic_load_n(&zel_fault_plan_active, __ATOMIC_RELAXED)))
                return false;
        return zel_fault_check(point, name, value);
}

// should_fail_value() without the value. Never sleeps.
static inline bool should_fail(const char *point, const char *name)
{
        return should_fail_value(point, name, NULL);
}

// Rule flags.
#define FAULT_ONCE   0x0u // fail only the Nth call
#define FAULT_REPEAT 0x1u // fail the Nth call and every later one

// Arms a rule on `point` (or "alloc"), narrowed to `name` when not NULL: the
// nth matching call from now fails (nth >= 1). `value` is handed to the point
// through should_fail_value(); fault_arm() passes 0. Returns 0, or -EINVAL for
// a NULL point or nth 0. Never sleeps.
int fault_arm(const char *point, const char *name, unsigned long nth, unsigned int flags);
int fault_arm_value(const char *point, const char *name, unsigned long nth, unsigned int flags,
                    long value);
// Removes the rules armed on `point` (and `name`, if given; NULL: all names).
void fault_disarm(const char *point, const char *name);
// Removes every rule and zeroes the counters.
void fault_reset(void);
// Counts calls while `on` even with no rule armed (rules always count).
void fault_count_calls(bool on);

// Calls seen and failures injected since the last reset, for `point` (or
// "alloc"; NULL: every point) and `name` (NULL: every name). Calls are counted
// only while a rule is armed (spent or not) or counting is on.
unsigned long fault_calls(const char *point, const char *name);
unsigned long fault_hits(const char *point, const char *name);

// Runs `scenario` with the Nth call of `point` (or "alloc"; narrowed to `name`
// when not NULL) failing, for N = 1, 2, ... until a run injects no failure, and
// returns the number of runs (the last one ran clean). Stops after `max_runs`
// runs and returns -1 if every one of them hit. The plan is reset before each
// run and after the sweep. The scenario must leave the machine as it found it
// (or boot and shut down its own) and may check its own results.
int fault_sweep(const char *point, const char *name, void (*scenario)(void *data), void *data,
                int max_runs);

// Test-side convenience: sweeps a callable, e.g. fault_sweep("alloc", [&] { ... }).
template <typename F> static inline int fault_sweep(const char *point, F &&scenario)
{
        using fn_type = std::remove_reference_t<F>;

        return fault_sweep(
            point, NULL, [](void *data) { (*static_cast<fn_type *>(data))(); },
            const_cast<void *>(static_cast<const void *>(&scenario)), 10000);
}
