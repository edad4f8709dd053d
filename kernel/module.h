// Modules linked into the program, loaded and unloaded by name.
//
// A module's sources declare it once, in one file:
//
//     ZEL_MODULE("zeldriver");
//     module_init(zel_init);
//     module_exit(zel_exit);
//     zel_module_image_reset(zel_reset_image);   // optional
//     MODULE_LICENSE("Proprietary");
//
// ZEL_MODULE defines the module's descriptor, THIS_MODULE in every file of the
// module, and registers it by name before main() runs. insmod(name) runs the
// image reset (so that a module loaded again in the same process starts from
// the initial values of its image) and then the init function; rmmod(name) runs
// the exit function once nothing holds a reference. A program that links
// several modules (a test) declares the others with ZEL_MODULE_AS and the
// *_for forms of the macros. The layer's own code is built in: its operations
// tables have a NULL owner and never name THIS_MODULE.
//
// References: while a module is loaded (and while its init runs) a reference
// is taken with try_module_get(); open files of a device whose operations the
// module owns hold one each. rmmod() refuses with -EBUSY while any is held.
#pragma once

#include "kernel/types.h"
#include "kernel/atomic.h"

#define MODULE_NAME_LEN 56

enum module_state {
        MODULE_STATE_LIVE,     // loaded, init done
        MODULE_STATE_COMING,   // init running
        MODULE_STATE_GOING,    // exit running
        MODULE_STATE_UNFORMED, // not loaded
};

// A module's descriptor. Fields other than refcnt, state and the registry link
// are set before main() and never change. state changes only under the
// loader's lock; refcnt is 0 while unloaded, 1 + references while loaded.
struct module {
        char name[MODULE_NAME_LEN];
        enum module_state state = MODULE_STATE_UNFORMED;
        atomic_t refcnt = ATOMIC_INIT(0);
        int (*init)(void) = NULL;
        void (*exit)(void) = NULL;
        void (*image_reset)(void) = NULL; // restores the module's initial data before init
        const char *license = NULL;
        const char *description = NULL;
        const char *version = NULL;
        const char *author = NULL;
        struct module *next = NULL; // registry link, written before main()
};

// The descriptor of the module the including file belongs to.
extern struct module __this_module;
#define THIS_MODULE (&__this_module)

// Takes a reference unless the module is unloaded or going away. NULL (built
// in) always succeeds. Returns true when a reference was taken. Never sleeps.
bool try_module_get(struct module *mod);
// Takes a reference to a module known to be loaded. NULL is ignored.
void __module_get(struct module *mod);
// Drops a reference. NULL is ignored. Never sleeps.
void module_put(struct module *mod);
// References held on a loaded module, 0 when unloaded. Never sleeps.
unsigned int module_refcount(struct module *mod);
// True while the module's init runs or it is loaded. Never sleeps.
bool module_is_live(struct module *mod);
// The registered module called `name`, or NULL. Never sleeps.
struct module *find_module(const char *name);

// Loads module `name`: image reset, init. Returns 0, -ENOENT (no such module),
// -EEXIST (already loaded), or the init's negative result (the module then
// stays unloaded). May sleep; serialised with other loads and unloads.
int insmod(const char *name);
// Unloads module `name`: exit. Returns 0, -ENOENT (no such module or not
// loaded), or -EBUSY while references are held. May sleep; serialised.
int rmmod(const char *name);
// Unloads every loaded module, last loaded first, whatever references remain
// (the leaked ones are logged and counted). Returns the number of leaked
// references. Used by machine shutdown. May sleep.
int rmmod_all(void);

// Registry, used by the macros below before main() runs.
bool zel_module_register(struct module *mod);
bool zel_module_set_init(struct module *mod, int (*fn)(void));
bool zel_module_set_exit(struct module *mod, void (*fn)(void));
bool zel_module_set_image_reset(struct module *mod, void (*fn)(void));
bool zel_module_set_info(struct module *mod, const char *tag, const char *value);

#define __ZEL_MOD_CAT2(a, b) a##b
#define __ZEL_MOD_CAT(a, b)  __ZEL_MOD_CAT2(a, b)
#define __ZEL_MOD_UNIQUE(p)  __ZEL_MOD_CAT(p, __LINE__)

#define ZEL_MODULE_AS(sym, modname)                                                                \
        struct module sym = {.name = modname};                                                     \
        [[maybe_unused]] static const bool __ZEL_MOD_UNIQUE(__zel_module_reg_) =                   \
            zel_module_register(&(sym))
#define ZEL_MODULE(modname) ZEL_MODULE_AS(__this_module, modname)

#define module_init_for(sym, fn)                                                                   \
        [[maybe_unused]] static const bool __ZEL_MOD_UNIQUE(__zel_module_init_) =                  \
            zel_module_set_init(&(sym), fn)
#define module_exit_for(sym, fn)                                                                   \
        [[maybe_unused]] static const bool __ZEL_MOD_UNIQUE(__zel_module_exit_) =                  \
            zel_module_set_exit(&(sym), fn)
#define zel_module_image_reset_for(sym, fn)                                                        \
        [[maybe_unused]] static const bool __ZEL_MOD_UNIQUE(__zel_module_reset_) =                 \
            zel_module_set_image_reset(&(sym), fn)
#define MODULE_INFO_FOR(sym, tag, value)                                                           \
        [[maybe_unused]] static const bool __ZEL_MOD_UNIQUE(__zel_module_info_) =                  \
            zel_module_set_info(&(sym), tag, value)

#define module_init(fn)            module_init_for(__this_module, fn)
#define module_exit(fn)            module_exit_for(__this_module, fn)
#define zel_module_image_reset(fn) zel_module_image_reset_for(__this_module, fn)
#define MODULE_LICENSE(s)          MODULE_INFO_FOR(__this_module, "license", s)
#define MODULE_DESCRIPTION(s)      MODULE_INFO_FOR(__this_module, "description", s)
#define MODULE_VERSION(s)          MODULE_INFO_FOR(__this_module, "version", s)
#define MODULE_AUTHOR(s)           MODULE_INFO_FOR(__this_module, "author", s)

// Every symbol of the program is visible to every module.
#define EXPORT_SYMBOL(sym)     static_assert(true, "")
#define EXPORT_SYMBOL_GPL(sym) static_assert(true, "")
