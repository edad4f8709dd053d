// I/O threads: the per-session table of thread slots, the service that agent
// threads run inside the RunIOThread command, and the registry of I/O thread
// process ids.
//
// Every session owns one io_thread_info with ZEL_IO_THREADS slots, all made at
// session creation and freed at teardown. An agent thread that enters the
// driver with RunIOThread takes the next free slot and serves its queue until
// the session stops or fails. Producers append in-flight chunks to a slot's
// io_list under io_threads_lock and wake one waiter of its io_wait; the thread
// detaches the whole queue under the same lock before it works on it.
//
// A thread batches chunk copies (their origin write has gone on already): it
// waits until more than half of its share of zq_max_chunk_buffer is queued, or
// 5 seconds, while any snapshot-device carrier (a process waits for it) ends
// the wait at once and gets a share of every cycle. Once the session stops or
// fails, every thread drains: it leaves only when its own counters and the
// session's fc_count are 0.
//
// Lock order: workLock (released before anything else is taken);
// io_threads_lock alone and briefly; a chunk's virt_lock, inside which the
// transfer runs; session_work_lock alone for the exit test.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/sync.h"
#include "kernel/types.h"

#include "driver/zeldriver.h"

struct cow_session;
struct file;
struct if_chunk;
struct user_buffer;

// Thread slots of a session.
#define ZEL_IO_THREADS 64

// Longest wait of an I/O thread for work, in ms.
#define ZEL_IO_WAIT_MSEC 5000
// Smallest staging buffer a thread may register with: one request segment.
#define ZEL_IO_MIN_BUFFER 4096
// Snapshot-device carriers per cycle while the copy backlog exceeds half of
// the share, and while it exceeds the whole share.
#define ZEL_IO_ANON_PER_CYCLE_HALF  16
#define ZEL_IO_ANON_PER_CYCLE_SHARE 2
// Carriers pending above which chunk copies get only a tenth of the share.
#define ZEL_IO_ANON_BACKLOG 100

// One thread slot. Allocated zero-filled by new_io_threads(), freed by
// free_io_threads(); lives as long as its session.
struct io_thread {
        // In-flight chunks queued for the slot, linked through
        // if_chunk.submit_list, in queue order. Guarded by the session's
        // io_threads_lock.
        struct list_head io_list;
        wait_queue_head_t io_wait; // the slot's thread sleeps here; producers wake one
        atomic_t started;          // 1 once a thread has taken the slot
        atomic_t pending_io;       // chunk copies queued and not yet done
        atomic_t pending_anon_io;  // snapshot-device carriers queued and not yet done
        sector_t thread_pos;       // next free slot of the thread's backing file;
                                   // guarded by io_threads_lock
        int left;                  // 1 once the slot's thread has left the service,
                                   // with its queue empty; io_threads_lock
};

// The thread table of one session (cs->thread_info), owned by the session.
struct io_thread_info {
        // The slots, all present for the session's whole life; the array itself
        // is written only at creation and teardown.
        struct io_thread *io_threads[ZEL_IO_THREADS];
        atomic_t io_threads_started; // registrations so far, the next slot index; never drops
        atomic_t io_threads_live;    // threads registered and not yet gone
        atomic_t io_threads_stop;    // raised by session stop: the threads finish
        spinlock_t
            io_threads_lock; // guards registration, placement and the slots' queues (irqsave)
        // Completed once by every thread that registers, and once by every
        // thread turned away because all slots are taken.
        struct completion io_thread_done;
};

// One registered I/O thread's process id, on cow_pids_list (guarded by
// cow_thread_lock, both in cow.h).
struct cow_pid_tracker {
        int pid;
        struct list_head list;
};

// ---- The service ----------------------------------------------------------

// The RunIOThread command: reads the agent's 24-byte zq_thread_info at `arg`
// (1, logged, when that fails), runs runIOThread() with it and returns 0 once
// the thread has left the service. May sleep for the session's whole life.
int handel_RunIOThread(unsigned long arg);

// Registers the calling agent thread for session ti->session_id and serves
// its slot until the session stops or fails and nothing of it is pending. A
// thread without session, slot, memory or a usable buffer returns at once.
// Caller holds no lock. May sleep.
void runIOThread(struct zq_thread_info *ti);

// Prepares the calling thread for service: PF_NOFREEZE and PF_LESS_THROTTLE,
// comm "zel_io/<clone_id>/<index>", nice 0, every signal of its process
// ignored and its pending signals cleared. Never sleeps.
void adjust_thread_properites(int clone_id, int index);

// Carries out one in-flight chunk taken from a queue: unlinks it from the
// caller's private list, transfers its descriptors under its virt_lock, marks
// it processed and drops the queue's reference. `file` may be NULL (the
// transfers then fail). May sleep (virt_lock, file I/O).
void do_ic_io(struct cow_session *cs, struct if_chunk *ic, struct user_buffer *ub,
              struct file *file);

// Transfers, completes and frees every descriptor of `ic` in order. Caller
// holds ic->virt_lock. May sleep (file I/O).
void do_file_io(struct cow_session *cs, struct user_buffer *ub, struct if_chunk *ic,
                struct file *file);

// Discards all queued work of a session that has no threads: every
// descriptor of every queued chunk completes with -EIO and is freed, and the
// queue's chunk references are dropped. Pending counters and `processed` stay.
// Caller may hold workLock. May sleep (virt_lock).
void runIOCleanup(struct cow_session *cs);

// Completes every descriptor of `ic` with -EIO and frees it. Caller holds
// ic->virt_lock. Never sleeps.
void cleanup_ic(struct if_chunk *ic, struct cow_session *cs);

// True when the work queued on `iot` alone ends its thread's wait: more than
// half of its share of copies, or any snapshot-device carrier. Producers wake
// the thread only then, since it would go back to sleep otherwise. Never
// sleeps.
bool io_queue_ready(struct io_thread_info *ti, struct io_thread *iot);

// The pass rules of a cycle, for `threads` threads registered (share =
// zq_max_chunk_buffer / threads). 1 when the copy pass must end before its
// next entry, having processed `c` copies: carriers wait and the copy backlog
// is below the share (after one copy), or more than ZEL_IO_ANON_BACKLOG
// carriers wait (after the larger of 1 and share / 10). Pure.
int io_copy_pass_done(long pending_io, long pending_anon_io, long c, unsigned long threads);
// 1 when the carrier pass must end before its next entry, having served `d`:
// after 16 while the copy backlog exceeds the larger of 1 and half the share,
// after 2 while it exceeds the larger of 1 and the share. Pure.
int io_anon_pass_done(long pending_io, long d, unsigned long threads);

// ---- Registry of I/O thread process ids -----------------------------------

// Lists the calling thread's pid once: 0, or 1 when out of memory. May sleep
// (GFP_KERNEL).
int add_cow_thread(void);
// Takes the calling pid's tracker off the list and frees it once no reader
// can stand on it. May sleep (a grace period).
void remove_cow_thread(void);
// 1 when the calling pid is listed, else 0: an RCU walk that writes nothing
// shared. Never sleeps; any context.
int is_cow_thread(void);
