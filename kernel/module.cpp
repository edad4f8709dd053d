// The module loader: a registry of the modules linked into the program, and
// their loading, references and unloading.
//
// refcnt is the whole state a reference needs: 0 while the module is
// unloaded or going away, 1 + references while it is coming or live. So
// try_module_get() is one increment-unless-zero and rmmod() claims an unused
// module with one exchange of 1 for 0.

#include "kernel/module.h"

#include <mutex>
#include <vector>

#include "kernel/debug.h"
#include "kernel/init.h"
#include "kernel/machine.h"
#include "kernel/printk.h"

namespace
{

// Registry, filled before main() runs and never changed afterwards.
struct module *modules_head;

// Serialises insmod, rmmod and rmmod_all; guards load_order and every
// module's state transitions.
std::mutex module_mutex;
std::vector<struct module *> load_order; // loaded modules, oldest first

void set_state(struct module *mod, enum module_state state)
{
        __atomic_store_n(&mod->state, state, __ATOMIC_RELEASE);
}

enum module_state get_state(const struct module *mod)
{
        return __atomic_load_n(&mod->state, __ATOMIC_ACQUIRE);
}

// Runs the exit of a module claimed for unloading (refcnt already 0).
// module_mutex held.
void unload_locked(struct module *mod)
{
        set_state(mod, MODULE_STATE_GOING);
        if (mod->exit)
                mod->exit();
        set_state(mod, MODULE_STATE_UNFORMED);
        for (auto it = load_order.begin(); it != load_order.end(); ++it) {
                if (*it == mod) {
                        load_order.erase(it);
                        break;
                }
        }
}

} // namespace

bool zel_module_register(struct module *mod)
{
        mod->state = MODULE_STATE_UNFORMED;
        mod->next = modules_head;
        modules_head = mod;
        return true;
}

bool zel_module_set_init(struct module *mod, int (*fn)(void))
{
        mod->init = fn;
        return true;
}

bool zel_module_set_exit(struct module *mod, void (*fn)(void))
{
        mod->exit = fn;
        return true;
}

bool zel_module_set_image_reset(struct module *mod, void (*fn)(void))
{
        mod->image_reset = fn;
        return true;
}

bool zel_module_set_info(struct module *mod, const char *tag, const char *value)
{
        if (!strcmp(tag, "license"))
                mod->license = value;
        else if (!strcmp(tag, "description"))
                mod->description = value;
        else if (!strcmp(tag, "version"))
                mod->version = value;
        else if (!strcmp(tag, "author"))
                mod->author = value;
        return true;
}

struct module *find_module(const char *name)
{
        if (!name)
                return NULL;
        for (struct module *mod = modules_head; mod; mod = mod->next)
                if (!strncmp(mod->name, name, MODULE_NAME_LEN))
                        return mod;
        return NULL;
}

bool try_module_get(struct module *mod)
{
        if (!mod)
                return true;
        return atomic_inc_not_zero(&mod->refcnt);
}

void __module_get(struct module *mod)
{
        if (mod)
                atomic_inc(&mod->refcnt);
}

void module_put(struct module *mod)
{
        if (!mod)
                return;
        // The last count belongs to the loader: a put that takes it is unbalanced.
        WARN_ON(atomic_dec_return(&mod->refcnt) <= 0);
}

unsigned int module_refcount(struct module *mod)
{
        int count = mod ? atomic_read(&mod->refcnt) : 0;

        return count > 0 ? (unsigned int)(count - 1) : 0;
}

bool module_is_live(struct module *mod)
{
        enum module_state state;

        if (!mod)
                return true;
        state = get_state(mod);
        return state == MODULE_STATE_LIVE || state == MODULE_STATE_COMING;
}

int insmod(const char *name)
{
        struct module *mod;
        int ret;

        might_sleep();
        std::lock_guard<std::mutex> guard(module_mutex);
        mod = find_module(name);
        if (!mod)
                return -ENOENT;
        if (get_state(mod) != MODULE_STATE_UNFORMED)
                return -EEXIST;

        if (mod->image_reset)
                mod->image_reset();
        set_state(mod, MODULE_STATE_COMING);
        atomic_set(&mod->refcnt, 1);
        ret = mod->init ? mod->init() : 0;
        if (ret < 0) {
                int left = atomic_xchg(&mod->refcnt, 0);

                if (left != 1)
                        printk(KERN_WARNING "%s: failed init left %d references behind\n",
                               mod->name, left - 1);
                set_state(mod, MODULE_STATE_UNFORMED);
                return ret;
        }
        if (ret > 0)
                printk(KERN_WARNING "%s: init returned %d, it should return 0 or -errno\n",
                       mod->name, ret);
        set_state(mod, MODULE_STATE_LIVE);
        load_order.push_back(mod);
        return 0;
}

int rmmod(const char *name)
{
        struct module *mod;

        might_sleep();
        std::lock_guard<std::mutex> guard(module_mutex);
        mod = find_module(name);
        if (!mod || get_state(mod) != MODULE_STATE_LIVE)
                return -ENOENT;
        // A module that can be loaded but has no exit can never be removed.
        if (mod->init && !mod->exit)
                return -EBUSY;
        if (atomic_cmpxchg(&mod->refcnt, 1, 0) != 1)
                return -EBUSY;
        unload_locked(mod);
        return 0;
}

int rmmod_all(void)
{
        int leaked = 0;

        might_sleep();
        std::lock_guard<std::mutex> guard(module_mutex);
        while (!load_order.empty()) {
                struct module *mod = load_order.back();
                int refs = atomic_xchg(&mod->refcnt, 0) - 1;

                if (refs > 0) {
                        machine_report_leak(refs, "module %s unloaded with %d references held",
                                            mod->name, refs);
                        leaked += refs;
                }
                unload_locked(mod);
        }
        return leaked;
}

// Whatever a machine loaded goes with it.
static void module_shutdown(void)
{
        rmmod_all();
}

ZEL_SUBSYS(module, SUBSYS_ORDER_MODULE, NULL, module_shutdown);
