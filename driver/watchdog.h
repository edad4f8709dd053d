// The lock watchdog: one kernel thread, "zel_watchdog", from module load to
// exit.
//
// The paths that take the driver's sleeping locks (workLock, session_list_lock,
// session_work_lock, an in-flight chunk's real_lock and virt_lock) give a
// heartbeat right after each down(): zel_lock_heartbeat() in cow.h. When no
// heartbeat has come for LOCK_DEBUG_SILENCE_MS, or when the agent asks for a
// listing (ListLokcs), the thread probes every global lock, the locks of every
// session and of every in-flight chunk, and logs each one it cannot get within
// about six seconds. It never waits on a lock and changes nothing.
//
// The thread's state (lock_wait, lock_wait_count, lock_print_count,
// global_shutdown, lock_wait_done, lock_debug_thread_task) is module-wide and
// declared in cow.h.
#pragma once

#include "kernel/atomic.h"
#include "kernel/sync.h"
#include "kernel/types.h"

// A report follows this long without a heartbeat (on the layer's clock).
#define LOCK_DEBUG_SILENCE_MS 60000
// A probe tries a lock this many times, sleeping between tries.
#define LOCK_DEBUG_TRIES    600
#define LOCK_DEBUG_RETRY_MS 10
// After consuming the heartbeats it found, the watchdog rests this long off
// the wait queue: a busy request path then pays a wake-up at most once per rest
// instead of twice per request. Far below the silence, so reports keep time.
#define LOCK_DEBUG_REST_MS 10

// Reports made since the watchdog was started, counted when a report has
// ended: all of them, and the full listings among them. For diagnostics and
// tests; reset at load.
extern atomic_t lock_debug_reports;
extern atomic_t lock_debug_listings;

// The thread's function: consumes heartbeats, makes the reports, and returns 0
// once kthread_stop() asks it to. Runs as the "zel_watchdog" kernel thread.
int lock_debug_thread(void *data);

// Creates, wakes and waits for the watchdog thread, storing it in
// lock_debug_thread_task. A thread that cannot be created is logged and the
// module goes on without one (lock_debug_thread_task stays NULL). Called by
// load once global_shutdown, lock_wait_count and lock_print_count are 0. May
// sleep.
void lock_debug_start(void);

// Tries to take `lock` (interrupts saved into *flags) up to LOCK_DEBUG_TRIES
// times, sleeping LOCK_DEBUG_RETRY_MS after each failed try: 0 when taken (the
// caller releases it with spin_unlock_irqrestore), 1 when not. Caller holds no
// spinlock. May sleep.
int lock_debug_lock(spinlock_t *lock, unsigned long *flags);

// As lock_debug_lock with down_trylock(): 0 when taken (the caller releases it
// with up), 1 when not. Gives no heartbeat. Caller holds no spinlock. May sleep.
int lock_debug_sem_lock(struct semaphore *sem);
