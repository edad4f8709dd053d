// Module parameters: a variable of a module named with module_param(), given a
// value by the administrator at run time as through
// /sys/module/<module>/parameters/<name>.
//
//     unsigned long max_pages = 1024;
//     module_param(max_pages, ulong, 0644);
//     MODULE_PARM_DESC(max_pages, "what it bounds (default 1024)");
//
// The module reads its variable with READ_ONCE(): a write may come at any
// time. Types: int, uint, long, ulong, bool.
#pragma once

#include "kernel/module.h"
#include "kernel/types.h"

enum zel_param_type {
        ZEL_PARAM_INT,
        ZEL_PARAM_UINT,
        ZEL_PARAM_LONG,
        ZEL_PARAM_ULONG,
        ZEL_PARAM_BOOL
};

// One parameter; registered before main() and never freed.
struct kernel_param {
        struct module *mod;
        const char *name;
        enum zel_param_type type;
        void *arg;           // the variable
        unsigned short perm; // S_IWUSR (0200) set: writable at run time
        const char *desc;
        struct kernel_param *next; // registry link, written before main()
};

// Registry, used by the macros below before main() runs.
bool zel_param_register(struct kernel_param *kp);
bool zel_param_describe(struct module *mod, const char *name, const char *desc);

static inline void *__zel_param_arg_int(int *p)
{
        return p;
}
static inline void *__zel_param_arg_uint(unsigned int *p)
{
        return p;
}
static inline void *__zel_param_arg_long(long *p)
{
        return p;
}
static inline void *__zel_param_arg_ulong(unsigned long *p)
{
        return p;
}
static inline void *__zel_param_arg_bool(bool *p)
{
        return p;
}

#define module_param(name, type, perm)                                                             \
        static struct kernel_param __zel_param_##name = {                                          \
            &__this_module, #name, ZEL_PARAM_##type##_T, __zel_param_arg_##type(&(name)), (perm),  \
            NULL,           NULL};                                                                 \
        [[maybe_unused]] static const bool __zel_param_reg_##name =                                \
            zel_param_register(&__zel_param_##name)
#define ZEL_PARAM_int_T   ZEL_PARAM_INT
#define ZEL_PARAM_uint_T  ZEL_PARAM_UINT
#define ZEL_PARAM_long_T  ZEL_PARAM_LONG
#define ZEL_PARAM_ulong_T ZEL_PARAM_ULONG
#define ZEL_PARAM_bool_T  ZEL_PARAM_BOOL

#define MODULE_PARM_DESC(name, text)                                                               \
        [[maybe_unused]] static const bool __zel_param_desc_##name =                               \
            zel_param_describe(&__this_module, #name, text)

// Host side (the sysfs file): writes parameter `name` of module `module` from
// its decimal text. 0, -ENOENT (no such module or parameter), -EPERM (not
// writable), -EINVAL (not a value of its type). Never sleeps.
int zel_module_param_set(const char *module, const char *name, const char *value);
// Reads it as decimal text into buf: 0, or -ENOENT. Never sleeps.
int zel_module_param_get(const char *module, const char *name, char *buf, size_t len);
