/*
 * Builds the control ABI as strict C99 (its compile-time checks prove the
 * layout for C agents) and prints the record sizes, field offsets and command
 * numbers, checking each once more at run time. Exits 0 when all match.
 */
#include "driver/zeldriver.h"

#include <stdio.h>

/* Mismatches are only counted here, so one bad value does not hide later ones: every record and
   command is still printed before main turns a nonzero count into exit status 1. */
static int failures;

/* Every value gets a line whether it matches or not. The line shows the value found, not the one
   wanted, so for a mismatch the expected number has to be read from the call in main. */
static void check(const char *what, unsigned long got, unsigned long want)
{
        /* The # flag adds 0x to nonzero values only: a size of 12616 prints as 0x3148, while a
           field at offset 0 prints as a bare 0. */
        printf("%-40s %#10lx%s\n", what, got, got == want ? "" : "  MISMATCH");
        if (got != want)
                failures++;
}

/* Takes the bare tag, because the macro supplies the word struct itself. The size_t result becomes
   unsigned long through the prototype of check, which is what the %lx format needs. */
#define SIZE(type, want)       check("sizeof(struct " #type ")", sizeof(struct type), want)
/* The printed line holds the field name but not its record, so the OFF lines must follow the SIZE
   line of the same record to be readable. */
#define OFF(type, field, want) check("  " #field, offsetof(struct type, field), want)
/* The # operand is not macro-expanded, so the output shows the command's name while the second use
   yields its number. */
#define CMD(name, want)        check(#name, name, want)

int main(void)
{
        SIZE(snap_shot_request, 12616);
        OFF(snap_shot_request, id, 0);
        OFF(snap_shot_request, major, 4);
        OFF(snap_shot_request, minor, 8);
        OFF(snap_shot_request, mode, 12);
        OFF(snap_shot_request, active_sessions, 16);
        OFF(snap_shot_request, device_name, 20);
        OFF(snap_shot_request, device_path, 276);
        OFF(snap_shot_request, backing_file, 4372);
        OFF(snap_shot_request, backing_dev, 8468);
        /* From backing_dev to here is 4100 bytes, 4 more than the 4096 between device_path and
           backing_file, which puts time on a multiple of 8 (8 * 1571 = 12568). */
        OFF(snap_shot_request, time, 12568);
        OFF(snap_shot_request, bfree, 12576);
        OFF(snap_shot_request, sec_get_freez, 12584);
        OFF(snap_shot_request, nsec_get_freez, 12592);
        OFF(snap_shot_request, sec_froze, 12600);
        OFF(snap_shot_request, nsec_froze, 12608);

        SIZE(session_list, 72);
        OFF(session_list, id, 0);
        OFF(session_list, time, 8);
        OFF(session_list, changed_blocks, 16);
        OFF(session_list, block_size, 24);
        OFF(session_list, sec_get_freez, 32);
        OFF(session_list, nsec_get_freez, 40);
        OFF(session_list, sec_froze, 48);
        OFF(session_list, nsec_froze, 56);
        OFF(session_list, mode, 64);
        OFF(session_list, error, 68);

        SIZE(session_list_request, 16);
        OFF(session_list_request, size, 0);
        OFF(session_list_request, sl, 8);

        SIZE(get_string, 4100);
        OFF(get_string, id, 0);
        OFF(get_string, string, 4);

        SIZE(change_record_usr, 24);
        OFF(change_record_usr, major, 0);
        OFF(change_record_usr, minor, 2);
        OFF(change_record_usr, start_sector, 8);
        OFF(change_record_usr, num_sectors, 16);

        /* Not interchangeable with the record above: minor moves from 2 to 8, which pushes both
           sector fields up by 8 and the size from 24 to 32. */
        SIZE(change_record_usr_v2, 32);
        OFF(change_record_usr_v2, major, 0);
        OFF(change_record_usr_v2, minor, 8);
        OFF(change_record_usr_v2, start_sector, 16);
        OFF(change_record_usr_v2, num_sectors, 24);

        SIZE(change_recrod_request, 24);
        OFF(change_recrod_request, size, 0);
        OFF(change_recrod_request, tracking, 4);
        OFF(change_recrod_request, inqueue, 8);
        OFF(change_recrod_request, cru, 16);

        /* Size and all four offsets equal those of the first request, so these checks cannot tell
           the two apart. */
        SIZE(change_recrod_request_v2, 24);
        OFF(change_recrod_request_v2, size, 0);
        OFF(change_recrod_request_v2, tracking, 4);
        OFF(change_recrod_request_v2, inqueue, 8);
        OFF(change_recrod_request_v2, cru, 16);

        SIZE(version_info, 32);
        OFF(version_info, major, 0);
        OFF(version_info, minor, 8);
        OFF(version_info, maint, 16);
        OFF(version_info, build, 24);

        SIZE(set_cow_file, 4104);
        OFF(set_cow_file, id, 0);
        OFF(set_cow_file, fd, 4);
        OFF(set_cow_file, backing_file, 8);

        SIZE(zq_thread_info, 24);
        OFF(zq_thread_info, id, 0);
        OFF(zq_thread_info, session_id, 4);
        OFF(zq_thread_info, file_fd, 8);
        OFF(zq_thread_info, buffer_size, 12);
        OFF(zq_thread_info, user_addr, 16);

        /* In the generic Linux ioctl encoding, bits 16 to 29 hold the argument size: 0x7148
           without its direction bits is 0x3148, or 12616, the size of snap_shot_request. Resizing
           an argument type therefore changes its command number too. */
        CMD(IOCTL_START_ZEL, 0x71482A15UL);
        CMD(IOCTL_STOP_ZEL, 0x71482A16UL);
        CMD(IOCTL_GET_ZEL_LIST, 0x40482A17UL);
        CMD(IOCTL_GET_ZEL_DEV, 0x71482A19UL);
        CMD(IOCTL_GET_DEV_PATH, 0x50042A1AUL);
        CMD(IOCTL_GET_BACKING_FILE, 0x50042A1BUL);
        CMD(IOCTL_GET_SESSION_ERROR, 0x50042A1CUL);
        CMD(IOCTL_GET_CHANGED_RECORDS, 0x40182A1DUL);
        CMD(IOCTL_UNBLOCK_CHANGE_RECORDS, 0x40042A1EUL);
        CMD(IOCTL_LIST_LOCKS, 0x40042A1FUL);
        CMD(IOCTL_GET_VERSION, 0x40082A20UL);
        CMD(IOCTL_GET_ZEL_LIST2, 0x40102A21UL);
        CMD(IOCTL_GET_ZEL_LIST_COUNT, 0x40042A22UL);
        CMD(IOCTL_UNLOAD, 0x40042A23UL);
        CMD(IOCTL_ERROR_CTS, 0x40042A24UL);
        CMD(IOCTL_SET_COW_FILE, 0x50082A25UL);
        CMD(IOCTL_START_ZEL2, 0x71482A26UL);
        CMD(IOCTL_RUN_IO_THREAD, 0x40182A27UL);
        CMD(IOCTL_THREAD_WAIT_TIMEOUT, 0x71482A28UL);
        CMD(IOCTL_NO_THREAD_SHUTDOWN, 0x71482A29UL);
        /* Differs from IOCTL_GET_CHANGED_RECORDS only in the low byte, 0x2A against 0x1D. */
        CMD(IOCTL_GET_CHANGED_RECORDS_V2, 0x40182A2AUL);

        if (failures) {
                printf("%d mismatches\n", failures);
                return 1;
        }
        printf("control ABI layout as declared\n");
        return 0;
}
