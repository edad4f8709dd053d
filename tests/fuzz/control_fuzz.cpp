// libFuzzer target: the control device driven through sys_ioctl with
// commands and records built from the input. Each input runs on a fresh
// machine (a RAM disk with a mounted partition, zeldriver loaded, the agent's
// control handle); afterwards every session is stopped, the module must
// unload and the machine must shut down with nothing leaked.
//
// Input: a sequence of steps, each one byte of command selector, one byte of
// pointer kind and a record of the command's size (short inputs are zero
// padded). Pointer kinds: the record, NULL, an unmapped page, a read-only
// page, the record's end minus a few bytes (a record that runs off a page).
#include "driver/zeldriver.h"

#include "kernel/drivers/ramdisk.h"
#include "kernel/machine.h"
#include "kernel/sched.h"
#include "kernel/super.h"
#include "kernel/syscalls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

const unsigned long kCommands[] = {
    IOCTL_START_ZEL,
    IOCTL_STOP_ZEL,
    IOCTL_GET_ZEL_LIST,
    IOCTL_GET_ZEL_DEV,
    IOCTL_GET_DEV_PATH,
    IOCTL_GET_BACKING_FILE,
    IOCTL_GET_SESSION_ERROR,
    IOCTL_GET_CHANGED_RECORDS,
    IOCTL_UNBLOCK_CHANGE_RECORDS,
    IOCTL_LIST_LOCKS,
    IOCTL_GET_VERSION,
    IOCTL_GET_ZEL_LIST2,
    IOCTL_GET_ZEL_LIST_COUNT,
    IOCTL_UNLOAD,
    IOCTL_ERROR_CTS,
    IOCTL_SET_COW_FILE,
    IOCTL_START_ZEL2,
    IOCTL_THREAD_WAIT_TIMEOUT,
    IOCTL_NO_THREAD_SHUTDOWN,
    IOCTL_GET_CHANGED_RECORDS_V2,
};
constexpr size_t kNumCommands = sizeof(kCommands) / sizeof(kCommands[0]);
constexpr size_t kMaxSteps = 8;

// Pages for bad pointers: one never mapped, one read-only, and a record
// placed at the end of a mapping so that reading past it faults.
struct pages {
        char *unmapped, *readonly, *edge;
};

