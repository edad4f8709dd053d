// Snapshot session creation, start, stop and teardown.
//
// The start command builds a session with new_cow_session() (nothing on the
// device changes), then start_cow_session() flushes and freezes the origin's
// filesystem, hooks the origin disk's queue, registers the session, starts its
// change tracking, thaws and creates the snapshot device. stop_cow_session()
// undoes what a start did and waits until nobody uses the session;
// put_cow_session() frees it. All of them run on the control path with
// workLock held, so they never overlap each other.
#pragma once

#include <time.h>

#include "kernel/block.h"
#include "kernel/types.h"

#include "driver/zeldriver.h"

struct cow_session;
struct io_thread;
struct simple_page_cache;

// The names of a session, owned by it. All zero-filled at creation and always
// NUL-terminated. backing_file may be replaced by SetCowFile (under workLock
// and session_list_lock); the others never change.
struct other_info {
        char device_name[ZEL_NAME_LEN];    // the origin's name as the agent gave it
        char device_path[ZEL_PATH_LEN];    // the origin's path as the agent gave it
        char backing_file[ZEL_PATH_LEN];   // "<requested name>.cow_zel<id>", or SetCowFile's
        char backing_device[ZEL_PATH_LEN]; // device holding the backing file
};

// Freeze timing of a session's start, owned by it: zero at creation, filled by
// start_cow_session() under session_list_lock and only read afterwards.
struct snap_info {
        u64 sec_get_freez; // time the freeze took
        u64 nsec_get_freez;
        u64 sec_froze; // time from the start of the freeze to the end of the thaw
        u64 nsec_froze;
        u64 snap_time; // wall-clock seconds of the snapshot (right after the freeze)
};

// ---- Creation -------------------------------------------------------------

// A complete, not yet started session for the origin of `ssr`, or NULL with
// the reason logged (nothing of it left behind). Attaches the origin's
// change-tracking record when `ssr->mode` has bit 1. Caller holds workLock.
// May sleep (GFP_KERNEL).
struct cow_session *new_cow_session(struct snap_shot_request *ssr);

// A zero-filled session record, or NULL. May sleep (GFP_KERNEL).
struct cow_session *alloc_cow_session(void);

// Fills the ZEL_IO_THREADS slots of `io_threads` with new, empty records.
// Returns 1; on a failed allocation logs the slot, frees what it made and
// returns 0. May sleep (GFP_KERNEL).
int new_io_threads(struct io_thread **io_threads);

// Frees the record of every slot that holds one and empties the slot, so a
// second call frees nothing. NULL is ignored. Never sleeps.
void free_io_threads(struct io_thread **io_threads);

// Frees every entry of the cache with its page; size and lock stay. NULL is
// ignored. Called at teardown, when no request can reach the cache. Never
// sleeps.
void clean_spc(struct simple_page_cache *spc);

// Take and release the device's freeze mutex, which freeze and thaw hold.
// lock_bdev may sleep.
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);

// ---- Start, stop and teardown ----------------------------------------------

// Takes the snapshot: 0 when the session is registered, counted and has its
// snapshot device; 1 on failure (logged), after which the session is not
// registered and the caller still stops and releases it. Caller holds
// workLock. May sleep.
int start_cow_session(struct cow_session *cs);

// Undoes what the start did as far as it went (snapshot device, hook, I/O
// threads, backing file), waits until no user remains and uncounts a session
// that was counted. Returns 0, or 1 when the hook could not be taken off.
// Does not unregister. Caller holds workLock. May sleep.
int stop_cow_session(struct cow_session *cs);

// Frees a stopped (or never started), unregistered session and all it owns,
// including a change-tracking record that never got started. NULL is ignored.
// Caller holds workLock. May sleep.
void put_cow_session(struct cow_session *cs);

// *diff = *end - *start, nanoseconds kept in 0..999999999. Pure.
void calcTimeDiff(const struct timespec *start, const struct timespec *end, struct timespec *diff);
