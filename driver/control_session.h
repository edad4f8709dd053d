// Session control commands: start, stop, the waits on a session's I/O threads,
// the backing file, the forced loss of change tracking.
//
// Handlers take the agent's record address and return what the agent sees:
// 0 or -1 (SetCowFile: 0 or 1). workLock serialises start, stop, unload and
// the session lookups by id; a session leaves the registry only under
// session_list_lock taken inside it. All of them may sleep.
#pragma once

#include "driver/zeldriver.h"

struct cow_session;

// Stop attempts of a snapshot device, and the pause between two.
#define ZEL_STOP_RETRIES    5
#define ZEL_STOP_RETRY_MSEC 1000
// Longest wait of ThreadWaitTimeout for an I/O thread.
#define ZEL_THREAD_WAIT_MSEC 30000
// Sessions that may run at once.
#define ZEL_MAX_SESSIONS 16

// A zeroed kernel copy of the agent's snap_shot_request at `arg`, or NULL with
// the failure logged. The caller frees it with kfree. May sleep (GFP_KERNEL).
struct snap_shot_request *get_snapshot_request(unsigned long arg);

// StartZel2: creates and starts a session; the reply carries its id, timing
// and the session count. 0, or -1 (no session is left behind).
int handle_ioctlStartZel2(unsigned long arg);

// Checks, creation and start under workLock: the started session, or NULL
// with the refusal logged (ssr->id -2 when the backing file is in use).
struct cow_session *ioctl_start_zel_session(struct snap_shot_request *ssr);

// StopZel: stops session ssr.id; the reply carries its backing-file path and
// the new count. 0, or -1.
int handle_ioctlStopZel(unsigned long arg);

// Stops session ssr->id under workLock, copying its backing-file path into the
// request: 0 when stopped or when there is no such session, 1 when its
// snapshot device stays in use or the wait for workLock was interrupted.
int ioctl_stop_zel_session(struct snap_shot_request *ssr);

// Stops every registered session, oldest first: 0, or 1 at the first whose
// snapshot device stays in use (it and the later ones keep running). Caller
// holds workLock.
int stop_all_zel_sessions(void);

// Flushes block device (major, minor) and removes snapshot device `minor`,
// retrying while a non-agent task holds it open: 0 when removed (or absent),
// 1 after the last try.
int bdev_stop_wait_flush(int major, int minor);

// ThreadWaitTimeout: waits for the next I/O thread of session ssr.id. 0 when
// one came, -1 after the wait ran out or for no such session.
int handle_ioctlThreadWaitTimeout(unsigned long arg);

// NoThreadShutdown: stops session ssr.id if no I/O thread ever came (-1 then),
// else changes nothing (0).
int handle_ioctlNoThreadShutdown(unsigned long arg);

// SetCowFile: attaches the agent's open backing file. 0, or 1 on failure.
int handle_SetCowFile(unsigned long arg);

// The attachment, under workLock: 0 when attached or when no session has the
// id, 1 when the session has a file already or the descriptor is not open.
int ioctl_set_session_file(struct set_cow_file *scf);

// ErrorCTS: marks every started change-tracking record as having lost
// records. Returns 0.
int handle_ioctlErrorCTS(unsigned long arg);
