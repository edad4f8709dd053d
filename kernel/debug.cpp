// Debug checks: sleeping in atomic context, held locks and lock order.
//
// Lock classes are interned by name for the life of the program (static locks
// cache their class across machines); the order graph between them and their
// interrupt-usage marks are reset at each boot. The graph lives behind one
// host mutex, taken only when a task acquires a lock while it holds others.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
// Selects __sanitizer_symbolize_pc in format_stack, which the sanitizer runtime provides. Without
// it, backtrace_symbols does the work.
#define ZEL_HAVE_SANITIZER 1
#endif

#include "kernel/sched_internal.h"

#include "kernel/debug.h"
#include "kernel/init.h"
#include "kernel/printk.h"
#include "kernel/rcu_gp.h"
#include "kernel/sched.h"

// Bounds both the array in stack_trace and the backtrace() call that fills it; frames further out
// are dropped.
#define STACK_DEPTH 24

namespace
{

// Holds raw addresses only. Names are looked up in format_stack when a report is written, so
// recording an edge does not pay for them.
struct stack_trace {
        void *pc[STACK_DEPTH];
        int depth = 0;
};

// The first observation of "from is held while to is taken".
struct lock_edge {
        struct lock_class *to;
        // Copied, not reached through the task, because an edge stays until the next debug_boot
        // and the task may have ended by then.
        char comm[TASK_COMM_LEN];
        pid_t pid;
        std::string held; // the task's held locks at that moment
        stack_trace stack;
};

} // namespace

// Locks with the same name share one class, so an order seen on one pair of locks is checked
// against every pair with those names. `after` holds the outgoing edges: A's list contains B once
// some task took B while holding A.
struct lock_class {
        std::string name;
        std::vector<lock_edge> after;          // guarded by graph_mu
        std::atomic<bool> used_in_irq{false};  // taken in completion context; set under graph_mu
        std::atomic<bool> used_irqs_on{false}; // taken in process context with interrupts on
        stack_trace irq_stack, irqs_on_stack;  // first such uses; graph_mu
};

