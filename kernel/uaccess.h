// User memory.
//
// A user address is an address of the calling process that the layer must not
// trust: it may be NULL, unmapped, read-only or partly valid. The copies below
// catch a bad page as the kernel's exception table does (the layer's SIGSEGV
// and SIGBUS handler, installed at the first copy, resumes a faulting copy at
// its fixup and hands every other fault to the handler that was there before;
// a handler installed later must do the same), or let the host kernel check
// each page, so a bad address makes them stop short instead of crashing. They
// never sleep in the layer's sense (no might_sleep), hold no lock and may be
// called from any context.
#pragma once

#include "kernel/types.h"

#include <type_traits>

#define VERIFY_READ  0
#define VERIFY_WRITE 1
// End of the user part of the address space (x86-64, 4-level page tables).
#define TASK_SIZE_MAX ((1UL << 47) - 4096UL)

// True when [addr, addr + size) lies in the user part of the address space.
// Says nothing about whether the range is mapped.
static inline bool zel_access_ok(const void __user *addr, unsigned long size)
{
        unsigned long a = (unsigned long)addr;

        return size <= TASK_SIZE_MAX && a <= TASK_SIZE_MAX - size;
}
#define access_ok(type, addr, size) ((void)(type), zel_access_ok((addr), (size)))

// Copies n bytes from user `from` into `to`. Returns the number of bytes NOT
// copied (0 on success); on a fault the bytes of `to` from the fault on are
// zeroed, as the kernel does.
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// Copies n bytes from `from` to user `to`. Returns the number of bytes NOT
// copied (0 on success); a read-only or unmapped page stops the copy.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
// Zeroes n bytes of user memory; returns the number of bytes NOT cleared.
unsigned long clear_user(void __user *to, unsigned long n);
#define __copy_from_user copy_from_user
#define __copy_to_user   copy_to_user
#define __clear_user     clear_user

// Copies a NUL-terminated user string of at most `count` bytes into `dst`.
// Returns its length without the NUL (dst then holds the NUL too), `count` when
// no NUL came within `count` bytes (dst is then not terminated), or -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);
// Length of a user string including its NUL, at most n + 1; 0 on a fault.
long strnlen_user(const char __user *src, long n);

// Reads the object *ptr of user memory into `x`: 0, or -EFAULT (x is then 0).
#define get_user(x, ptr)                                                                           \
        ({                                                                                         \
                std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __gu_val;              \
                int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(__gu_val)) ? -EFAULT : 0;   \
                if (__gu_err)                                                                      \
                        memset(&__gu_val, 0, sizeof(__gu_val));                                    \
                (x) = __gu_val;                                                                    \
                __gu_err;                                                                          \
        })
// Writes `x` to the object *ptr of user memory: 0, or -EFAULT.
#define put_user(x, ptr)                                                                           \
        ({                                                                                         \
                std::remove_cv_t<std::remove_reference_t<decltype(*(ptr))>> __pu_val = (x);        \
                copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;                    \
        })
#define __get_user get_user
#define __put_user put_user

// Test switches: the way user copies go from now on, for every thread. BEST is
// the copy with fault fixup where the platform and the tools running allow
// it, else the host's process_vm_readv/writev, else the per-thread pipe.
enum zel_uaccess_method { ZEL_UACCESS_BEST, ZEL_UACCESS_VM, ZEL_UACCESS_PIPE };
void zel_uaccess_use(enum zel_uaccess_method m);
// zel_uaccess_use(ZEL_UACCESS_PIPE) when `on`, else ZEL_UACCESS_BEST.
void zel_uaccess_use_pipe(bool on);
// True when the calling thread's copies take the fast way (the copy with
// fault fixup), with no host call.
bool zel_uaccess_fast(void);
