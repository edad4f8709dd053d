/*
 * zeldriver control ABI, shared by the driver and its agents.
 *
 * The agent reaches the driver only through ioctl calls on the control device
 * /dev/zeldriver (character major 120). This header is the whole contract: the
 * records that cross the boundary, laid out byte for byte as the x86-64 Linux
 * ABI lays them out (little-endian, natural alignment), and the command numbers.
 *
 * Plain C: it compiles as C99 and as C++, and includes only the freestanding
 * headers <stddef.h> and <stdint.h>, which the compiler itself provides. Every
 * size and offset is checked at compile time below; a change that moves a field
 * does not build.
 *
 * Character arrays hold NUL-terminated strings of at most their size less one
 * byte. Alignment holes are left as the compiler places them: the driver zeroes
 * them in records it builds from nothing and otherwise returns what the agent
 * put there. Pointers are addresses in the agent's address space.
 */
#ifndef ZELDRIVER_H
#define ZELDRIVER_H

#include <stddef.h>
#include <stdint.h>

/* Control device. */
#define ZEL_CONTROL_NAME  "zeldriver"
#define ZEL_CONTROL_MAJOR 120

/* Version the driver reports through IOCTL_GET_VERSION. */
#define ZEL_VERSION_MAJOR 4
#define ZEL_VERSION_MINOR 6
#define ZEL_VERSION_MAINT 0
#define ZEL_VERSION_BUILD 270

/* snap_shot_request.mode bits. */
#define ZEL_MODE_CHANGE_TRACKING 0x1 /* keep a change-tracking session for the origin */
#define ZEL_MODE_STARTED         0x2 /* set by the driver in a successful start's reply */
#define USER_SPACE_FILE          0x4 /* the agent's I/O threads write the backing file */

/* snap_shot_request.id of a start refused because the backing file is in use. */
#define ZEL_ID_FILE_IN_USE (-2)

#define ZEL_NAME_LEN 256
#define ZEL_PATH_LEN 4096

/* Number of session_list entries that IOCTL_GET_ZEL_LIST reads and writes. */
#define ZEL_LIST_ENTRIES 16

/* Start, stop and per-session requests (12616 bytes). */
struct snap_shot_request {
        int32_t id;              /* session id, 1 to 254; snapshot device minor */
        int32_t major;           /* origin device major */
        int32_t minor;           /* origin device minor */
        int32_t mode;            /* ZEL_MODE_* and USER_SPACE_FILE bits */
        int32_t active_sessions; /* out: started sessions when the command ended */
        char device_name[ZEL_NAME_LEN];
        char device_path[ZEL_PATH_LEN];
        char backing_file[ZEL_PATH_LEN]; /* in (start): base path; out (stop): path */
        char backing_dev[ZEL_PATH_LEN];
        /* 4-byte hole */
        uint64_t time;  /* out (start): wall-clock seconds of the freeze */
        uint64_t bfree; /* in (start): free-block floor of the backing filesystem */
        uint64_t sec_get_freez;
        uint64_t nsec_get_freez; /* out (start): time the freeze took */
        uint64_t sec_froze;
        uint64_t nsec_froze; /* out (start): time from freeze start to thaw end */
};

/* One entry of a session listing (72 bytes). */
struct session_list {
        int32_t id;
        /* 4-byte hole */
        uint64_t time;
        uint64_t changed_blocks; /* chunks placed in the backing file so far */
        uint64_t block_size;     /* chunk size in bytes */
        uint64_t sec_get_freez;
        uint64_t nsec_get_freez;
        uint64_t sec_froze;
        uint64_t nsec_froze;
        int32_t mode;
        int32_t error; /* 0 while valid, non-zero once invalidated */
};

/* Listing into an agent array of its own size (16 bytes). */
struct session_list_request {
        int32_t size; /* entries that sl can hold */
        /* 4-byte hole */
        struct session_list *sl;
};

