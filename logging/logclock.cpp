#include "logclock.h"

#include <QElapsedTimer>

#include <atomic>
#include <limits>

namespace {

std::atomic<LogClock::NowFunction> nowOverride{nullptr};
std::atomic<LogClock::MillisecondsFunction> monotonicOverride{nullptr};

// Reading the local time through the time-zone database costs far more than the rest of a log
// record (the C library checks the zone file on every call). The offset from UTC changes at most
// a few times a year, so it is looked up once per second and the local time is built from the
// cheap UTC clock and that offset.
std::atomic<qint64> cachedSecond{std::numeric_limits<qint64>::min()};
std::atomic<int> cachedOffset{0};

QDateTime realNow()
{
    const qint64 utcMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = utcMs / 1000;
    if (cachedSecond.load(std::memory_order_acquire) != second) {
        cachedOffset.store(QDateTime::currentDateTime().offsetFromUtc(), std::memory_order_relaxed);
        cachedSecond.store(second, std::memory_order_release);
    }
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::OffsetFromUTC,
                                          cachedOffset.load(std::memory_order_relaxed));
}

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
    return realNow();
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
