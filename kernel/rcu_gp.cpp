// liburcu's bulletproof flavour: threads register themselves on their first
// read-side section and leave the registry when they exit. The library's own
// read-side functions are called rather than its inline ones: those access
// its reader records at an alignment the undefined-behaviour checker rejects.
#include <urcu-bp.h>

#include "kernel/rcu_gp.h"

namespace zel_gp
{

void read_lock()
{
        urcu_bp_read_lock();
}

void read_unlock()
{
        urcu_bp_read_unlock();
}

void synchronize()
{
        urcu_bp_synchronize_rcu();
}

} // namespace zel_gp
