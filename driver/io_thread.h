// I/O thread records: the per-session table of thread slots and the registry of
// I/O thread process ids.
//
// Every session owns one io_thread_info with ZEL_IO_THREADS slots, all made at
// session creation and freed at teardown. An agent thread that enters the
// driver with RunIOThread takes the next free slot and serves its queue until
// the session stops or fails. Producers append in-flight chunks to a slot's
// io_list under io_threads_lock and wake one waiter of its io_wait; the thread
// detaches the whole queue under the same lock before it works on it.
#pragma once

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/sync.h"
#include "kernel/types.h"

// Thread slots of a session.
#define ZEL_IO_THREADS 64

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
};

// The thread table of one session (cs->thread_info), owned by the session.
struct io_thread_info {
        // The slots, all present for the session's whole life; the array itself
        // is written only at creation and teardown.
        struct io_thread *io_threads[ZEL_IO_THREADS];
        atomic_t io_threads_started; // registrations so far, the next slot index; never drops
        atomic_t io_threads_stop;    // raised by session stop: the threads finish
        spinlock_t io_threads_lock;  // guards registration, placement and the slots' queues (irqsave)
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
