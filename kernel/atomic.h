// Atomic counters and memory barriers.
//
// atomic_t and atomic64_t are plain integers changed only through the helpers
// below. Every helper is a single host atomic instruction, sequentially
// consistent, so the race detector sees the ordering the kernel's full
// barriers give. None of them sleeps or takes a lock; all may be called from
// any context.
#pragma once

#include "kernel/types.h"

// Lets threads share counters, scalars and bitmap bits without a lock, by wrapping the compiler's
// __atomic builtins. The counter types are structs around one integer, so plain arithmetic on them
// does not compile and callers go through generated helpers; one macro body produces the same
// helper set for each prefix. Counters, exchanges and bit operations are sequentially consistent
// and need no extra barrier among themselves. READ_ONCE and WRITE_ONCE are relaxed: they order
// nothing around them, so code that publishes data through them pairs them with the smp_ barriers.
// The bit operations work on bare unsigned long arrays and keep no length.
typedef struct {
        // Signed, so a count taken below zero reads as negative; the add_negative helper depends
        // on that.
        int counter;
} atomic_t;

typedef struct {
        // The 64-bit counterpart: long has 64 bits here, as BITS_PER_LONG below also assumes.
        long counter;
} atomic64_t;

// An alias, not a distinct type: atomic64_ and atomic_long_ helpers can be used on the same
// object, and C++ cannot overload a function on the two names.
typedef atomic64_t atomic_long_t;

// Initialises the struct where it is defined. With a constant, a static counter holds its value
// before any code runs. A counter that other threads can already see is changed with atomic_set
// instead, which is an atomic store.
#define ATOMIC_INIT(i)                                                                             \
        {                                                                                          \
                (i)                                                                                \
        }
#define ATOMIC64_INIT(i)                                                                           \
        {                                                                                          \
                (i)                                                                                \
        }
#define ATOMIC_LONG_INIT(i)                                                                        \
        {                                                                                          \
                (i)                                                                                \
        }

// This one order is passed to loads, stores, read-modify-writes and the failure side of
// compare-exchange, so it has to be valid for all of them. Acquire is not valid for a store, nor
// release for a load, so a weaker choice cannot simply be substituted here.
#define __ZEL_ATOMIC_ORDER __ATOMIC_SEQ_CST

// Compiler barrier: no memory access moves across it.
static inline void barrier(void)
{
        // The empty asm emits no instruction; its memory clobber makes the compiler finish pending
        // stores before it and reload values after it. The processor may still reorder around it,
        // so ordering seen by another CPU needs smp_mb().
        __asm__ __volatile__("" ::: "memory");
}

// Full memory barrier. The race detector does not model fences, so under it
// the barrier is a locked read-modify-write, a full barrier on x86 that it
// does see.
static inline void __zel_smp_mb(void)
{
#if defined(__SANITIZE_THREAD__)
        static int word;
        // Adding 0 leaves the word at 0; what counts is the atomic access to a shared location,
        // from which the detector derives an order between the threads that pass here.
        __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
#else
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// Full, read and write memory barriers.
#define smp_mb()                    __zel_smp_mb()
// Read and write barriers are the full barrier too, stronger than their names ask for. A writer
// fills the data, calls smp_wmb() and then sets a flag; the reader loads the flag, calls smp_rmb()
// and then reads the data. Without both halves the reader could see the flag set and still read
// old data.
#define smp_rmb()                   __zel_smp_mb()
#define smp_wmb()                   __zel_smp_mb()
#define mb()                        smp_mb()
#define rmb()                       smp_rmb()
#define wmb()                       smp_wmb()
// These bracket counter and bit helpers that return nothing. The helpers here are already
// sequentially consistent, so the bracket adds a full barrier on top of that ordering.
#define smp_mb__before_atomic_inc() smp_mb()
#define smp_mb__after_atomic_inc()  smp_mb()
#define smp_mb__before_atomic_dec() smp_mb()
#define smp_mb__after_atomic_dec()  smp_mb()
#define smp_mb__before_clear_bit()  smp_mb()
#define smp_mb__after_clear_bit()   smp_mb()
#define smp_mb__before_atomic()     smp_mb()
#define smp_mb__after_atomic()      smp_mb()

// One untorn access of a shared scalar that the compiler may not cache.
#define ACCESS_ONCE(x)     (*(volatile __typeof__(x) *)&(x))
// Being an atomic load, it does not count as a data race against WRITE_ONCE or the other atomic
// helpers. It takes an integer or pointer lvalue, not a whole struct, and, unlike atomic_read,
// gives no ordering with other variables.
#define READ_ONCE(x)       __atomic_load_n(&(x), __ATOMIC_RELAXED)
// Expands to a void expression, so the stored value cannot be used as a result.
#define WRITE_ONCE(x, val) __atomic_store_n(&(x), (val), __ATOMIC_RELAXED)

// Value exchanges on any scalar: return the old value.
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ZEL_ATOMIC_ORDER)
// Returns the value found, whether or not it stored. On failure the builtin writes the current
// value into __old; on success __old already equals it. With 5 in *ptr, cmpxchg(ptr, 5, 7) stores
// 7 and returns 5, while cmpxchg(ptr, 4, 7) stores nothing and also returns 5. The caller detects
// success by comparing the result with old. The false argument asks for the strong form, which
// does not fail spuriously, so a result equal to old means the store happened.
#define cmpxchg(ptr, old, newv)                                                                    \
        ({                                                                                         \
                __typeof__(*(ptr)) __old = (old);                                                  \
                __atomic_compare_exchange_n((ptr), &__old, (newv), false, __ZEL_ATOMIC_ORDER,      \
                                            __ZEL_ATOMIC_ORDER);                                   \
                __old;                                                                             \
        })

