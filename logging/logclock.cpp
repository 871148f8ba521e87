#include "logclock.h"

#include <QElapsedTimer>

#include <atomic>

namespace {

std::atomic<LogClock::NowFunction> nowOverride{nullptr};
std::atomic<LogClock::MillisecondsFunction> monotonicOverride{nullptr};

qint64 realMonotonicMs()
{
    static const QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

} // namespace

namespace LogClock {

QDateTime now()
{
    if (NowFunction fn = nowOverride.load(std::memory_order_acquire))
        return fn();
    return QDateTime::currentDateTime();
}

qint64 monotonicMs()
{
    if (MillisecondsFunction fn = monotonicOverride.load(std::memory_order_acquire))
        return fn();
    return realMonotonicMs();
}

void setNowForTesting(NowFunction fn)
{
    nowOverride.store(fn, std::memory_order_release);
}

void setMonotonicForTesting(MillisecondsFunction fn)
{
    monotonicOverride.store(fn, std::memory_order_release);
}

} // namespace LogClock
