// Command dispatch of the control device and the command handlers.
//
// Each command number is matched exactly, size and direction bits included,
// and its handler's result goes back through ioctl unchanged: negative values
// reach the agent as a failed call with that error number, zero and positive
// values as the call's return value. The dispatcher takes no lock; each
// handler takes what it needs.

#include "driver/control_query.h"
#include "driver/control_session.h"
#include "driver/cow.h"
#include "driver/io_thread.h"
#include "driver/records.h"
#include "driver/zeldriver.h"

#include "kernel/printk.h"
#include "kernel/uaccess.h"

// One command: its number and the handler it runs with the agent's address.
struct zel_command {
        unsigned int cmd;
        int (*handler)(unsigned long arg);
};

static const struct zel_command zel_commands[] = {
    {IOCTL_START_ZEL, handle_ioctlStartZel},
    {IOCTL_STOP_ZEL, handle_ioctlStopZel},
    {IOCTL_GET_ZEL_LIST, handle_ioctlGetZelList},
    {IOCTL_GET_ZEL_DEV, handle_ioctlGetZelDev},
    {IOCTL_GET_DEV_PATH, handle_ioctlGetDevPath},
    {IOCTL_GET_BACKING_FILE, handle_ioctlGetBackingFile},
    {IOCTL_GET_SESSION_ERROR, handle_ioctlGetSessionError},
    {IOCTL_GET_CHANGED_RECORDS, handle_ioctlGetChangedRecords},
    {IOCTL_UNBLOCK_CHANGE_RECORDS, handle_ioctlUnblockChangeRecords},
    {IOCTL_LIST_LOCKS, handle_ioctlListLokcs},
    {IOCTL_GET_VERSION, handle_ioctlGetVersion},
    {IOCTL_GET_ZEL_LIST2, handle_ioctlGetZelList2},
    {IOCTL_GET_ZEL_LIST_COUNT, handle_ioctlGetZelListCount},
    {IOCTL_UNLOAD, handle_ioctlUnload},
    {IOCTL_ERROR_CTS, handle_ioctlErrorCTS},
    {IOCTL_SET_COW_FILE, handle_SetCowFile},
    {IOCTL_START_ZEL2, handle_ioctlStartZel2},
    {IOCTL_RUN_IO_THREAD, handel_RunIOThread},
    {IOCTL_THREAD_WAIT_TIMEOUT, handle_ioctlThreadWaitTimeout},
    {IOCTL_NO_THREAD_SHUTDOWN, handle_ioctlNoThreadShutdown},
    {IOCTL_GET_CHANGED_RECORDS_V2, handle_ioctlGetChangedRecordsV2},
};

int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
        (void)inode;
        (void)file;
        for (size_t i = 0; i < ARRAY_SIZE(zel_commands); i++)
                if (zel_commands[i].cmd == cmd)
                        return zel_commands[i].handler(arg);
        printk(KERN_ERR "%s: ERROR: ioctl command not found.\n", ZEL_LOG_PREFIX);
        return -1;
}

// The start command of earlier agents: refused without reading the request.
int handle_ioctlStartZel(unsigned long arg)
{
        (void)arg;
        printk(KERN_ERR "%s: ERROR: The zel or kor-agent making this snapshot request is out of "
                        "date. Please update to the latest version.\n",
               ZEL_LOG_PREFIX);
        return -255;
}

void ioctl_get_version(struct version_info *vi)
{
        vi->major = ZEL_VERSION_MAJOR;
        vi->minor = ZEL_VERSION_MINOR;
        vi->maint = ZEL_VERSION_MAINT;
        vi->build = ZEL_VERSION_BUILD;
}

int handle_ioctlGetVersion(unsigned long arg)
{
        struct version_info vi;

        ioctl_get_version(&vi);
        if (copy_to_user((void __user *)arg, &vi, sizeof(vi))) {
                printk(KERN_ERR "%s: ERROR: Could not copy version info to user space.\n",
                       ZEL_LOG_PREFIX);
                return -1;
        }
        return 0;
}

int ioctl_list_locks(void)
{
        atomic_inc(&lock_print_count);
        wake_up(&lock_wait);
        return 0;
}

// Asks the watchdog for a listing and returns at once, watchdog or not.
int handle_ioctlListLokcs(unsigned long arg)
{
        (void)arg;
        return ioctl_list_locks();
}

// Unload by command: what exit would do short of removing the module.
int handle_ioctlUnload(unsigned long arg)
{
        (void)arg;
        return zel_unload() ? -1 : 0;
}