namespace
{

std::mutex graph_mu; // guards classes and every class's graph fields
// Interned for the program's life (reachable, never destroyed).
std::unordered_map<std::string, lock_class *> &classes =
    *new std::unordered_map<std::string, lock_class *>();
std::atomic<zel_debug_report_fn> report_hook{nullptr};

const char *kind_name(enum zel_lock_kind k)
{
        switch (k) {
        case ZEL_LOCK_SPIN:
                return "spinlock";
        case ZEL_LOCK_RWLOCK_READ:
                return "rwlock, read";
        case ZEL_LOCK_RWLOCK_WRITE:
                return "rwlock, write";
        case ZEL_LOCK_SEMAPHORE:
                return "semaphore";
        case ZEL_LOCK_RWSEM_READ:
                return "rw_semaphore, read";
        case ZEL_LOCK_RWSEM_WRITE:
                return "rw_semaphore, write";
        case ZEL_LOCK_MUTEX:
                return "mutex";
        }
        return "lock";
}

// Selects the kinds that lock_acquire passes to check_irq_usage; semaphores, rw_semaphores and
// mutexes skip that check.
[[maybe_unused]] bool is_spin_kind(enum zel_lock_kind k)
{
        return k == ZEL_LOCK_SPIN || k == ZEL_LOCK_RWLOCK_READ || k == ZEL_LOCK_RWLOCK_WRITE;
}

void capture(stack_trace *s)
{
        s->depth = backtrace(s->pc, STACK_DEPTH);
}

void format_stack(std::string &out, const stack_trace &s)
{
#ifdef ZEL_HAVE_SANITIZER
        for (int i = 1; i < s.depth; i++) {
                char buf[512];
                __sanitizer_symbolize_pc(s.pc[i], "%p %F %L", buf, sizeof(buf));
                out += "    ";
                out += buf;
                out += "\n";
        }
#else
        char **syms = backtrace_symbols(s.pc, s.depth);
        for (int i = 1; i < s.depth; i++) {
                out += "    ";
                // backtrace_symbols returns null when it cannot allocate. Each frame then shows as
                // "?", and free() accepts the null pointer.
                out += syms ? syms[i] : "?";
                out += "\n";
        }
        free(syms);
#endif
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer, so one call adds at most 1023 characters and the rest is cut off.
void appendf(std::string &out, const char *fmt, ...)
{
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        out += buf;
}

// Takes held_mu itself, so the caller must not hold it: a std::mutex cannot be locked twice by one
// thread. The lock is needed even for the current task, because lock_release may remove entries
// from another task's list.
std::string held_text(struct task_struct *t)
{
        std::string out;
        struct zel_task_private *p = t->priv;
        std::lock_guard<std::mutex> g(p->held_mu);
        if (!p->held_depth) {
                appendf(out, "no locks held by %s/%d.\n", t->comm, t->pid);
                return out;
        }
        appendf(out, "%d lock%s held by %s/%d:\n", p->held_depth, p->held_depth > 1 ? "s" : "",
                t->comm, t->pid);
        for (int i = 0; i < p->held_depth; i++)
                appendf(out, " #%d: (%s){%s}, at %p\n", i, p->held[i].map->name,
                        kind_name(p->held[i].kind), (void *)p->held[i].map);
        return out;
}

// Delivers a report: to the hook if one is set, else to stderr and abort.
void report(const std::string &text)
{
        // With a hook set this function returns, so callers have to leave their state usable and
        // decide how to go on. Without one, the process ends here.
        zel_debug_report_fn hook = report_hook.load();
        if (hook) {
                hook(text.c_str());
                return;
        }
        fputs(text.c_str(), stderr);
        fflush(stderr);
        abort();
}

// Describes the current task at the moment of the call. in_atomic() shows 1 for a raised
// preempt_count, for completion context and for a nonzero zel_rcu_depth().
std::string report_head(const char *title)
{
        struct task_struct *t = current;
        std::string out;
        appendf(out, "\n======================================================\n");
        appendf(out, "%s\n", title);
        appendf(out,
                "task: %s, pid: %d, in_atomic(): %d, irqs_disabled(): %d, in_interrupt(): %d\n",
                t->comm, t->pid, t->preempt_count > 0 || t->hardirq || zel_rcu_depth(), t->irqs_off,
                t->hardirq);
        appendf(out, "------------------------------------------------------\n");
        return out;
}

std::string current_stack_text(void)
{
        stack_trace s;
        capture(&s);
        std::string out;
        format_stack(out, s);
        return out;
}

// The atomic mappings `t` has not undone, with the place of the outermost;
// empty when there are none.
[[maybe_unused]] std::string kmap_text(struct task_struct *t)
{
        struct zel_task_private *p = t->priv;
        std::string out;

        if (!p->kmap_atomic_depth)
                return out;
        appendf(out, "%d kmap_atomic() not undone by kunmap_atomic(), the outermost taken at:\n",
                p->kmap_atomic_depth);
        // format_stack skips the first entry (the capturing frame).
        stack_trace s;
        s.pc[0] = nullptr;
        // A return address points just behind its call. One byte less falls inside the call, so
        // the lookup names the calling line and not the one after it.
        s.pc[1] = (char *)p->kmap_atomic_caller - 1;
        s.depth = 2;
        format_stack(out, s);
        return out;
}

[[maybe_unused]] lock_class *class_of(struct lockdep_map *map)
{
        // The usual path reads the cached class without graph_mu. The acquire load pairs with the
        // release store below, so a thread that sees the pointer also sees the class behind it
        // filled in.
        lock_class *c = __atomic_load_n(&map->class_cache, __ATOMIC_ACQUIRE);
        if (likely(c))
                return c;
        std::lock_guard<std::mutex> g(graph_mu);
        // Two tasks may both miss the cache for one lock. The second waits for graph_mu, finds the
        // name in the table and stores the same pointer, so a name never gets two classes.
        auto it = classes.find(map->name);
        if (it == classes.end()) {
                c = new lock_class();
                c->name = map->name;
                classes.emplace(c->name, c);
        } else {
                c = it->second;
        }
        __atomic_store_n(&map->class_cache, c, __ATOMIC_RELEASE);
        return c;
}

// Looks at direct edges only. graph_mu must be held, and the pointer is good only until the list
// grows or is cleared.
const lock_edge *find_edge(lock_class *from, lock_class *to)
{
        for (const lock_edge &e : from->after)
                if (e.to == to)
                        return &e;
        return nullptr;
}

// Depth-first search for a path from `from` to `to`; fills `path` with its
// edges. Called with graph_mu held.
bool find_path(lock_class *from, lock_class *to, std::vector<const lock_edge *> &path,
               std::vector<lock_class *> &seen)
{
        // Each class is expanded once. Where two routes meet, such as A to B to D and A to C to D,
        // D's edges would otherwise be searched twice.
        for (lock_class *s : seen)
                if (s == from)
                        return false;
        seen.push_back(from);
        for (const lock_edge &e : from->after) {
                path.push_back(&e);
                // On success the edges stay in `path` in order from the start to the target, which
                // is how check_order prints them. A dead end is popped again.
                if (e.to == to || find_path(e.to, to, path, seen))
                        return true;
                path.pop_back();
        }
        return false;
}

// Checks and records "held before taken" for every class the task holds.
[[maybe_unused]] void check_order(struct task_struct *t, lock_class *taken, struct lockdep_map *map,
                                  enum zel_lock_kind kind)
{
        // The list is copied and held_mu released before graph_mu is taken. held_text() below
        // takes held_mu while graph_mu is held, so the opposite nesting could deadlock.
        struct held_lock held[ZEL_MAX_HELD_LOCKS];
        int depth;
        {
                std::lock_guard<std::mutex> g(t->priv->held_mu);
                depth = t->priv->held_depth;
                memcpy(held, t->priv->held, sizeof(held[0]) * depth);
        }
        struct zel_task_private *p = t->priv;
        bool all_known = true;
        for (int i = 0; i < depth; i++) {
                lock_class *h = held[i].cls;
                // The two pointers select one of 64 slots, and a later pair with the same slot
                // replaces the earlier one. The slot's pointers are compared in full, so a
                // collision costs only a look at the graph. The second loop has to use the same
                // formula, or entries would be stored where this one does not look.
                unsigned slot = (unsigned)(((uintptr_t)h >> 4) ^ ((uintptr_t)taken >> 6)) % 64;
                if (h != taken &&
                    !(p->order_cache[slot][0] == h && p->order_cache[slot][1] == taken))
                        all_known = false;
        }
        if (all_known)
                return;

        std::string text;
        {
                // Search and insertion share one hold of graph_mu. Two tasks taking A and B in
                // opposite orders could otherwise both find no path, and both add their edge.
                std::lock_guard<std::mutex> g(graph_mu);
                for (int i = 0; i < depth; i++) {
                        lock_class *h = held[i].cls;
                        unsigned slot =
                            (unsigned)(((uintptr_t)h >> 4) ^ ((uintptr_t)taken >> 6)) % 64;
                        // A class gets no edge to itself, so nesting two different locks of one
                        // name is not judged here. Taking the same exclusive lock twice is caught
                        // earlier, in lock_acquire.
                        if (h == taken)
                                continue;
                        // This order was checked when its edge was added, so only the task's cache
                        // needs filling.
                        if (find_edge(h, taken)) {
                                p->order_cache[slot][0] = h;
                                p->order_cache[slot][1] = taken;
                                continue;
                        }
                        std::vector<const lock_edge *> path;
                        std::vector<lock_class *> seen;
                        // The search goes from the lock being taken to the one held. If a task
                        // once took B while holding A, the graph has A -> B. A task that holds B
                        // and now takes A finds that path, and its new edge B -> A would close a
                        // cycle.
                        if (find_path(taken, h, path, seen)) {
                                text = report_head("WARNING: possible circular locking "
                                                   "dependency detected");
                                appendf(text, "%s/%d is trying to take (%s){%s} at %p\n", t->comm,
                                        t->pid, taken->name.c_str(), kind_name(kind), (void *)map);
                                appendf(text,
                                        "while holding (%s), the reverse of an order "
                                        "already seen.\n\n",
                                        h->name.c_str());
                                appendf(text, "the new order: (%s) -> (%s), by %s/%d here:\n",
                                        h->name.c_str(), taken->name.c_str(), t->comm, t->pid);
                                text += current_stack_text();
                                appendf(text, "\nthe existing order:");
                                appendf(text, " (%s)", taken->name.c_str());
                                for (const lock_edge *e : path)
                                        appendf(text, " -> (%s)", e->to->name.c_str());
                                appendf(text, "\n");
                                lock_class *from = taken;
                                for (const lock_edge *e : path) {
                                        appendf(text, "\n(%s) -> (%s) first seen by %s/%d, %s",
                                                from->name.c_str(), e->to->name.c_str(), e->comm,
                                                e->pid, e->held.c_str());
                                        format_stack(text, e->stack);
                                        from = e->to;
                                }
                                appendf(text, "\n");
                                // The edge that would close the cycle is neither added nor cached.
                                // The graph therefore stays free of cycles, and the same pair is
                                // reported again the next time it occurs. Held locks further up
                                // the list are not looked at in this call.
                                break;
                        }
                        lock_edge e;
                        e.to = taken;
                        memcpy(e.comm, t->comm, TASK_COMM_LEN);
                        e.pid = t->pid;
                        capture(&e.stack);
                        // Does not include the lock being taken, because lock_acquired() adds that
                        // one later.
                        e.held = held_text(t);
                        h->after.push_back(std::move(e));
                        p->order_cache[slot][0] = h;
                        p->order_cache[slot][1] = taken;
                }
        }
        // Delivered after graph_mu is released. A hook that took a tracked lock could otherwise
        // come back here and wait for graph_mu forever.
        if (!text.empty()) {
                text += held_text(t);
                report(text);
        }
}

// A spinlock taken in completion context must have interrupts off wherever
// process context takes it.
[[maybe_unused]] void check_irq_usage(struct task_struct *t, lock_class *c, struct lockdep_map *map,
                                      bool trylock)
{
        bool in_irq = t->hardirq;
        // A trylock cannot wait for the interrupt, so it does not count.
        bool irqs_on = !t->hardirq && !t->irqs_off && !trylock;
        // Goes on only if this use sets a mark the class does not have yet, so repeated uses of
        // the same sort avoid graph_mu. If a class is marked used_in_irq, taking it again in
        // completion context returns here, while its first taking with interrupts on continues.
        if ((!in_irq || c->used_in_irq.load()) && (!irqs_on || c->used_irqs_on.load()))
                return;
        std::string text;
        {
                std::lock_guard<std::mutex> g(graph_mu);
                // Tested again under graph_mu, because another task may have set the mark in
                // between; its stack, the first one, is then kept.
                if (in_irq && !c->used_in_irq) {
                        c->used_in_irq = true;
                        capture(&c->irq_stack);
                }
                if (irqs_on && !c->used_irqs_on) {
                        c->used_irqs_on = true;
                        capture(&c->irqs_on_stack);
                }
                // One mark alone is no problem. With both, a completion could interrupt a task
                // that holds the lock and then wait for it, while the holder cannot run to release
                // it.
                if (!(c->used_in_irq && c->used_irqs_on))
                        return;
                text = report_head("WARNING: inconsistent lock state");
                appendf(text,
                        "(%s) at %p is taken in completion context and in process "
                        "context with interrupts on.\n",
                        c->name.c_str(), (void *)map);
                appendf(text, "\nfirst taken in completion context:\n");
                format_stack(text, c->irq_stack);
                appendf(text, "\nfirst taken with interrupts on:\n");
                format_stack(text, c->irqs_on_stack);
                c->used_in_irq = false; // report a class once
                c->used_irqs_on = false;
        }
        text += held_text(t);
        report(text);
}

// Compares the lock's own map and not its class, so two locks with the same name are told apart.
bool holds_instance(struct task_struct *t, const struct lockdep_map *map)
{
        std::lock_guard<std::mutex> g(t->priv->held_mu);
        for (int i = 0; i < t->priv->held_depth; i++)
                if (t->priv->held[i].map == map)
                        return true;
        return false;
}

[[maybe_unused]] bool remove_held(struct task_struct *t, struct lockdep_map *map)
{
        struct zel_task_private *p = t->priv;
        std::lock_guard<std::mutex> g(p->held_mu);
        // Searches from the newest entry, because a lock taken several times, for example by a
        // reader, has several entries and one release undoes one of them. Locks may be released in
        // any order.
        for (int i = p->held_depth - 1; i >= 0; i--) {
                if (p->held[i].map != map)
                        continue;
                // Closes the gap and keeps the order of taking: with held_depth 3 and i == 1, 3 -
                // 1 - 1 = 1 entry moves down. Removing the newest entry moves nothing.
                memmove(&p->held[i], &p->held[i + 1], sizeof(p->held[0]) * (p->held_depth - i - 1));
                p->held_depth--;
                return true;
        }
        return false;
}

// The test's acquire hook. `hook_armed` keeps the unhooked path free of
// read-modify-writes; `hook_running` counts the calls under way, so that a
// hook is never removed under a task still in it.
std::atomic<bool> hook_armed{false};
std::atomic<zel_lock_hook_fn> hook_fn{nullptr};
std::atomic<void *> hook_data{nullptr};
std::atomic<int> hook_running{0};
// Set while this thread runs the hook. Locks that the hook takes do not call it again, and a hook
// can tell zel_lock_set_acquire_hook() that it is removing itself.
thread_local bool in_hook = false;

[[maybe_unused]] void run_acquire_hook(const struct lockdep_map *map)
{
        if (!hook_armed.load(std::memory_order_relaxed) || in_hook)
                return;
        // Counted before hook_fn is read. The remover clears hook_fn first and then reads the
        // counter, so either it sees this call and waits, or this call loads null and does
        // nothing.
        hook_running.fetch_add(1);
        zel_lock_hook_fn fn = hook_fn.load();
        if (fn) {
                in_hook = true;
                fn(map, hook_data.load());
                in_hook = false;
        }
        hook_running.fetch_sub(1);
}

} // namespace

// ---------------------------------------------------------------- lock hooks

void lock_acquire(struct lockdep_map *map, enum zel_lock_kind kind, bool trylock)
{
#ifdef ZEL_DEBUG_CHECKS
        // A map without a name is not tracked. lock_acquired() and lock_release() make the same
        // test, so the three agree. This function only checks; the held list changes in the other
        // two.
        if (!map->name)
                return;
        if (!trylock)
                run_acquire_hook(map);
        struct task_struct *t = current;
        lock_class *c = class_of(map);
        if (is_spin_kind(kind))
                check_irq_usage(t, c, map, trylock);
        // A trylock fails instead of waiting, so it cannot be the waiting side of a deadlock and
        // adds no edge. Once lock_acquired() has recorded it, it counts as held for the locks
        // taken after it.
        if (trylock)
                return;
        // Semaphores and the read kinds can admit more than one holder, so taking them again is
        // not reported. Any other kind is reported if this task already has an entry for the same
        // lock, whatever kind that entry has.
        if (kind != ZEL_LOCK_SEMAPHORE && kind != ZEL_LOCK_RWLOCK_READ &&
            kind != ZEL_LOCK_RWSEM_READ && holds_instance(t, map)) {
                std::string text = report_head("WARNING: recursive locking detected");
                appendf(text, "%s/%d is trying to take (%s){%s} at %p, which it holds already.\n",
                        t->comm, t->pid, map->name, kind_name(kind), (void *)map);
                text += current_stack_text();
                text += held_text(t);
                report(text);
                // Reached only with a report hook set; no order is recorded for this attempt.
                return;
        }
        check_order(t, c, map, kind);
#else
        (void)map;
        (void)kind;
        (void)trylock;
#endif
}

void lock_acquired(struct lockdep_map *map, enum zel_lock_kind kind)
{
#ifdef ZEL_DEBUG_CHECKS
        if (!map->name)
                return;
        struct task_struct *t = current;
        struct zel_task_private *p = t->priv;
        lock_class *c = class_of(map);
        {
                std::lock_guard<std::mutex> g(p->held_mu);
                // The array has a fixed size, and a full list ends the process even with a report
                // hook set. Leaving the lock out would make later checks and releases work from an
                // incomplete list.
                if (p->held_depth == ZEL_MAX_HELD_LOCKS) {
                        fprintf(stderr, "BUG: %s/%d holds more than %d locks\n", t->comm, t->pid,
                                ZEL_MAX_HELD_LOCKS);
                        abort();
                }
                p->held[p->held_depth++] = held_lock{map, c, kind};
        }
#else
        (void)map;
        (void)kind;
#endif
}

void lock_release(struct lockdep_map *map)
{
#ifdef ZEL_DEBUG_CHECKS
        if (!map->name)
                return;
        if (remove_held(current, map))
                return;
        // An up() by another task releases the holder's entry.
        struct find {
                struct lockdep_map *map;
                bool done;
        } f = {map, false};
        sched_for_each_task(
            [](struct task_struct *t, void *arg) {
                    // `done` stops the removal after one entry. Several tasks may hold the same
                    // lock, as with readers, and one release must undo only one of them. If no
                    // task has an entry, nothing changes.
                    auto *f = static_cast<struct find *>(arg);
                    if (!f->done)
                            f->done = remove_held(t, f->map);
            },
            &f);
#else
        (void)map;
#endif
}

// Answers from the held list, which lock_acquired() fills only with ZEL_DEBUG_CHECKS. Without it
// the answer is false even for a lock the task has taken.
bool lock_is_held(const struct lockdep_map *map)
{
        return holds_instance(current, map);
}

int lockdep_depth(void)
{
        struct zel_task_private *p = current->priv;
        std::lock_guard<std::mutex> g(p->held_mu);
        return p->held_depth;
}

// Returns the full length of the text, like snprintf, so a result of `len` or more means that the
// copy was cut. With `len` 0 the buffer is not touched.
int debug_format_held_locks(struct task_struct *t, char *buf, size_t len)
{
        std::string s = held_text(t);
        if (len)
                snprintf(buf, len, "%s", s.c_str());
        return (int)s.size();
}

void debug_show_held_locks(struct task_struct *t)
{
        fputs(held_text(t).c_str(), stderr);
}

void debug_show_all_locks(void)
{
        fprintf(stderr, "\nShowing all locks held in the system:\n");
        sched_for_each_task([](struct task_struct *t, void *) { debug_show_held_locks(t); },
                            nullptr);
}

// Empties the list without reporting anything; debug_check_no_locks_held() is the function that
// complains, and it needs the list still intact.
void lockdep_task_exit(struct task_struct *t)
{
        struct zel_task_private *p = t->priv;
        std::lock_guard<std::mutex> g(p->held_mu);
        p->held_depth = 0;
}

void debug_check_no_locks_held(void)
{
#ifdef ZEL_DEBUG_CHECKS
        struct task_struct *t = current;
        struct zel_task_private *p = t->priv;
        // The loop only sets this flag, and the text is built after held_mu is released, because
        // held_text() takes that mutex itself.
        bool locks = false;
        {
                // A semaphore may stay down for another task to up.
                std::lock_guard<std::mutex> g(p->held_mu);
                for (int i = 0; i < p->held_depth; i++)
                        if (p->held[i].kind != ZEL_LOCK_SEMAPHORE)
                                locks = true;
        }
        if (!locks)
                return;
        std::string text = report_head("BUG: task is ending with locks still held");
        text += held_text(t);
        report(text);
#endif
}

// Returns the previous hook so that a caller can put it back. Null restores printing and aborting.
zel_debug_report_fn zel_debug_set_report_hook(zel_debug_report_fn fn)
{
        return report_hook.exchange(fn);
}

void zel_lock_set_acquire_hook(zel_lock_hook_fn fn, void *data)
{
        if (fn) {
                // The data goes in before the function and the armed flag comes last, so a task
                // that loads the new function also finds its data.
                hook_data.store(data);
                hook_fn.store(fn);
                hook_armed.store(true);
                return;
        }
        hook_armed.store(false);
        hook_fn.store(nullptr);
        // Waits until no other task is inside the hook, after which the caller may free the data.
        // A hook that removes itself is one of the running calls and would wait for its own end,
        // so that one is allowed for.
        while (hook_running.load() > (in_hook ? 1 : 0))
                std::this_thread::yield();
        hook_data.store(nullptr);
}

// ---------------------------------------------------------------- context checks

void might_sleep(void)
{
#ifdef ZEL_DEBUG_CHECKS
        struct task_struct *t = current;
        // Held locks alone do not fail this test. They are listed in the report, with any open
        // kmap_atomic(), to help find what made the context atomic.
        if (likely(!t->preempt_count && !t->hardirq && !t->irqs_off && !zel_rcu_depth()))
                return;
        std::string text = report_head("BUG: sleeping function called from invalid context");
        text += kmap_text(t);
        text += held_text(t);
        text += current_stack_text();
        report(text);
#endif
}

void zel_check_atomic_exit([[maybe_unused]] const char *where)
{
#ifdef ZEL_DEBUG_CHECKS
        struct task_struct *t = current;
        struct zel_task_private *p = t->priv;
        if (likely(!p->kmap_atomic_depth))
                return;
        std::string text = report_head("BUG: kmap_atomic() without kunmap_atomic()");
        appendf(text, "%s/%d reached %s in atomic context.\n", t->comm, t->pid, where);
        text += kmap_text(t);
        text += held_text(t);
        text += current_stack_text();
        // One report per leak: the task goes on as if the mappings were undone.
        t->preempt_count -= p->kmap_atomic_depth;
        p->kmap_atomic_depth = 0;
        p->kmap_atomic_caller = NULL;
        // Comes last because a report hook lets the task continue, and by now its counters are put
        // right. The text had to be built earlier, while the mappings were still recorded.
        report(text);
#endif
}

// Writes to stderr itself and does not go through report(), so it ends the process even when a
// report hook is set.
void zel_bug(const char *file, int line, const char *what)
{
        struct task_struct *t = current;
        std::string text;
        appendf(text, "\nkernel BUG at %s:%d: %s\n", file, line, what);
        appendf(text, "task: %s, pid: %d\n", t->comm, t->pid);
        text += held_text(t);
        text += current_stack_text();
        fputs(text.c_str(), stderr);
        fflush(stderr);
        abort();
}

// Returns the condition, so a caller can use it directly in an if, and the task goes on after a
// warning. The message goes to printk and to stderr, the stack only to stderr.
bool zel_warn_on(bool cond, const char *file, int line, const char *what)
{
        if (likely(!cond))
                return false;
        struct task_struct *t = current;
        printk(KERN_WARNING "WARNING: at %s:%d %s (%s/%d)\n", file, line, what, t->comm, t->pid);
        std::string text;
        appendf(text, "WARNING: at %s:%d %s (%s/%d)\n", file, line, what, t->comm, t->pid);
        text += current_stack_text();
        fputs(text.c_str(), stderr);
        return true;
}

// A fresh machine starts with no recorded orders.
static void debug_boot(void)
{
        std::lock_guard<std::mutex> g(graph_mu);
        // The classes themselves stay, because locks keep pointers to them in class_cache. The old
        // stacks need no clearing: they are printed only when both marks are set, and setting a
        // mark overwrites its stack.
        for (auto &kv : classes) {
                kv.second->after.clear();
                kv.second->used_in_irq = false;
                kv.second->used_irqs_on = false;
        }
}

ZEL_SUBSYS(debug, SUBSYS_ORDER_DEBUG, debug_boot, nullptr);
