// Session query commands.
//
// Every walk of the registry holds session_list_lock: a stop takes its session
// out of the registry under that lock before it stops and frees it, so a
// session found here stays valid until the lock is released. The answers are
// built in kernel copies and copied out to the agent after the lock is gone.
#include "driver/control_query.h"

#include "driver/control_session.h"
#include "driver/cow.h"
#include "driver/session.h"
#include "driver/session_start.h"

#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"

// Answer of a lookup that found no session.
#define ZEL_NOT_FOUND 255

// Takes session_list_lock, with the watchdog's heartbeat. May sleep.
static void lock_list(void)
{
        down(&session_list_lock);
        zel_lock_heartbeat();
}

// ---------------------------------------------------------------------------
// Listings.

// Fills one listing entry from `cs`. Caller holds session_list_lock.
static void fill_session_entry(struct session_list *sl, struct cow_session *cs)
{
        unsigned long flags;

        sl->id = cs->clone_id;
        sl->time = cs->snap_info->snap_time;
        spin_lock_irqsave(&cs->pos_lock, flags);
        sl->changed_blocks = cs->pos;
        spin_unlock_irqrestore(&cs->pos_lock, flags);
        sl->block_size = cs->chunk_size;
        sl->sec_get_freez = cs->snap_info->sec_get_freez;
        sl->nsec_get_freez = cs->snap_info->nsec_get_freez;
        sl->sec_froze = cs->snap_info->sec_froze;
        sl->nsec_froze = cs->snap_info->nsec_froze;
        sl->mode = cs->mode;
        sl->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_list *ls, int size)
{
        struct cow_session *cs;
        int n = 0;

        if (size <= 0)
                return 0;
        lock_list();
        list_for_each_entry(cs, &session_list_head, list)
        {
                if (n >= size)
                        break;
                fill_session_entry(&ls[n++], cs);
        }
        up(&session_list_lock);
        return 0;
}

int ioctl_get_session_list_count(void)
{
        struct cow_session *cs;
        int n = 0;

        lock_list();
        list_for_each_entry(cs, &session_list_head, list) n++;
        up(&session_list_lock);
        return n;
}

// The agent's array of ZEL_LIST_ENTRIES entries is read, filled and written
// back whole; entries past the last session keep what the agent put there.
int handle_ioctlGetZelList(unsigned long arg)
{
        const size_t bytes = ZEL_LIST_ENTRIES * sizeof(struct session_list);
        struct session_list *ls;

        ls = (struct session_list *)kzalloc(bytes, GFP_KERNEL);
        if (!ls) {
                printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", ZEL_LOG_PREFIX);
                return -1;
        }
        if (copy_from_user(ls, (const void __user *)arg, bytes)) {
                kfree(ls);
                return -1;
        }
        ioctl_get_session_list(ls, ZEL_LIST_ENTRIES);
        if (copy_to_user((void __user *)arg, ls, bytes)) {
                printk(KERN_ERR "%s: ERROR: Could not copy session list to user space.\n",
                       ZEL_LOG_PREFIX);
                kfree(ls);
                return -1;
        }
        kfree(ls);
        return 0;
}

// A zeroed array of `size` entries, or NULL; a negative size cannot be had.
// May sleep.
static struct session_list *alloc_session_list(int size)
{
        if (size < 0)
                return NULL;
        return (struct session_list *)kcalloc((size_t)size, sizeof(struct session_list),
                                              GFP_KERNEL);
}

// Entries past the last session come back as zeros. The request itself is not
// written back.
int handle_ioctlGetZelList2(unsigned long arg)
{
        struct session_list_request slr;
        struct session_list *ls;

        memset(&slr, 0, sizeof(slr));
        if (copy_from_user(&slr, (const void __user *)arg, sizeof(slr))) {
                printk(KERN_ERR "%s: ERROR: Could not copy session list requset from user space.\n",
                       ZEL_LOG_PREFIX);
                return -1;
        }
        ls = alloc_session_list(slr.size);
        if (!ls) {
                printk(KERN_ERR "%s: ERROR: Could not allocate session list.\n", ZEL_LOG_PREFIX);
                return -1;
        }
        ioctl_get_session_list(ls, slr.size);
        if (copy_to_user((void __user *)slr.sl, ls, (size_t)slr.size * sizeof(*ls))) {
                kfree(ls);
                return -1;
        }
        kfree(ls);
        return 0;
}

