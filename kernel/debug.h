// Debug checks of the layer: sleeping in atomic context and lock order.
//
// might_sleep() is called at the top of every call that may sleep; with the
// checks on (ZEL_DEBUG_CHECKS) it aborts, naming the task and the locks it holds,
// when the caller holds a spinlock or runs in completion (interrupt) context.
#pragma once

#include "kernel/types.h"

// Aborts if the calling task may not sleep now. Never sleeps itself.
void might_sleep(void);
#define might_sleep_if(cond)                                                                       \
        do {                                                                                       \
                if (cond)                                                                          \
                        might_sleep();                                                             \
        } while (0)
