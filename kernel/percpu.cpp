// Per-CPU copies: one block of nr_cpu_ids cache-aligned copies behind a small
// header that keeps the stride and the start of the allocation.
#include "kernel/percpu.h"

#include "kernel/mm.h"

#include <cstddef>
#include <sched.h>
#include <unistd.h>

namespace
{

constexpr size_t kLine = 64;

// The stride is the header's last word: __per_cpu_ptr() reads it just before
// the first copy.
struct percpu_header {
        void *base; // what kzalloc returned
        char pad[kLine - sizeof(void *) - sizeof(size_t)];
        size_t stride; // bytes from one CPU's copy to the next
};
static_assert(sizeof(struct percpu_header) == kLine, "the header fills one line");
static_assert(offsetof(struct percpu_header, stride) == kLine - sizeof(size_t),
              "the stride ends the header");

unsigned int count_cpus()
{
        long n = sysconf(_SC_NPROCESSORS_CONF);
        return n > 0 ? (unsigned int)n : 1;
}

struct percpu_header *header_of(void *ptr)
{
        return (struct percpu_header *)ptr - 1;
}

} // namespace

unsigned int zel_cpu_count;
bool zel_percpu_atomic;

unsigned int zel_count_cpus(void)
{
        unsigned int n = count_cpus();

        __atomic_store_n(&zel_cpu_count, n, __ATOMIC_RELAXED);
        return n;
}

int zel_cpu_slow(void)
{
        int cpu = sched_getcpu();

        if (unlikely(cpu < 0))
                return 0;
        return (unsigned int)cpu < nr_cpu_ids ? cpu : (int)((unsigned int)cpu % nr_cpu_ids);
}

void zel_this_cpu_add_atomic(void *pcp, size_t size, u64 val)
{
        void *copy = this_cpu_ptr(pcp);

        switch (size) {
        case 1:
                (void)__atomic_fetch_add((u8 *)copy, (u8)val, __ATOMIC_RELAXED);
                break;
        case 2:
                (void)__atomic_fetch_add((u16 *)copy, (u16)val, __ATOMIC_RELAXED);
                break;
        case 4:
                (void)__atomic_fetch_add((u32 *)copy, (u32)val, __ATOMIC_RELAXED);
                break;
        default:
                (void)__atomic_fetch_add((u64 *)copy, val, __ATOMIC_RELAXED);
                break;
        }
}

void *__alloc_percpu(size_t size, size_t align)
{
        size_t stride = (size + kLine - 1) / kLine * kLine;
        struct percpu_header *h;
        void *base;

        if (!size || align > kLine)
                return NULL;
        base = kzalloc(kLine + sizeof(*h) + stride * nr_cpu_ids, GFP_KERNEL);
        if (!base)
                return NULL;
        h = (struct percpu_header *)(((unsigned long)base + kLine - 1) & ~(kLine - 1));
        h->base = base;
        h->stride = stride;
        return h + 1;
}

void free_percpu(void *ptr)
{
        if (ptr)
                kfree(header_of(ptr)->base);
}
