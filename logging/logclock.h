#pragma once

#include <QDateTime>

// Where the logging classes read the time. Production code always uses the real clocks; tests
// replace them to drive roll-over and timing deterministically.
namespace LogClock {

using NowFunction = QDateTime (*)();
using MillisecondsFunction = qint64 (*)();

// The current local date and time.
QDateTime now();
// A monotonic millisecond count, for elapsed times.
qint64 monotonicMs();
// A monotonic millisecond count of its own, coarser (a few milliseconds) and cheaper to read:
// for what is paced by the second and asked on every record. Not to be compared with
// monotonicMs(). A test's replacement of that one replaces this too.
qint64 coarseMonotonicMs();

// Passing nullptr restores the real clock.
void setNowForTesting(NowFunction fn);
void setMonotonicForTesting(MillisecondsFunction fn);

} // namespace LogClock
