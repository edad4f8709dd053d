// Deterministic fault injection.
//
// Every fallible facility of the layer asks should_fail() at its fault point
// before doing the work, and fails the way the kernel would when it answers true.
#pragma once

#include "kernel/types.h"

// True when the armed fault plan says this call of `point` must fail. `name`
// narrows the point (a cache name, a thread name) and may be NULL. Never sleeps,
// takes no lock on the path where no fault is armed.
bool should_fail(const char *point, const char *name);
