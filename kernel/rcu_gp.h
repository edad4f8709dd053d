// The grace-period library under kernel/rcu.h, behind names of the layer's
// own: liburcu's headers define the kernel's names as macros and their own
// `struct rcu_head`, so only kernel/rcu_gp.cpp includes them.
#pragma once

namespace zel_gp
{

// Read-side section of the calling thread (registered on first use).
void read_lock();
void read_unlock();
// Waits for the read-side sections already running.
void synchronize();

} // namespace zel_gp