/* A string of one session (4100 bytes). */
struct get_string {
        int32_t id; /* in: session id */
        char string[ZEL_PATH_LEN];
};

/* One changed extent, version 1 (24 bytes). */
struct change_record_usr {
        uint16_t major; /* low 16 bits of the written device's major */
        uint16_t minor; /* low 16 bits of its minor */
        /* 4-byte hole */
        uint64_t start_sector;
        uint64_t num_sectors;
};

/* One changed extent, version 2 (32 bytes). */
struct change_record_usr_v2 {
        uint64_t major;
        uint64_t minor;
        uint64_t start_sector;
        uint64_t num_sectors;
};

/* Change-record collection, version 1 (24 bytes). */
struct change_recrod_request {
        int32_t size;     /* in: records wanted and room in cru */
        int32_t tracking; /* out: 1 while tracking is complete, 0 once records were lost */
        int32_t inqueue;  /* out: records still queued after this delivery */
        /* 4-byte hole */
        struct change_record_usr *cru;
};

/* Change-record collection, version 2 (24 bytes). */
struct change_recrod_request_v2 {
        int32_t size;
        int32_t tracking;
        int32_t inqueue;
        /* 4-byte hole */
        struct change_record_usr_v2 *cru;
};

/* Driver version (32 bytes). */
struct version_info {
        uint64_t major;
        uint64_t minor;
        uint64_t maint;
        uint64_t build;
};

/* Backing file of a session (4104 bytes). */
struct set_cow_file {
        int32_t id;
        int32_t fd; /* descriptor, in the calling process, of the open backing file */
        char backing_file[ZEL_PATH_LEN];
};

/* Registration of an I/O thread (24 bytes). */
struct zq_thread_info {
        int32_t id;          /* the agent's number for the thread, used in log lines */
        int32_t session_id;  /* session the thread serves */
        int32_t file_fd;     /* descriptor of the open backing file */
        int32_t buffer_size; /* bytes of the staging buffer */
        uint64_t user_addr;  /* staging buffer in the agent's address space */
};

/*
 * Command numbers: the kernel's ioctl encoding, spelt out here so that the
 * header needs no system header. Bits 0-7 the command's number, 8-15 the type
 * character, 16-29 the size of the declared argument type, 30-31 the direction.
 * The size part is binding as it stands, even where it differs from what the
 * command moves: GET_ZEL_LIST moves 16 entries, GET_VERSION a whole
 * version_info, and the commands without argument declare an int32.
 */
#define ZEL_IOC_NRSHIFT   0
#define ZEL_IOC_TYPESHIFT 8
#define ZEL_IOC_SIZESHIFT 16
#define ZEL_IOC_DIRSHIFT  30
#define ZEL_IOC_WRITE     1U
#define ZEL_IOC(dir, type, nr, size)                                                               \
        (((unsigned int)(dir) << ZEL_IOC_DIRSHIFT) | ((unsigned int)(size) << ZEL_IOC_SIZESHIFT) | \
         ((unsigned int)(type) << ZEL_IOC_TYPESHIFT) | ((unsigned int)(nr) << ZEL_IOC_NRSHIFT))
#define ZEL_IOW(nr, argtype) ZEL_IOC(ZEL_IOC_WRITE, ZEL_IOCTL_TYPE, (nr), sizeof(argtype))

#define ZEL_IOCTL_TYPE '*'

