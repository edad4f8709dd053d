// What every benchmark of driver_bench shares: one fixed workload per
// benchmark (Iterations(1), manual time) whose figures are user counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>

namespace bench
{

// The workload took `seconds` for `ops` requests: the iteration time and the
// ns_per_op and ops_per_s counters.
inline void set_time(benchmark::State &state, double seconds, uint64_t ops)
{
        state.SetIterationTime(seconds);
        state.counters["ns_per_op"] = seconds * 1e9 / (double)ops;
        state.counters["ops_per_s"] = (double)ops / seconds;
}

// Runs `body` once as the benchmark's workload; a failed agent call or I/O
// (its reason returned, or thrown) ends the benchmark with that reason.
template <class F> void once(benchmark::State &state, F body)
{
        for (auto _ : state) {
                try {
                        const char *err = body();
                        if (err)
                                state.SkipWithError(err);
                } catch (const std::exception &e) {
                        state.SkipWithError(e.what());
                }
        }
}

} // namespace bench
