// The machine: boot, shutdown and the leak report.

#include "kernel/machine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kernel/fs.h"
#include "kernel/init.h"
#include "kernel/mm.h"

namespace
{

// Serialises boot and shutdown; guards running.
std::mutex machine_lock;
bool running;

// The report of the shutdown in progress or of the last one.
std::mutex report_lock;
std::string leak_report; // guarded by report_lock
long leak_count;         // guarded by report_lock

// Callback for zel_for_each_subsys(); a facility may leave the hook NULL when it has nothing to
// set up.
void run_boot(struct zel_subsys *s)
{
        if (s->boot)
                s->boot();
}

void run_shutdown(struct zel_subsys *s)
{
        if (s->shutdown)
                s->shutdown();
}

// Adds the memory facility's report, a leak per line.
void collect_memory_leaks(void)
{
        const char *text = mm_leak_report();

        if (!text || !*text)
                return;
        std::lock_guard<std::mutex> guard(report_lock);
        leak_report += text;
        // text is not empty at this point, so neither is leak_report and back() is valid.
        if (leak_report.back() != '\n')
                leak_report += '\n';
        // A line counts at its newline, or at the last character when no newline ends it: "a\nb"
        // and "a\nb\n" both count 2.
        for (const char *p = text; *p; p++)
                if (*p == '\n' || !p[1])
                        leak_count++;
}

} // namespace

int machine_boot(void)
{
        // Held while the boot hooks run, and likewise in shutdown. The mutex is not recursive, so
        // a hook must not call machine_boot(), machine_shutdown() or machine_running().
        std::lock_guard<std::mutex> guard(machine_lock);

        if (running)
                return -EBUSY;
        {
                std::lock_guard<std::mutex> rguard(report_lock);
                leak_report.clear();
                leak_count = 0;
        }
        zel_for_each_subsys(false, run_boot);
        running = true;
        return 0;
}

// Files are closed first, so that their release operations still find their
// modules, and modules are unloaded before any facility goes down under them.
int machine_shutdown(void)
{
        std::lock_guard<std::mutex> guard(machine_lock);

        // Returns before the report is cleared, so a repeated shutdown leaves the last report
        // readable.
        if (!running)
                return 0;
        {
                // Released before the hooks run, because they add their leaks through
                // machine_report_leak(), which takes the same lock.
                std::lock_guard<std::mutex> rguard(report_lock);
                leak_report.clear();
                leak_count = 0;
        }
        fd_close_all_layer();
        rmmod_all();
        zel_for_each_subsys(true, run_shutdown);
        // Comes after the hooks, since the memory facility writes its report in its own shutdown
        // hook.
        collect_memory_leaks();
        running = false;

        std::lock_guard<std::mutex> rguard(report_lock);
        return (int)leak_count;
}

bool machine_running(void)
{
        std::lock_guard<std::mutex> guard(machine_lock);
        return running;
}

const char *machine_leak_report(void)
{
        std::lock_guard<std::mutex> guard(report_lock);
        // The pointer leads into leak_report itself and outlives the lock, so a later clear or
        // append may invalidate it.
        return leak_report.c_str();
}

void machine_report_leak(long count, const char *fmt, ...)
{
        // A longer message is cut to 511 characters plus the terminator. One call adds one line,
        // whatever count says.
        char line[512];
        va_list args;

        va_start(args, fmt);
        vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        printk(KERN_ERR "leak: %s\n", line);

        std::lock_guard<std::mutex> guard(report_lock);
        leak_report += line;
        leak_report += '\n';
        leak_count += count;
}

namespace zel
{

std::vector<std::string> dmesg()
{
        std::vector<std::string> lines;
        struct log_line line;
        u64 next = log_next_seq();
        // Starts at the oldest line the log can still hold. The test avoids unsigned wrap-around
        // while fewer lines than that were logged; if LOG_BUF_LINES were 4, next 10 would start at
        // 6 and next 3 at 0.
        u64 seq = next > LOG_BUF_LINES ? next - LOG_BUF_LINES : 0;

        for (; seq < next; seq++)
                if (log_read_line(seq, &line) == 0)
                        lines.push_back(line.text);
        return lines;
}

bool dmesg_contains(const char *text)
{
        return log_contains(text, -1);
}

machine::machine() : running_(false)
{
        int ret = machine_boot();

        // A machine that is already running gives -EBUSY, so two zel::machine objects that both
        // still run end the program here.
        if (ret) {
                fprintf(stderr, "zel::machine: boot failed (%d)\n", ret);
                abort();
        }
        running_ = true;
}

machine::~machine()
{
        // After shutdown() another machine may have been booted; running_ keeps this destructor
        // from stopping that one.
        if (running_)
                machine_shutdown();
}

std::string machine::shutdown()
{
        if (running_) {
                machine_shutdown();
                running_ = false;
        }
        return machine_leak_report();
}

void machine::set_time_scale(double scale)
{
        time_set_scale(scale);
}

} // namespace zel
