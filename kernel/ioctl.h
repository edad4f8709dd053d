/* ioctl command numbers.
 *
 * A command number packs four fields into 32 bits, as on x86-64 Linux:
 *
 *   bits 31..30  direction: _IOC_WRITE (caller passes data in), _IOC_READ
 *                (caller gets data back), both, or none
 *   bits 29..16  size of the argument type (14 bits)
 *   bits 15..8   type, one character chosen per driver
 *   bits  7..0   the command's own number
 *
 * Plain C, so that control headers shared with user programs compile as C99.
 * The values equal the host's; when the host's <sys/ioctl.h> was included first
 * its definitions are kept, and when this header comes first the host's generic
 * definitions are skipped, so the two may be included in either order.
 */
#ifndef ZEL_KERNEL_IOCTL_H
#define ZEL_KERNEL_IOCTL_H

#ifndef _IOC

/* Keep the host's generic ioctl header from defining the same names again. */
#define _ASM_GENERIC_IOCTL_H

#define _IOC_NRBITS   8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 14
#define _IOC_DIRBITS  2

#define _IOC_NRSHIFT   0
#define _IOC_TYPESHIFT 8
#define _IOC_SIZESHIFT 16
#define _IOC_DIRSHIFT  30

#define _IOC_NRMASK   0xffU
#define _IOC_TYPEMASK 0xffU
#define _IOC_SIZEMASK 0x3fffU
#define _IOC_DIRMASK  0x3U

#define _IOC_NONE  0U
#define _IOC_WRITE 1U
#define _IOC_READ  2U

#define _IOC(dir, type, nr, size)                                                                  \
        ((unsigned int)(((unsigned int)(dir) << _IOC_DIRSHIFT) |                                   \
                        ((unsigned int)(type) << _IOC_TYPESHIFT) |                                 \
                        ((unsigned int)(nr) << _IOC_NRSHIFT) |                                     \
                        ((unsigned int)(size) << _IOC_SIZESHIFT)))

/* The size field holds sizeof the named argument type. */
#define _IOC_TYPECHECK(t) (sizeof(t))

#define _IO(type, nr)          _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, t)      _IOC(_IOC_READ, (type), (nr), _IOC_TYPECHECK(t))
#define _IOW(type, nr, t)      _IOC(_IOC_WRITE, (type), (nr), _IOC_TYPECHECK(t))
#define _IOWR(type, nr, t)     _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), _IOC_TYPECHECK(t))
#define _IOR_BAD(type, nr, t)  _IOC(_IOC_READ, (type), (nr), sizeof(t))
#define _IOW_BAD(type, nr, t)  _IOC(_IOC_WRITE, (type), (nr), sizeof(t))
#define _IOWR_BAD(type, nr, t) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(t))

#define _IOC_DIR(cmd)  (((unsigned int)(cmd) >> _IOC_DIRSHIFT) & _IOC_DIRMASK)
#define _IOC_TYPE(cmd) (((unsigned int)(cmd) >> _IOC_TYPESHIFT) & _IOC_TYPEMASK)
#define _IOC_NR(cmd)   (((unsigned int)(cmd) >> _IOC_NRSHIFT) & _IOC_NRMASK)
#define _IOC_SIZE(cmd) (((unsigned int)(cmd) >> _IOC_SIZESHIFT) & _IOC_SIZEMASK)

#define IOC_IN        (_IOC_WRITE << _IOC_DIRSHIFT)
#define IOC_OUT       (_IOC_READ << _IOC_DIRSHIFT)
#define IOC_INOUT     ((_IOC_WRITE | _IOC_READ) << _IOC_DIRSHIFT)
#define IOCSIZE_MASK  (_IOC_SIZEMASK << _IOC_SIZESHIFT)
#define IOCSIZE_SHIFT (_IOC_SIZESHIFT)

#endif /* _IOC */

#endif /* ZEL_KERNEL_IOCTL_H */