// Generates the helpers for one prefix, struct and integer type. The _return and _and_test forms
// use the result of the modifying instruction itself; a separate read afterwards could see another
// thread's change. In _cmpxchg the parameter o doubles as the result, since a failed exchange
// overwrites it with the value found. _add_unless relies on the same effect: each failed exchange
// refreshes c, so the loop tests the new value against u before trying again. Argument order
// varies: _add and _sub take the amount first, _set and _add_unless the counter first.
#define __ZEL_ATOMIC_OPS(pfx, atype, vtype)                                                        \
        static inline vtype pfx##_read(const atype *v)                                             \
        {                                                                                          \
                return __atomic_load_n(&v->counter, __ZEL_ATOMIC_ORDER);                           \
        }                                                                                          \
        static inline void pfx##_set(atype *v, vtype i)                                            \
        {                                                                                          \
                __atomic_store_n(&v->counter, i, __ZEL_ATOMIC_ORDER);                              \
        }                                                                                          \
        static inline void pfx##_add(vtype i, atype *v)                                            \
        {                                                                                          \
                __atomic_fetch_add(&v->counter, i, __ZEL_ATOMIC_ORDER);                            \
        }                                                                                          \
        static inline void pfx##_sub(vtype i, atype *v)                                            \
        {                                                                                          \
                __atomic_fetch_sub(&v->counter, i, __ZEL_ATOMIC_ORDER);                            \
        }                                                                                          \
        static inline void pfx##_inc(atype *v)                                                     \
        {                                                                                          \
                pfx##_add(1, v);                                                                   \
        }                                                                                          \
        static inline void pfx##_dec(atype *v)                                                     \
        {                                                                                          \
                pfx##_sub(1, v);                                                                   \
        }                                                                                          \
        static inline vtype pfx##_add_return(vtype i, atype *v)                                    \
        {                                                                                          \
                return __atomic_add_fetch(&v->counter, i, __ZEL_ATOMIC_ORDER);                     \
        }                                                                                          \
        static inline vtype pfx##_sub_return(vtype i, atype *v)                                    \
        {                                                                                          \
                return __atomic_sub_fetch(&v->counter, i, __ZEL_ATOMIC_ORDER);                     \
        }                                                                                          \
        static inline vtype pfx##_inc_return(atype *v)                                             \
        {                                                                                          \
                return pfx##_add_return(1, v);                                                     \
        }                                                                                          \
        static inline vtype pfx##_dec_return(atype *v)                                             \
        {                                                                                          \
                return pfx##_sub_return(1, v);                                                     \
        }                                                                                          \
        static inline bool pfx##_dec_and_test(atype *v)                                            \
        {                                                                                          \
                return pfx##_sub_return(1, v) == 0;                                                \
        }                                                                                          \
        static inline bool pfx##_inc_and_test(atype *v)                                            \
        {                                                                                          \
                return pfx##_add_return(1, v) == 0;                                                \
        }                                                                                          \
        static inline bool pfx##_sub_and_test(vtype i, atype *v)                                   \
        {                                                                                          \
                return pfx##_sub_return(i, v) == 0;                                                \
        }                                                                                          \
        static inline bool pfx##_add_negative(vtype i, atype *v)                                   \
        {                                                                                          \
                return pfx##_add_return(i, v) < 0;                                                 \
        }                                                                                          \
        /* Stores `n` if the value was `o`; returns the value found. */                            \
        static inline vtype pfx##_cmpxchg(atype *v, vtype o, vtype n)                              \
        {                                                                                          \
                __atomic_compare_exchange_n(&v->counter, &o, n, false, __ZEL_ATOMIC_ORDER,         \
                                            __ZEL_ATOMIC_ORDER);                                   \
                return o;                                                                          \
        }                                                                                          \
        static inline vtype pfx##_xchg(atype *v, vtype n)                                          \
        {                                                                                          \
                return __atomic_exchange_n(&v->counter, n, __ZEL_ATOMIC_ORDER);                    \
        }                                                                                          \
        /* Adds `a` unless the value is `u`; true when it added. */                                \
        static inline bool pfx##_add_unless(atype *v, vtype a, vtype u)                            \
        {                                                                                          \
                vtype c = pfx##_read(v);                                                           \
                while (c != u) {                                                                   \
                        if (__atomic_compare_exchange_n(&v->counter, &c, c + a, false,             \
                                                        __ZEL_ATOMIC_ORDER, __ZEL_ATOMIC_ORDER))   \
                                return true;                                                       \
                }                                                                                  \
                return false;                                                                      \
        }                                                                                          \
        static inline bool pfx##_inc_not_zero(atype *v)                                            \
        {                                                                                          \
                return pfx##_add_unless(v, 1, 0);                                                  \
        }