int handle_ioctlGetZelListCount(unsigned long arg)
{
        int32_t count = ioctl_get_session_list_count();

        if (copy_to_user((void __user *)arg, &count, sizeof(count)))
                return -1;
        return 0;
}

// ---------------------------------------------------------------------------
// The session of an origin.

int ioctl_get_zel_device(struct snap_shot_request *ssr)
{
        struct cow_session *cs;
        int ret = ZEL_NOT_FOUND;

        lock_list();
        list_for_each_entry(cs, &session_list_head, list)
        {
                if (MAJOR(cs->dev) == (unsigned int)ssr->major &&
                    MINOR(cs->dev) == (unsigned int)ssr->minor) {
                        ssr->id = cs->clone_id;
                        ret = 0;
                        break;
                }
        }
        up(&session_list_lock);
        return ret;
}

int handle_ioctlGetZelDev(unsigned long arg)
{
        struct snap_shot_request *ssr;
        int ret = -1;

        ssr = get_snapshot_request(arg);
        if (!ssr)
                return -1;
        if (ioctl_get_zel_device(ssr) == 0) {
                if (copy_to_user((void __user *)arg, ssr, sizeof(*ssr)))
                        printk(KERN_ERR "%s: ERROR: Could not copy snapshot request to user "
                                        "space.\n",
                               ZEL_LOG_PREFIX);
                else
                        ret = 0;
        }
        kfree(ssr);
        return ret;
}

// ---------------------------------------------------------------------------
// Strings of one session.

// Copies the terminated `path` with its NUL to the start of `string`; the
// bytes after it stay. Never sleeps.
static void put_path(char *string, const char *path)
{
        memcpy(string, path, strnlen(path, ZEL_PATH_LEN - 1) + 1);
}

int ioctl_get_real_device_path(struct get_string *gs)
{
        struct cow_session *cs;
        int ret = ZEL_NOT_FOUND;

        lock_list();
        cs = get_cow_session_by_id(gs->id);
        if (cs) {
                put_path(gs->string, cs->other_info->device_path);
                ret = 0;
        }
        up(&session_list_lock);
        return ret;
}

int ioctl_get_backing_file(struct get_string *gs)
{
        struct cow_session *cs;
        int ret = ZEL_NOT_FOUND;

        lock_list();
        cs = get_cow_session_by_id(gs->id);
        if (cs) {
                put_path(gs->string, cs->other_info->backing_file);
                ret = 0;
        }
        up(&session_list_lock);
        return ret;
}

int ioctl_get_session_error(struct get_string *gs)
{
        struct cow_session *cs;

        lock_list();
        cs = get_cow_session_by_id(gs->id);
        if (!cs)
                strncpy(gs->string, "NO ERROR", sizeof(gs->string));
        else if (!is_error(cs))
                // The text is all zeros until the session is invalidated.
                memset(gs->string, 0, ZEL_ERROR_MSG_LEN);
        else
                memcpy(gs->string, cs->errorMsg, ZEL_ERROR_MSG_LEN);
        up(&session_list_lock);
        return 0;
}

// The shared procedure of the string queries: read the record, run `lookup`,
// write the record back whether or not it found the session.
static int string_query(unsigned long arg, int (*lookup)(struct get_string *gs))
{
        struct get_string *gs;
        int found;

        gs = (struct get_string *)kzalloc(sizeof(*gs), GFP_KERNEL);
        if (!gs) {
                printk(KERN_ERR "%s: ERROR: Could not allocate string.\n", ZEL_LOG_PREFIX);
                return -1;
        }
        if (copy_from_user(gs, (const void __user *)arg, sizeof(*gs))) {
                printk(KERN_ERR "%s: ERROR: Could not copy string request from user space.\n",
                       ZEL_LOG_PREFIX);
                kfree(gs);
                return -1;
        }
        found = lookup(gs);
        if (copy_to_user((void __user *)arg, gs, sizeof(*gs))) {
                printk(KERN_ERR "%s: ERROR: Could not copy string erquest to user space.\n",
                       ZEL_LOG_PREFIX);
                kfree(gs);
                return -1;
        }
        kfree(gs);
        return found ? -1 : 0;
}

int handle_ioctlGetDevPath(unsigned long arg)
{
        return string_query(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg)
{
        return string_query(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg)
{
        return string_query(arg, ioctl_get_session_error);
}
