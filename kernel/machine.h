// The machine: boots and shuts down the layer as a whole.
//
// machine_boot() runs the boot hooks of every facility (kernel/init.h) in
// order; machine_shutdown() closes the layer's descriptors still open,
// unloads every module still loaded, runs the shutdown hooks in reverse order
// and collects the leak report: memory still allocated (kernel/mm.h), files
// still referenced, character devices still registered, module references
// still held. A program may boot and shut down any number of machines, one at
// a time; nothing survives from one to the next.
//
// For tests and tools this header gathers the machine's controls: modules
// (kernel/module.h), device nodes (kernel/devnode.h), fault points
// (kernel/fault.h), the clock's scale (kernel/time.h) and the log
// (kernel/printk.h), and offers zel::machine, which boots in its constructor
// and shuts down in its destructor.
#pragma once

#include <string>
#include <vector>

#include "kernel/devnode.h"
#include "kernel/fault.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/time.h"

// Boots a machine. Returns 0, or -EBUSY when one is running. May sleep.
int machine_boot(void);
// Shuts the running machine down. Returns the number of leaked objects and
// references (0 for a clean machine); nothing happens (0) when no machine runs.
// May sleep; call with no lock held, with every thread of the machine ended.
int machine_shutdown(void);
// True between machine_boot() and machine_shutdown(). Never sleeps.
bool machine_running(void);
// The leak report of the last shutdown, one line per leak; "" when nothing
// leaked. Valid until the next boot.
const char *machine_leak_report(void);
// Adds a line to the leak report of the shutdown in progress, counting `count`
// leaked objects. Called by the facilities' shutdown hooks. May sleep.
void machine_report_leak(long count, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

namespace zel
{

// The kernel log of the running machine, one line per entry, without level
// markers.
std::vector<std::string> dmesg();
// True when some log line contains `text`.
bool dmesg_contains(const char *text);

// A machine for the length of a scope: boots in the constructor (aborts if it
// cannot) and shuts down in the destructor unless shutdown() was called.
class machine
{
      public:
        machine();
        ~machine();
        machine(const machine &) = delete;
        machine &operator=(const machine &) = delete;

        // Shuts down now; returns the leak report ("" when clean).
        std::string shutdown();
        // Runs the layer's clock `scale` times faster than the host's.
        void set_time_scale(double scale);

      private:
        bool running_;
};

} // namespace zel