pages make_pages()
{
        pages p;
        char *a = (char *)mmap(NULL, 4 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p.unmapped = a;
        mprotect(a + 4096, 4096, PROT_READ);
        p.readonly = a + 4096;
        mprotect(a + 2 * 4096, 4096, PROT_READ | PROT_WRITE);
        p.edge = a + 3 * 4096; // the end of the writable page
        return p;
}

// The record's size for a command: its declared argument, but at least a
// snap_shot_request for the start and stop records the size encodes.
size_t record_size(unsigned long cmd)
{
        return (cmd >> 16) & 0x3fff;
}

// Keeps a start record plausible often enough to reach the start path:
// the first byte of the kind picks the partition and a valid mode.
void shape_start(struct snap_shot_request *ssr, unsigned char kind, int ctl)
{
        (void)ctl;
        if (kind & 0x10) {
                ssr->major = 8;
                ssr->minor = (kind & 0x20) ? 1 : 0;
                ssr->mode = USER_SPACE_FILE | ((kind & 0x40) ? ZEL_MODE_CHANGE_TRACKING : 0);
                snprintf(ssr->backing_file, sizeof(ssr->backing_file), "/tmp/zel-fuzz-cow");
                ssr->device_name[sizeof(ssr->device_name) - 1] = 0;
                ssr->device_path[sizeof(ssr->device_path) - 1] = 0;
                ssr->backing_dev[sizeof(ssr->backing_dev) - 1] = 0;
        }
}

// Keeps list and record pointers inside records pointing somewhere real
// when the kind asks for it.
void shape_pointers(unsigned long cmd, char *rec, unsigned char kind, std::vector<char> &room)
{
        if (!(kind & 0x08))
                return;
        if (cmd == IOCTL_GET_ZEL_LIST2) {
                auto *slr = (struct session_list_request *)rec;
                slr->sl = (struct session_list *)room.data();
                slr->size = (int32_t)((unsigned)slr->size % 20);
        } else if (cmd == IOCTL_GET_CHANGED_RECORDS || cmd == IOCTL_GET_CHANGED_RECORDS_V2) {
                auto *crr = (struct change_recrod_request *)rec;
                crr->cru = (struct change_record_usr *)room.data();
                crr->size = (int32_t)((unsigned)crr->size % 64);
        }
}

void run(const uint8_t *data, size_t size, const pages &pg)
{
        if (machine_boot() != 0)
                abort();
        time_set_scale(100000);
        struct disk_config cfg = {};
        cfg.nr_sectors = 8192;
        cfg.nr_parts = 1;
        cfg.parts[0] = {1, 2048, 4096};
        struct ramdisk *rd = ramdisk_create(&cfg);
        struct simfs *fs = nullptr, *fs0 = nullptr;
        if (IS_ERR_OR_NULL(rd) || simfs_mount(disk_devt(ramdisk_disk(rd)) + 1, &fs) != 0 ||
            simfs_mount(disk_devt(ramdisk_disk(rd)), &fs0) != 0 || insmod("zeldriver") != 0)
                abort();
        zel_task_attach("kor-agent", NULL);
        int ctl = sys_open("/dev/zeldriver", O_RDWR);
        if (ctl < 0)
                abort();

        std::vector<char> rec(16384), room(64 * 1024);
        size_t pos = 0;
        for (size_t step = 0; step < kMaxSteps && pos + 2 <= size; step++) {
                unsigned long cmd = kCommands[data[pos] % kNumCommands];
                unsigned char kind = data[pos + 1];
                pos += 2;
                size_t len = record_size(cmd);
                memset(rec.data(), 0, rec.size());
                size_t take = std::min(len, size - pos);
                memcpy(rec.data(), data + pos, take);
                pos += take;
                if (cmd == IOCTL_START_ZEL2 || cmd == IOCTL_STOP_ZEL)
                        shape_start((struct snap_shot_request *)rec.data(), kind, ctl);
                if (cmd == IOCTL_SET_COW_FILE && (kind & 0x10))
                        ((struct set_cow_file *)rec.data())->fd = ctl;
                shape_pointers(cmd, rec.data(), kind, room);
                // A collector never waits in a fuzz run.
                if (cmd == IOCTL_GET_CHANGED_RECORDS || cmd == IOCTL_GET_CHANGED_RECORDS_V2)
                        sys_ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
                unsigned long arg;
                switch (kind & 7) {
                case 1:
                        arg = 0;
                        break;
                case 2:
                        arg = (unsigned long)pg.unmapped;
                        break;
                case 3:
                        arg = (unsigned long)pg.readonly;
                        break;
                case 4: {
                        size_t cut = std::min<size_t>(len, 4096) / 2;
                        memcpy(pg.edge - cut, rec.data(), cut);
                        arg = (unsigned long)(pg.edge - cut);
                        break;
                }
                default:
                        arg = (unsigned long)rec.data();
                }
                sys_ioctl(ctl, cmd, arg);
        }

        // Stop what the input started, as the agent would, then unload.
        struct session_list ls[ZEL_LIST_ENTRIES];
        memset(ls, 0, sizeof(ls));
        if (sys_ioctl(ctl, IOCTL_GET_ZEL_LIST, (unsigned long)ls) == 0)
                for (auto &e : ls)
                        if (e.id > 0) {
                                struct snap_shot_request ssr;
                                memset(&ssr, 0, sizeof(ssr));
                                ssr.id = e.id;
                                sys_ioctl(ctl, IOCTL_STOP_ZEL, (unsigned long)&ssr);
                        }
        sys_close(ctl);
        if (rmmod("zeldriver") != 0) {
                fprintf(stderr, "zeldriver does not unload\n");
                abort();
        }
        simfs_umount(fs);
        simfs_umount(fs0);
        ramdisk_destroy(rd);
        zel_task_detach();
        if (machine_shutdown() != 0) {
                fprintf(stderr, "leak report:\n%s", machine_leak_report());
                abort();
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
        static pages pg = make_pages();
        run(data, size, pg);
        return 0;
}
