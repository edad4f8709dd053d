// kor-agent's command-line values and failure reports: one parser of sizes
// for every option that takes one, and the JSON object a failed command
// prints under --json.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace kor
{

// "1M", "64KiB", "256kb", "4096", "2G" -> bytes: a whole number with an
// optional K, M or G (any case), alone or followed by "iB" or "B", all
// powers of 1024. Throws agent_error naming `what` (the option) and what it
// expected for anything else, an empty text or a value past 2^63.
uint64_t parse_size(const std::string &text, const char *what);

// Throws when `path`, the output of option `what` ("--out"), exists (as
// anything, a link included) and `force` is false: a backup never
// overwrites a file unasked. Never sleeps.
void refuse_existing(const char *what, const std::string &path, bool force);

// "EIO", "ENOSPC" ... for an errno value; "" for 0, "E<n>" when unnamed.
std::string errno_name(int err);

// The report of failure `e` of command `cmd`: {"ok": false, "cmd", "error"
// (the full message), "errno" (its number, 0 when no call failed),
// "errno_name", "session_error" (the driver's text, "" when none)}.
nlohmann::json failure_json(const std::string &cmd, const std::exception &e);

} // namespace kor
