/*
 * Reduces raw nanosecond samples to microsecond figures, and supplies the monotonic clock together
 * with a polling wait that counts its deadline on that same clock.
 */
#include "api_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>

namespace {

double percentileUs(const std::vector<std::int64_t> &sorted, double fraction)
{
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * sorted.size()));
    return static_cast<double>(sorted[std::max<std::size_t>(rank, 1) - 1]) / 1000.0;
}

} // namespace

ApiLatencySummary ApiLatencySummary::of(std::vector<std::int64_t> nanoseconds)
{
    ApiLatencySummary summary;
    if (nanoseconds.empty())
        return summary;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    summary.count = nanoseconds.size();
    summary.p50Us = percentileUs(nanoseconds, 0.50);
    summary.p99Us = percentileUs(nanoseconds, 0.99);
    // The 0.0 start makes the sum a double, so large totals cannot overflow an integer.
    summary.meanUs = std::accumulate(nanoseconds.begin(), nanoseconds.end(), 0.0) /
                     static_cast<double>(nanoseconds.size()) / 1000.0;
    return summary;
}

std::int64_t apiNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool apiWaitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const std::int64_t deadline = apiNowNs() + std::int64_t{timeoutMs} * 1000000;
    // The condition is tested before the clock, so even a zero timeout gets one check.
    while (!condition()) {
        if (apiNowNs() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
