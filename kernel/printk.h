// The kernel log.
//
// printk() takes a format whose first bytes may be a level marker (KERN_ERR is
// "\0013"); lines land in the machine's ring buffer, which tests read back.
#pragma once

#include <cstdarg>

#include "kernel/types.h"

// snprintf, vsnprintf and sprintf keep their C library forms, as the
// kernel's do for the formats drivers use.
#include <cstdarg>
#include <cstdio>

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

#define pr_emerg(fmt, ...)   printk(KERN_EMERG fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_alert(fmt, ...)   printk(KERN_ALERT fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_crit(fmt, ...)    printk(KERN_CRIT fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_err(fmt, ...)     printk(KERN_ERR fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_warn(fmt, ...)    printk(KERN_WARNING fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_warning(fmt, ...) pr_warn(fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_notice(fmt, ...)  printk(KERN_NOTICE fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_info(fmt, ...)    printk(KERN_INFO fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_debug(fmt, ...)   printk(KERN_DEBUG fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_cont(fmt, ...)    printk(KERN_CONT fmt __VA_OPT__(, ) __VA_ARGS__)

// As printk, with the arguments in a va_list.
int vprintk(const char *fmt, va_list args);

// The ring buffer keeps the newest LOG_BUF_LINES lines; a line is at most
// LOG_LINE_MAX characters (longer text is cut). A printk whose text has no
// newline at its end leaves its line open: the next printk without a level
// (or with KERN_CONT) continues it. The buffer is emptied at boot. With the
// environment variable ZEL_LOG=stderr each line is also copied to stderr,
// with ZEL_LOG=<path> appended to that file, as "<level>[seconds] text".
#define LOG_BUF_LINES 16384
#define LOG_LINE_MAX  1024

// One logged line: its level (0..7) and its text without the newline.
struct log_line {
        int level;
        u64 seq; // 0 for the first line since boot
        char text[LOG_LINE_MAX];
};

// Copies line `seq` out; 0, or -ENOENT when it was never logged or has been
// overwritten. Never sleeps.
int log_read_line(u64 seq, struct log_line *out);
// Sequence number the next line will get (lines logged since boot). Never sleeps.
u64 log_next_seq(void);
// Empties the ring buffer. Never sleeps.
void log_clear(void);

// True when a line in the buffer contains `text` and, unless `level` is
// negative, has that level. Never sleeps.
bool log_contains(const char *text, int level);