#define IOCTL_START_ZEL              ZEL_IOW(0x15, struct snap_shot_request) /* obsolete */
#define IOCTL_STOP_ZEL               ZEL_IOW(0x16, struct snap_shot_request)
#define IOCTL_GET_ZEL_LIST           ZEL_IOW(0x17, struct session_list)
#define IOCTL_GET_ZEL_DEV            ZEL_IOW(0x19, struct snap_shot_request)
#define IOCTL_GET_DEV_PATH           ZEL_IOW(0x1A, struct get_string)
#define IOCTL_GET_BACKING_FILE       ZEL_IOW(0x1B, struct get_string)
#define IOCTL_GET_SESSION_ERROR      ZEL_IOW(0x1C, struct get_string)
#define IOCTL_GET_CHANGED_RECORDS    ZEL_IOW(0x1D, struct change_recrod_request)
#define IOCTL_UNBLOCK_CHANGE_RECORDS ZEL_IOW(0x1E, int32_t)
#define IOCTL_LIST_LOCKS             ZEL_IOW(0x1F, int32_t)
#define IOCTL_GET_VERSION            ZEL_IOW(0x20, struct version_info *)
#define IOCTL_GET_ZEL_LIST2          ZEL_IOW(0x21, struct session_list_request)
#define IOCTL_GET_ZEL_LIST_COUNT     ZEL_IOW(0x22, int32_t)
#define IOCTL_UNLOAD                 ZEL_IOW(0x23, int32_t)
#define IOCTL_ERROR_CTS              ZEL_IOW(0x24, int32_t)
#define IOCTL_SET_COW_FILE           ZEL_IOW(0x25, struct set_cow_file)
#define IOCTL_START_ZEL2             ZEL_IOW(0x26, struct snap_shot_request)
#define IOCTL_RUN_IO_THREAD          ZEL_IOW(0x27, struct zq_thread_info)
#define IOCTL_THREAD_WAIT_TIMEOUT    ZEL_IOW(0x28, struct snap_shot_request)
#define IOCTL_NO_THREAD_SHUTDOWN     ZEL_IOW(0x29, struct snap_shot_request)
#define IOCTL_GET_CHANGED_RECORDS_V2 ZEL_IOW(0x2A, struct change_recrod_request_v2)

/*
 * Compile-time layout checks. C99 has no static assertion: a negative array
 * size stands in for it, one uniquely named typedef per check.
 */
