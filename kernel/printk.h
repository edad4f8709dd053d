// The kernel log.
//
// printk() takes a format whose first bytes may be a level marker (KERN_ERR is
// "\0013"); lines land in the machine's ring buffer, which tests read back.
#pragma once

#include "kernel/types.h"

#define KERN_SOH     "\001"
#define KERN_EMERG   KERN_SOH "0"
#define KERN_ALERT   KERN_SOH "1"
#define KERN_CRIT    KERN_SOH "2"
#define KERN_ERR     KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE  KERN_SOH "5"
#define KERN_INFO    KERN_SOH "6"
#define KERN_DEBUG   KERN_SOH "7"
#define KERN_CONT    KERN_SOH "c"

// Default level of a line that carries no marker.
#define DEFAULT_MESSAGE_LOGLEVEL 4

// Formats and logs; returns the number of characters logged. Never sleeps, so
// it may be called with spinlocks held and from completion context.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
