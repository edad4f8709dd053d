// The parameter registry: a list filled before main() runs, read afterwards.
#include "kernel/moduleparam.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Links each module variable to a record in a singly linked list and converts between decimal text
// and the variable's own type. Static initializers push records and attach descriptions; later a
// set or get finds its record by module and name and leaves the list unchanged, so the walks take
// no lock. A set checks permission, then the range for the type, then does one atomic store; a get
// does the matching load and formats it. Both cast arg by the record's type, so the two must
// agree.
struct kernel_param *params_head;

// Comparing the module pointer as well as the name keeps equal parameter names in different
// modules apart. An unknown module, a null name and an unmatched name all give NULL, which callers
// report as -ENOENT.
struct kernel_param *find_param(const char *module, const char *name)
{
        struct module *mod = find_module(module);

        if (!mod || !name)
                return NULL;
        for (struct kernel_param *kp = params_head; kp; kp = kp->next)
                if (kp->mod == mod && !strcmp(kp->name, name))
                        return kp;
        return NULL;
}

// Parses `text` as a whole decimal number within [lo, hi].
bool parse_number(const char *text, long long lo, unsigned long long hi, bool is_signed,
                  unsigned long long *out)
{
        char *end;

        // Empty text must be refused here: strtoll would consume nothing, leave *end at the
        // terminator and pass it as 0.
        if (!text || !*text)
                return false;
        // The strto functions set errno on overflow but never clear it, so a stale value would
        // reject good input.
        errno = 0;
        if (is_signed) {
                long long v = strtoll(text, &end, 10);
                // The upper bound is compared only for positive v, because -5 cast to unsigned
                // would exceed INT_MAX. A nonzero *end rejects trailing text such as "3x".
                if (errno || *end || v < lo || (v > 0 && (unsigned long long)v > hi))
                        return false;
                *out = (unsigned long long)v;
        } else {
                if (*text == '-')
                        return false;
                unsigned long long v = strtoull(text, &end, 10);
                if (errno || *end || v > hi)
                        return false;
                *out = v;
        }
        return true;
}

// The values a parameter of each type takes.
struct param_limits {
        long long lo;
        // Unsigned so that ULONG_MAX fits beside the signed maxima.
        unsigned long long hi;
        bool is_signed;
};

// The type is the array index, unchecked, so a new enum value needs its own row here.
const struct param_limits &limits_of(enum zel_param_type type)
{
        static const struct param_limits limits[] = {
            [ZEL_PARAM_INT] = {INT_MIN, INT_MAX, true},
            [ZEL_PARAM_UINT] = {0, UINT_MAX, false},
            [ZEL_PARAM_LONG] = {LONG_MIN, LONG_MAX, true},
            [ZEL_PARAM_ULONG] = {0, ULONG_MAX, false},
            [ZEL_PARAM_BOOL] = {0, 1, false},
        };
        return limits[type];
}

} // namespace

// The record itself becomes the list node, so it must outlive the registry. The constant result
// lets module_param run this call as the initializer of a static bool.
bool zel_param_register(struct kernel_param *kp)
{
        kp->next = params_head;
        params_head = kp;
        return true;
}

// Matches only records already registered, so MODULE_PARM_DESC has to follow its module_param;
// without a match nothing is stored and the result is still true.
bool zel_param_describe(struct module *mod, const char *name, const char *desc)
{
        for (struct kernel_param *kp = params_head; kp; kp = kp->next)
                if (kp->mod == mod && !strcmp(kp->name, name))
                        kp->desc = desc;
        return true;
}

int zel_module_param_set(const char *module, const char *name, const char *value)
{
        struct kernel_param *kp = find_param(module, name);
        unsigned long long v;

        if (!kp)
                return -ENOENT;
        if (!(kp->perm & 0200))
                return -EPERM;
        const struct param_limits &l = limits_of(kp->type);
        if (!parse_number(value, l.lo, l.hi, l.is_signed, &v))
                return -EINVAL;
        switch (kp->type) {
        case ZEL_PARAM_INT:
                // The store must have the variable's exact width, and is atomic because the module
                // may be reading at the same moment.
                __atomic_store_n((int *)kp->arg, (int)v, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_UINT:
                __atomic_store_n((unsigned int *)kp->arg, (unsigned int)v, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_LONG:
                __atomic_store_n((long *)kp->arg, (long)v, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_ULONG:
                __atomic_store_n((unsigned long *)kp->arg, (unsigned long)v, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_BOOL:
                __atomic_store_n((bool *)kp->arg, v != 0, __ATOMIC_SEQ_CST);
                break;
        }
        return 0;
}

int zel_module_param_get(const char *module, const char *name, char *buf, size_t len)
{
        struct kernel_param *kp = find_param(module, name);
        long long v = 0;

        if (!kp)
                return -ENOENT;
        switch (kp->type) {
        case ZEL_PARAM_INT:
                v = __atomic_load_n((int *)kp->arg, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_UINT:
                v = __atomic_load_n((unsigned int *)kp->arg, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_LONG:
                v = __atomic_load_n((long *)kp->arg, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_ULONG:
                // Printed unsigned below, whatever its top bit.
                v = (long long)__atomic_load_n((unsigned long *)kp->arg, __ATOMIC_SEQ_CST);
                break;
        case ZEL_PARAM_BOOL:
                v = __atomic_load_n((bool *)kp->arg, __ATOMIC_SEQ_CST) ? 1 : 0;
                break;
        }
        // Signedness picks the format: an unsigned long of ULONG_MAX sits in v as -1, and %llu
        // turns it back into 18446744073709551615.
        if (limits_of(kp->type).is_signed)
                snprintf(buf, len, "%lld", v);
        else
                snprintf(buf, len, "%llu", (unsigned long long)v);
        return 0;
}