#ifdef __cplusplus
#define ZEL_ABI_ASSERT(tag, cond) static_assert(cond, #cond)
#else
#define ZEL_ABI_ASSERT(tag, cond) typedef char zel_abi_assert_##tag[(cond) ? 1 : -1]
#endif
#define ZEL_ABI_FIELD(tag, type, field, off, size)                                                 \
        ZEL_ABI_ASSERT(tag##_off, offsetof(struct type, field) == (off));                          \
        ZEL_ABI_ASSERT(tag##_size, sizeof(((struct type *)0)->field) == (size))

ZEL_ABI_ASSERT(ssr_size, sizeof(struct snap_shot_request) == 12616);
ZEL_ABI_FIELD(ssr_id, snap_shot_request, id, 0, 4);
ZEL_ABI_FIELD(ssr_major, snap_shot_request, major, 4, 4);
ZEL_ABI_FIELD(ssr_minor, snap_shot_request, minor, 8, 4);
ZEL_ABI_FIELD(ssr_mode, snap_shot_request, mode, 12, 4);
ZEL_ABI_FIELD(ssr_active, snap_shot_request, active_sessions, 16, 4);
ZEL_ABI_FIELD(ssr_dname, snap_shot_request, device_name, 20, 256);
ZEL_ABI_FIELD(ssr_dpath, snap_shot_request, device_path, 276, 4096);
ZEL_ABI_FIELD(ssr_bfile, snap_shot_request, backing_file, 4372, 4096);
ZEL_ABI_FIELD(ssr_bdev, snap_shot_request, backing_dev, 8468, 4096);
ZEL_ABI_FIELD(ssr_time, snap_shot_request, time, 12568, 8);
ZEL_ABI_FIELD(ssr_bfree, snap_shot_request, bfree, 12576, 8);
ZEL_ABI_FIELD(ssr_sgf, snap_shot_request, sec_get_freez, 12584, 8);
ZEL_ABI_FIELD(ssr_nsgf, snap_shot_request, nsec_get_freez, 12592, 8);
ZEL_ABI_FIELD(ssr_sf, snap_shot_request, sec_froze, 12600, 8);
ZEL_ABI_FIELD(ssr_nsf, snap_shot_request, nsec_froze, 12608, 8);

ZEL_ABI_ASSERT(sl_size, sizeof(struct session_list) == 72);
ZEL_ABI_FIELD(sl_id, session_list, id, 0, 4);
ZEL_ABI_FIELD(sl_time, session_list, time, 8, 8);
ZEL_ABI_FIELD(sl_changed, session_list, changed_blocks, 16, 8);
ZEL_ABI_FIELD(sl_bsize, session_list, block_size, 24, 8);
ZEL_ABI_FIELD(sl_sgf, session_list, sec_get_freez, 32, 8);
ZEL_ABI_FIELD(sl_nsgf, session_list, nsec_get_freez, 40, 8);
ZEL_ABI_FIELD(sl_sf, session_list, sec_froze, 48, 8);
ZEL_ABI_FIELD(sl_nsf, session_list, nsec_froze, 56, 8);
ZEL_ABI_FIELD(sl_mode, session_list, mode, 64, 4);
ZEL_ABI_FIELD(sl_error, session_list, error, 68, 4);

ZEL_ABI_ASSERT(slr_size, sizeof(struct session_list_request) == 16);
ZEL_ABI_FIELD(slr_count, session_list_request, size, 0, 4);
ZEL_ABI_FIELD(slr_sl, session_list_request, sl, 8, 8);

ZEL_ABI_ASSERT(gs_size, sizeof(struct get_string) == 4100);
ZEL_ABI_FIELD(gs_id, get_string, id, 0, 4);
ZEL_ABI_FIELD(gs_string, get_string, string, 4, 4096);

ZEL_ABI_ASSERT(cru_size, sizeof(struct change_record_usr) == 24);
ZEL_ABI_FIELD(cru_major, change_record_usr, major, 0, 2);
ZEL_ABI_FIELD(cru_minor, change_record_usr, minor, 2, 2);
ZEL_ABI_FIELD(cru_start, change_record_usr, start_sector, 8, 8);
ZEL_ABI_FIELD(cru_num, change_record_usr, num_sectors, 16, 8);

ZEL_ABI_ASSERT(cru2_size, sizeof(struct change_record_usr_v2) == 32);
ZEL_ABI_FIELD(cru2_major, change_record_usr_v2, major, 0, 8);
ZEL_ABI_FIELD(cru2_minor, change_record_usr_v2, minor, 8, 8);
ZEL_ABI_FIELD(cru2_start, change_record_usr_v2, start_sector, 16, 8);
ZEL_ABI_FIELD(cru2_num, change_record_usr_v2, num_sectors, 24, 8);

ZEL_ABI_ASSERT(crr_size, sizeof(struct change_recrod_request) == 24);
ZEL_ABI_FIELD(crr_count, change_recrod_request, size, 0, 4);
ZEL_ABI_FIELD(crr_tracking, change_recrod_request, tracking, 4, 4);
ZEL_ABI_FIELD(crr_inqueue, change_recrod_request, inqueue, 8, 4);
ZEL_ABI_FIELD(crr_cru, change_recrod_request, cru, 16, 8);

ZEL_ABI_ASSERT(crr2_size, sizeof(struct change_recrod_request_v2) == 24);
ZEL_ABI_FIELD(crr2_count, change_recrod_request_v2, size, 0, 4);
ZEL_ABI_FIELD(crr2_tracking, change_recrod_request_v2, tracking, 4, 4);
ZEL_ABI_FIELD(crr2_inqueue, change_recrod_request_v2, inqueue, 8, 4);
ZEL_ABI_FIELD(crr2_cru, change_recrod_request_v2, cru, 16, 8);

ZEL_ABI_ASSERT(vi_size, sizeof(struct version_info) == 32);
ZEL_ABI_FIELD(vi_major, version_info, major, 0, 8);
ZEL_ABI_FIELD(vi_minor, version_info, minor, 8, 8);
ZEL_ABI_FIELD(vi_maint, version_info, maint, 16, 8);
ZEL_ABI_FIELD(vi_build, version_info, build, 24, 8);

ZEL_ABI_ASSERT(scf_size, sizeof(struct set_cow_file) == 4104);
ZEL_ABI_FIELD(scf_id, set_cow_file, id, 0, 4);
ZEL_ABI_FIELD(scf_fd, set_cow_file, fd, 4, 4);
ZEL_ABI_FIELD(scf_bfile, set_cow_file, backing_file, 8, 4096);

ZEL_ABI_ASSERT(zti_size, sizeof(struct zq_thread_info) == 24);
ZEL_ABI_FIELD(zti_id, zq_thread_info, id, 0, 4);
ZEL_ABI_FIELD(zti_sid, zq_thread_info, session_id, 4, 4);
ZEL_ABI_FIELD(zti_fd, zq_thread_info, file_fd, 8, 4);
ZEL_ABI_FIELD(zti_bsize, zq_thread_info, buffer_size, 12, 4);
ZEL_ABI_FIELD(zti_addr, zq_thread_info, user_addr, 16, 8);

ZEL_ABI_ASSERT(cmd_0x15, IOCTL_START_ZEL == 0x71482A15U);
ZEL_ABI_ASSERT(cmd_0x16, IOCTL_STOP_ZEL == 0x71482A16U);
ZEL_ABI_ASSERT(cmd_0x17, IOCTL_GET_ZEL_LIST == 0x40482A17U);
ZEL_ABI_ASSERT(cmd_0x19, IOCTL_GET_ZEL_DEV == 0x71482A19U);
ZEL_ABI_ASSERT(cmd_0x1a, IOCTL_GET_DEV_PATH == 0x50042A1AU);
ZEL_ABI_ASSERT(cmd_0x1b, IOCTL_GET_BACKING_FILE == 0x50042A1BU);
ZEL_ABI_ASSERT(cmd_0x1c, IOCTL_GET_SESSION_ERROR == 0x50042A1CU);
ZEL_ABI_ASSERT(cmd_0x1d, IOCTL_GET_CHANGED_RECORDS == 0x40182A1DU);
ZEL_ABI_ASSERT(cmd_0x1e, IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042A1EU);
ZEL_ABI_ASSERT(cmd_0x1f, IOCTL_LIST_LOCKS == 0x40042A1FU);
ZEL_ABI_ASSERT(cmd_0x20, IOCTL_GET_VERSION == 0x40082A20U);
ZEL_ABI_ASSERT(cmd_0x21, IOCTL_GET_ZEL_LIST2 == 0x40102A21U);
ZEL_ABI_ASSERT(cmd_0x22, IOCTL_GET_ZEL_LIST_COUNT == 0x40042A22U);
ZEL_ABI_ASSERT(cmd_0x23, IOCTL_UNLOAD == 0x40042A23U);
ZEL_ABI_ASSERT(cmd_0x24, IOCTL_ERROR_CTS == 0x40042A24U);
ZEL_ABI_ASSERT(cmd_0x25, IOCTL_SET_COW_FILE == 0x50082A25U);
ZEL_ABI_ASSERT(cmd_0x26, IOCTL_START_ZEL2 == 0x71482A26U);
ZEL_ABI_ASSERT(cmd_0x27, IOCTL_RUN_IO_THREAD == 0x40182A27U);
ZEL_ABI_ASSERT(cmd_0x28, IOCTL_THREAD_WAIT_TIMEOUT == 0x71482A28U);
ZEL_ABI_ASSERT(cmd_0x29, IOCTL_NO_THREAD_SHUTDOWN == 0x71482A29U);
ZEL_ABI_ASSERT(cmd_0x2a, IOCTL_GET_CHANGED_RECORDS_V2 == 0x40182A2AU);

#endif /* ZELDRIVER_H */
