// Change records: one queued record per write to a tracked device, and their
// delivery to the agent.
//
// The request paths queue a change_record (cow.h) on record_list for each
// write to an origin or snapshot device that has an intact change-tracking
// record; the agent takes them oldest first with GetChangedRecords (24-byte
// entries) or GetChangedRecordsV2 (32-byte entries), which may wait until
// enough are queued, and releases a waiting collector with
// UnblockChangeRecords. Every delivery also says whether tracking is still
// complete (`tracking`).
//
// Locking: record_list and record_list_lenght are changed only under
// record_list_lock (interrupt-saving leaf spinlock). A record's cts is not a
// counted reference: it is only read with session_list_lock held and only
// while the record is still on ct_list_head, because unload frees the
// tracking records before it discards the queue. Lock order:
// session_list_lock -> record_list_lock.
#pragma once

#include "kernel/block.h"
#include "kernel/types.h"

#include "driver/zeldriver.h"

struct ct_session;

// Queues one record of write `bio` for `cts`: with `virt` 0 (origin write)
// named by cts->dev and counted from the partition's start, with `virt` 1
// (snapshot device write) named by the bio's disk and sector. Does nothing
// for a NULL or broken `cts`; a record that cannot be allocated breaks `cts`
// (logged). Never sleeps; any context.
void record_change(struct ct_session *cts, struct bio *bio, int virt);

// GetChangedRecords and GetChangedRecordsV2: the agent's change_recrod_request
// (or _v2) at `arg`. Return the number of records delivered, or -1 (logged);
// records taken by a delivery that then fails are lost and their tracking
// records marked as having missed writes. May sleep (interruptibly, waiting
// for records).
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);

// Waits for crr->size records (or an unblock, or a signal), then takes up to
// crr->size of them into the kernel array `cru` of crr->size zeroed entries
// and sets crr->tracking and crr->inqueue. Returns the number taken. May sleep.
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
                                 struct change_record_usr_v2 *cru);

// UnblockChangeRecords: releases the current (or next) waiting collector.
// Returns 0; `arg` is ignored. Never sleeps.
int handle_ioctlUnblockChangeRecords(unsigned long arg);

// Last close of the control device, right after clear_all_cts(): discards the
// queue, marks the tracking record of every discarded record as having missed
// writes and releases waiting collectors. Never sleeps.
void safe_flush_changed_records(void);

// Unload, after the tracking records were freed: releases waiting collectors
// and discards the queue without looking at the records' tracking records.
// Never sleeps.
void shutdown_flush_changed_recores(void);
