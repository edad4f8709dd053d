// The fault plan: armed rules, call and hit counters, the sweep.
//
// The plan lives behind one host mutex; should_fail() (inline, kernel/fault.h)
// only takes it when the relaxed flag `zel_fault_plan_active` says some rule
// is armed or counting is on, so an unarmed layer pays one load and a branch
// per fault point.
#include "kernel/fault.h"

#include "kernel/init.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{

struct fault_rule {
        std::string point; // a point or "alloc"
        std::string name;  // empty with !has_name
        bool has_name;
        unsigned long nth;  // the matching call that fails first (1-based)
        unsigned long seen; // matching calls since arming
        unsigned int flags;
        long value;
        bool spent; // a FAULT_ONCE rule that fired
};

struct fault_counter {
        unsigned long calls;
        unsigned long hits;
};

// Guards everything below except the flags.
std::mutex plan_lock;
std::vector<fault_rule> rules;
// Keyed by (point, name); name "" for calls without one.
std::map<std::pair<std::string, std::string>, fault_counter> counters;
bool counting;

// True while fault_sweep() runs: machine boot then keeps the plan.
std::atomic<bool> sweep_running;

const char *const alloc_points[] = {"kmalloc", "vmalloc",    "page",
                                    "mempool", "kmem_cache", "bio_alloc"};

bool is_alloc_point(const std::string &point)
{
        for (const char *p : alloc_points)
                if (point == p)
                        return true;
        return false;
}

// True when a call of `point` belongs to `selector` (a point or "alloc").
bool point_matches(const std::string &selector, const std::string &point)
{
        return selector == point || (selector == "alloc" && is_alloc_point(point));
}

// Recomputes zel_fault_plan_active; plan_lock held. A spent rule keeps the
// counters running until it is disarmed, so a test can read what happened
// after it.
void update_active_locked()
{
        __atomic_store_n(&zel_fault_plan_active, counting || !rules.empty(), __ATOMIC_RELAXED);
}

// Empties the plan; plan_lock held.
void reset_locked()
{
        rules.clear();
        counters.clear();
        counting = false;
        update_active_locked();
}

// Sums the counters selected by point (or class, NULL: all) and name (NULL: all).
fault_counter sum_counters(const char *point, const char *name)
{
        std::lock_guard<std::mutex> guard(plan_lock);
        fault_counter sum = {0, 0};

        for (const auto &[key, c] : counters) {
                if (point && !point_matches(point, key.first))
                        continue;
                if (name && key.second != name)
                        continue;
                sum.calls += c.calls;
                sum.hits += c.hits;
        }
        return sum;
}

void fault_boot()
{
        if (sweep_running.load())
                return;
        std::lock_guard<std::mutex> guard(plan_lock);
        reset_locked();
}

} // namespace

ZEL_SUBSYS(fault, SUBSYS_ORDER_FAULT, fault_boot, nullptr);

bool zel_fault_plan_active;

bool zel_fault_check(const char *point, const char *name, long *value)
{
        std::lock_guard<std::mutex> guard(plan_lock);
        const std::string p(point);
        const std::string n(name ? name : "");
        bool fail = false;

        for (fault_rule &r : rules) {
                if (r.spent || !point_matches(r.point, p))
                        continue;
                if (r.has_name && r.name != n)
                        continue;
                r.seen++;
                if (r.seen < r.nth || fail)
                        continue;
                // This rule fires; later matching rules still count the call.
                fail = true;
                if (value)
                        *value = r.value;
                if (!(r.flags & FAULT_REPEAT))
                        r.spent = true;
        }
        fault_counter &c = counters[{p, n}];
        c.calls++;
        if (fail)
                c.hits++;
        return fail;
}

int fault_arm_value(const char *point, const char *name, unsigned long nth, unsigned int flags,
                    long value)
{
        if (!point || !nth)
                return -EINVAL;
        std::lock_guard<std::mutex> guard(plan_lock);
        rules.push_back({point, name ? name : "", name != NULL, nth, 0, flags, value, false});
        update_active_locked();
        return 0;
}

int fault_arm(const char *point, const char *name, unsigned long nth, unsigned int flags)
{
        return fault_arm_value(point, name, nth, flags, 0);
}

void fault_disarm(const char *point, const char *name)
{
        std::lock_guard<std::mutex> guard(plan_lock);

        std::erase_if(rules, [&](const fault_rule &r) {
                return r.point == point && (!name || (r.has_name && r.name == name));
        });
        update_active_locked();
}

void fault_reset(void)
{
        std::lock_guard<std::mutex> guard(plan_lock);
        reset_locked();
}

void fault_count_calls(bool on)
{
        std::lock_guard<std::mutex> guard(plan_lock);
        counting = on;
        update_active_locked();
}

unsigned long fault_calls(const char *point, const char *name)
{
        return sum_counters(point, name).calls;
}

unsigned long fault_hits(const char *point, const char *name)
{
        return sum_counters(point, name).hits;
}

int fault_sweep(const char *point, const char *name, void (*scenario)(void *data), void *data,
                int max_runs)
{
        int runs = -1;

        sweep_running.store(true);
        for (int n = 1; n <= max_runs; n++) {
                fault_reset();
                fault_arm(point, name, n, FAULT_ONCE);
                scenario(data);
                if (!fault_hits(NULL, NULL)) {
                        runs = n;
                        break;
                }
        }
        fault_reset();
        sweep_running.store(false);
        return runs;
}
