#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Percentiles of a set of latencies measured in nanoseconds, shown in microseconds.
struct ApiLatencySummary
{
    std::size_t count = 0;
    double p50Us = 0;
    double p99Us = 0;
    double meanUs = 0;

    // Nearest-rank percentiles; an empty set gives all zeros.
    static ApiLatencySummary of(std::vector<std::int64_t> nanoseconds);
};

// Monotonic time in nanoseconds, the clock every stamp of the harness uses.
std::int64_t apiNowNs();

// Waits, serving nothing, until the condition holds or the time is up.
bool apiWaitUntil(const std::function<bool()> &condition, int timeoutMs);
