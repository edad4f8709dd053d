// Per-CPU copies: one block of nr_cpu_ids cache-aligned copies behind a small
// header that keeps the stride and the start of the allocation.
#include "kernel/percpu.h"

#include "kernel/mm.h"

#include <sched.h>
#include <unistd.h>

namespace
{

constexpr size_t kLine = 64;

struct percpu_header {
        void *base;    // what kzalloc returned
        size_t stride; // bytes from one CPU's copy to the next
        char pad[kLine - sizeof(void *) - sizeof(size_t)];
};
static_assert(sizeof(struct percpu_header) == kLine, "the header fills one line");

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

unsigned int zel_nr_cpu_ids(void)
{
        static const unsigned int n = count_cpus();
        return n;
}

int smp_processor_id(void)
{
        int cpu = sched_getcpu();

        if (unlikely(cpu < 0))
                return 0;
        return (unsigned int)cpu < nr_cpu_ids ? cpu : (int)((unsigned int)cpu % nr_cpu_ids);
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

void *__per_cpu_ptr(void *ptr, int cpu)
{
        return (char *)ptr + (size_t)cpu * header_of(ptr)->stride;
}
