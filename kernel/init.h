// Boot and shutdown hooks of the layer's facilities.
//
// Each facility that keeps machine-wide state registers one `subsys` at static
// initialisation time with ZEL_SUBSYS. machine_boot() runs the boot hooks in
// ascending order and machine_shutdown() the shutdown hooks in descending order,
// so a test binary can boot a fresh machine again and again. Hooks run in the
// machine's own (process) context, may sleep, and are called with no lock held.
#pragma once

struct zel_subsys {
        const char *name;
        int order; // lower boots first and shuts down last
        void (*boot)(void);
        void (*shutdown)(void);
        struct zel_subsys *next;
};

// Links `s` into the registry; used by ZEL_SUBSYS, never after main() starts.
void zel_register_subsys(struct zel_subsys *s);
// Walks the registry in boot order (`reverse` false) or shutdown order.
void zel_for_each_subsys(bool reverse, void (*fn)(struct zel_subsys *s));

// Boot orders of the layer's facilities.
enum {
        SUBSYS_ORDER_DEBUG = 10,
        SUBSYS_ORDER_PRINTK = 20,
        SUBSYS_ORDER_TIME = 30,
        SUBSYS_ORDER_FAULT = 40,
        SUBSYS_ORDER_SCHED = 50,
        SUBSYS_ORDER_MM = 60,
        SUBSYS_ORDER_FS = 70,
        SUBSYS_ORDER_CHRDEV = 80,
        SUBSYS_ORDER_MODULE = 90,
        SUBSYS_ORDER_BLOCK = 100,
        SUBSYS_ORDER_DRIVERS = 110,
};

#define ZEL_SUBSYS(ident, order, boot, shutdown)                                                   \
        static struct zel_subsys ident##_subsys = {#ident, order, boot, shutdown, nullptr};        \
        static const bool ident##_registered = (zel_register_subsys(&ident##_subsys), true)
