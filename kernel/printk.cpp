// The kernel log: a ring of lines with their levels, and its copy.
//
// One host mutex guards the ring; printk formats outside it. A line without
// its newline stays open so that continuations (KERN_CONT, or no level) can
// join it; it is copied out once it is closed or a new line begins.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "kernel/init.h"
#include "kernel/printk.h"
#include "kernel/time.h"

namespace
{

struct log_rec {
        int level;
        u64 seq;
        u64 time_ns; // layer time the line began
        std::string text;
};

std::mutex log_mu; // guards everything below
std::deque<log_rec> ring;
u64 next_seq;
bool last_open;    // the newest line has no newline yet
FILE *copy_out;    // ZEL_LOG target, or NULL
bool copy_is_file; // copy_out was opened by us

void copy_line(const log_rec &r)
{
        if (!copy_out)
                return;
        fprintf(copy_out, "<%d>[%5llu.%06llu] %s\n", r.level,
                (unsigned long long)(r.time_ns / 1000000000ULL),
                (unsigned long long)(r.time_ns / 1000ULL % 1000000ULL), r.text.c_str());
        fflush(copy_out);
}

// Closes the open line, if any. Called with log_mu held.
void close_open_line(void)
{
        if (last_open && !ring.empty())
                copy_line(ring.back());
        last_open = false;
}

void new_line(int level, const char *text, size_t len)
{
        close_open_line();
        ring.push_back(log_rec{level, next_seq++, zel_clock_ns(), std::string(text, len)});
        while (ring.size() > LOG_BUF_LINES)
                ring.pop_front();
}

void append_line(const char *text, size_t len)
{
        std::string &t = ring.back().text;
        size_t room = LOG_LINE_MAX - 1 > t.size() ? LOG_LINE_MAX - 1 - t.size() : 0;
        t.append(text, len < room ? len : room);
}

// Reads the level markers at the start of `fmt`: the level (or -1 for
// none) and whether the text continues the open line.
const char *parse_level(const char *fmt, int *level, bool *cont)
{
        *level = -1;
        *cont = false;
        while (fmt[0] == KERN_SOH[0] && fmt[1]) {
                char c = fmt[1];
                if (c >= '0' && c <= '7')
                        *level = c - '0';
                else if (c == 'c')
                        *cont = true;
                else if (c == 'd')
                        *level = DEFAULT_MESSAGE_LOGLEVEL;
                else
                        break;
                fmt += 2;
        }
        return fmt;
}

} // namespace

int vprintk(const char *fmt, va_list args)
{
        char buf[LOG_LINE_MAX];
        int level;
        bool cont;

        fmt = parse_level(fmt, &level, &cont);
        int n = vsnprintf(buf, sizeof(buf), fmt, args);
        if (n < 0)
                return 0;
        size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;

        std::lock_guard<std::mutex> g(log_mu);
        bool joins = last_open && !ring.empty() && (cont || level < 0);
        if (level < 0)
                level = joins ? ring.back().level : DEFAULT_MESSAGE_LOGLEVEL;
        const char *p = buf, *end = buf + len;
        while (p < end) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
                size_t seg = nl ? (size_t)(nl - p) : (size_t)(end - p);
                if (joins)
                        append_line(p, seg);
                else
                        new_line(level, p, seg);
                joins = false;
                last_open = true;
                if (nl)
                        close_open_line();
                p += seg + (nl ? 1 : 0);
        }
        return (int)len;
}

int printk(const char *fmt, ...)
{
        va_list ap;
        va_start(ap, fmt);
        int n = vprintk(fmt, ap);
        va_end(ap);
        return n;
}

int log_read_line(u64 seq, struct log_line *out)
{
        std::lock_guard<std::mutex> g(log_mu);
        if (ring.empty() || seq < ring.front().seq || seq > ring.back().seq)
                return -ENOENT;
        const log_rec &r = ring[(size_t)(seq - ring.front().seq)];
        out->level = r.level;
        out->seq = r.seq;
        snprintf(out->text, sizeof(out->text), "%s", r.text.c_str());
        return 0;
}

u64 log_next_seq(void)
{
        std::lock_guard<std::mutex> g(log_mu);
        return next_seq;
}

void log_clear(void)
{
        std::lock_guard<std::mutex> g(log_mu);
        close_open_line();
        ring.clear();
}

bool log_contains(const char *text, int level)
{
        std::lock_guard<std::mutex> g(log_mu);
        for (const log_rec &r : ring)
                if ((level < 0 || r.level == level) && r.text.find(text) != std::string::npos)
                        return true;
        return false;
}

// A fresh machine starts with an empty log and opens its copy.
static void printk_boot(void)
{
        std::lock_guard<std::mutex> g(log_mu);
        ring.clear();
        next_seq = 0;
        last_open = false;
        const char *dest = getenv("ZEL_LOG");
        if (!dest || !*dest)
                return;
        if (!strcmp(dest, "stderr")) {
                copy_out = stderr;
                copy_is_file = false;
                return;
        }
        copy_out = fopen(dest, "a");
        copy_is_file = copy_out != nullptr;
}

static void printk_shutdown(void)
{
        std::lock_guard<std::mutex> g(log_mu);
        close_open_line();
        if (copy_is_file)
                fclose(copy_out);
        copy_out = nullptr;
        copy_is_file = false;
}

ZEL_SUBSYS(printk, SUBSYS_ORDER_PRINTK, printk_boot, printk_shutdown);