// When two threads drop the last two references, the count goes 2, 1, 0 and exactly one
// atomic_dec_and_test returns true, so one thread does the freeing. atomic_inc_not_zero turns 2
// into 3 and returns true, but leaves 0 alone and returns false, so a lookup cannot revive an
// object whose count has run out. atomic_inc_and_test is true only on the step from -1 to 0.
__ZEL_ATOMIC_OPS(atomic, atomic_t, int)
__ZEL_ATOMIC_OPS(atomic64, atomic64_t, long)
__ZEL_ATOMIC_OPS(atomic_long, atomic_long_t, long)

#undef __ZEL_ATOMIC_OPS

#define BITS_PER_LONG     64
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)

// Bit operations on an unsigned long bitmap; atomic unless prefixed by __.
static inline void set_bit(long nr, volatile unsigned long *addr)
{
        // Bit nr lives in word nr / 64 at position nr % 64: bit 70 is word 1, mask 0x40. The
        // caller guarantees that nr is not negative and lies within the array. The constant must
        // be 1UL, as a plain int could not be shifted to positions 32 to 63.
        __atomic_fetch_or((unsigned long *)addr + nr / 64, 1UL << (nr % 64), __ZEL_ATOMIC_ORDER);
}
static inline void clear_bit(long nr, volatile unsigned long *addr)
{
        // The inverted mask keeps the other 63 bits, including changes other threads make to them
        // at the same time. For bit 70, word 1 loses only 0x40.
        __atomic_fetch_and((unsigned long *)addr + nr / 64, ~(1UL << (nr % 64)),
                           __ZEL_ATOMIC_ORDER);
}
static inline bool test_bit(long nr, const volatile unsigned long *addr)
{
        // A snapshot: another thread may change the bit right after the load. To act on a bit and
        // claim it in one step, use test_and_set_bit.
        return (__atomic_load_n((const unsigned long *)addr + nr / 64, __ZEL_ATOMIC_ORDER) >>
                (nr % 64)) &
               1;
}
static inline bool test_and_set_bit(long nr, volatile unsigned long *addr)
{
        unsigned long m = 1UL << (nr % 64);
        // Returns the bit's earlier state, so of several threads setting a clear bit, one gets
        // false and is the one that set it. Conversion to bool makes any nonzero mask true, so
        // high bits such as 40 are not lost.
        return __atomic_fetch_or((unsigned long *)addr + nr / 64, m, __ZEL_ATOMIC_ORDER) & m;
}
static inline bool test_and_clear_bit(long nr, volatile unsigned long *addr)
{
        unsigned long m = 1UL << (nr % 64);
        // The mask is applied to the word as it was before the clear, so true means this call
        // cleared the bit and false means it was already clear.
        return __atomic_fetch_and((unsigned long *)addr + nr / 64, ~m, __ZEL_ATOMIC_ORDER) & m;
}
