// The completion context: the layer's interrupt context.
//
// A small pool of host threads runs queued work in interrupt context, as the
// kernel runs completions from interrupts: there in_interrupt() is true and
// every sleeping call aborts with the debug checks on. The block layer's disks
// complete their bios here. Work queued at machine shutdown still runs before
// the pool ends.
#pragma once

#include "kernel/types.h"

// Runs fn(arg) soon on the completion pool. Never sleeps; any context.
void irq_queue(void (*fn)(void *), void *arg);
// Runs fn(arg) on the pool once `msecs` ms passed on the layer's clock.
// Never sleeps; any context.
void irq_queue_delayed(void (*fn)(void *), void *arg, unsigned int msecs);
// Waits until all work queued so far, delayed work included, has run.
// May sleep; process context only.
void irq_drain(void);
// Number of host threads in the pool.
#define ZEL_IRQ_THREADS 2

// Layer-internal: the layer's clock changed its scale; delayed work re-reads
// its deadlines.
void irq_clock_changed(void);
