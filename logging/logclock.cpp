#include "logclock.h"

#include <QElapsedTimer>

#include <atomic>
#include <limits>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX // std::numeric_limits<>::min() below
#endif
#include <windows.h>
#else
#include <time.h>
#endif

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

qint64 realCoarseMonotonicMs()
{
#if defined(Q_OS_WIN)
    return static_cast<qint64>(GetTickCount64());
#elif defined(CLOCK_MONOTONIC_COARSE)
    // The kernel's tick, read without the time stamp counter: a few nanoseconds.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#else
    return realMonotonicMs();
#endif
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

qint64 coarseMonotonicMs()
{
    if (MillisecondsFunction fn = monotonicOverride.load(std::memory_order_acquire))
        return fn();
    return realCoarseMonotonicMs();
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
