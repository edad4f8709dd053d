// kor-agent's command-line values and failure reports (see args.h).
#include "agent/args.h"

#include "agent/libagent.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace kor
{

namespace
{

// The shift of a unit text ("", "K", "MiB", "gb" ...); -1 when it is none.
int unit_shift(std::string unit)
{
        for (char &c : unit)
                c = (char)tolower((unsigned char)c);
        if (unit.empty() || unit == "b")
                return 0;
        static const char prefixes[] = "kmg";
        // An empty unit has returned by now; strchr would find its terminating NUL at index 3 and
        // give a shift of 40.
        const char *p = strchr(prefixes, unit[0]);
        if (!p)
                return -1;
        std::string rest = unit.substr(1);
        if (!rest.empty() && rest != "b" && rest != "ib")
                return -1;
        // k is at index 0 and gives 10 (1024), m gives 20, g gives 30.
        return 10 * (int)(p - prefixes + 1);
}

} // namespace

uint64_t parse_size(const std::string &text, const char *what)
{
        std::string expected = std::string(what) + ": '" + text +
                               "' is not a size: expected a whole number of bytes with an "
                               "optional K, M or G (KiB, MiB, GiB; KB, MB, GB), e.g. 256K or 1M";
        size_t digits = 0;
        while (digits < text.size() && isdigit((unsigned char)text[digits]))
                digits++;
        // Nineteen digits reach at most 9999999999999999999, below 2^64, so stoull cannot
        // overflow; leading zeros count as digits too.
        if (digits == 0 || digits > 19)
                throw agent_error(expected);
        int shift = unit_shift(text.substr(digits));
        if (shift < 0)
                throw agent_error(expected);
        uint64_t v = std::stoull(text.substr(0, digits));
        // Compared before the shift, which would drop high bits silently. For G the limit is 2^63
        // >> 30 = 8589934592, and that value itself still passes.
        if (v > (UINT64_C(1) << 63) >> shift)
                throw agent_error(std::string(what) + ": " + text + " is too large");
        return v << shift;
}

void refuse_existing(const char *what, const std::string &path, bool force)
{
        struct stat st;
        // lstat does not follow links, so a dangling link counts as existing too.
        if (!force && lstat(path.c_str(), &st) == 0)
                throw agent_error(std::string(what) + " " + path +
                                  " exists already: add --force to overwrite it");
}

std::string errno_name(int err)
{
        // glibc's name for 0 is "0", not an empty text.
        if (err == 0)
                return "";
        const char *n = strerrorname_np(err);
        return n ? n : "E" + std::to_string(err);
}

nlohmann::json failure_json(const std::string &cmd, const std::exception &e)
{
        nlohmann::json j = {{"ok", false}, {"cmd", cmd}, {"error", e.what()}};
        // Any other exception type gives null here and reports errno 0 with empty texts, so the
        // object has the same keys for every failure.
        const auto *ae = dynamic_cast<const agent_error *>(&e);
        int err = ae ? ae->err() : 0;
        j["errno"] = err;
        j["errno_name"] = errno_name(err);
        j["session_error"] = ae ? ae->session_text() : "";
        return j;
}

} // namespace kor
