// Basic kernel types and helpers shared by every facility of the layer.
//
// Integer types, sector and device numbers, GFP masks, error pointers and the
// small macros (container_of, likely, BUG_ON) that driver code expects to find
// under their kernel names. Nothing here sleeps or takes a lock.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

typedef std::uint8_t u8;
typedef std::uint16_t u16;
typedef std::uint32_t u32;
typedef std::uint64_t u64;
typedef std::int8_t s8;
typedef std::int16_t s16;
typedef std::int32_t s32;
typedef std::int64_t s64;

// 512-byte sector number.
typedef u64 sector_t;
// dev_t, loff_t, pid_t, uid_t and blkcnt_t are the host's (<sys/types.h>), which
// have the kernel's widths or wider. Device numbers made with MKDEV keep the
// kernel's encoding: major in the upper 12 of 32 bits, minor in the lower 20.
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;

// The configured maximum number of CPUs of the kernel the layer stands for.
#define NR_CPUS 5120

#define SECTOR_SHIFT 9
#define SECTOR_SIZE  512

#define MINORBITS     20
#define MINORMASK     ((1U << MINORBITS) - 1)
#define MAJOR(dev)    ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev)    ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))

#define __user
#define __iomem

// Error pointers: the top 4095 addresses carry a negative errno.
#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error)
{
        return (void *)error;
}
static inline long PTR_ERR(const void *ptr)
{
        return (long)ptr;
}
static inline bool IS_ERR_VALUE(unsigned long x)
{
        return x >= (unsigned long)-MAX_ERRNO;
}
static inline bool IS_ERR(const void *ptr)
{
        return IS_ERR_VALUE((unsigned long)ptr);
}
static inline bool IS_ERR_OR_NULL(const void *ptr)
{
        return !ptr || IS_ERR(ptr);
}

// Aborts with the message, the file and the line; the layer's BUG().
[[noreturn]] void zel_bug(const char *file, int line, const char *what);
#define BUG()         zel_bug(__FILE__, __LINE__, "BUG")
#define BUG_ON(cond)  ((cond) ? zel_bug(__FILE__, __LINE__, #cond) : (void)0)
#define WARN_ON(cond) zel_warn_on(!!(cond), __FILE__, __LINE__, #cond)
bool zel_warn_on(bool cond, const char *file, int line, const char *what);
