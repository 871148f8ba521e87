#pragma once

#include "logclock.h"

#include <QDateTime>
#include <QtGlobal>

// The log's two clocks, the wall clock and the monotonic one, in place of the real ones while an
// object of this class lives: the test sets now and monotonicMs as it goes.
class FakeClocks
{
public:
    explicit FakeClocks(const QDateTime &start)
    {
        now = start;
        monotonicMs = 0;
        LogClock::setNowForTesting(&readNow);
        LogClock::setMonotonicForTesting(&readMonotonic);
    }
    ~FakeClocks()
    {
        LogClock::setNowForTesting(nullptr);
        LogClock::setMonotonicForTesting(nullptr);
    }
    FakeClocks(const FakeClocks &) = delete;
    FakeClocks &operator=(const FakeClocks &) = delete;

    inline static QDateTime now;
    inline static qint64 monotonicMs = 0;

private:
    static QDateTime readNow() { return now; }
    static qint64 readMonotonic() { return monotonicMs; }
};
