/*
 * Tracks one loss from the first failed attempt to recovery on two clocks: monotonic milliseconds
 * pace the retries, while log-clock moments date the lost records for the message.
 */
#include "lostrecords.h"

#include "logclock.h"

bool LostRecords::attemptFailed(const QString &reason, qint64 nowMs)
{
    const bool starts = !m_active;
    m_active = true;
    m_reason = reason;
    // Each failure moves the retry on: one at 5000 keeps retryDue() false until 6000.
    m_retryAtMs = nowMs + kRetryMs;
    return starts;
}

void LostRecords::add(qint64 records)
{
    if (records <= 0)
        return;
    const QDateTime now = LogClock::now();
    if (m_records == 0)
        m_first = now;
    m_last = now;
    m_records += records;
}

QString LostRecords::text(const QDateTime &now) const
{
    const QString first = momentText(m_first, now);
    const QString last = momentText(m_last, now);
    // Compared as printed, so losses within one second read "at", not "between" two equal times.
    const QString when = first == last ? QStringLiteral("at %1").arg(first)
                                       : QStringLiteral("between %1 and %2").arg(first, last);
    // One arg() call fills all three in a single pass, so a %1 inside the reason stays untouched.
    return QStringLiteral("%1 could not be written %2: %3")
        .arg(recordCountText(m_records), when, m_reason);
}

void LostRecords::end()
{
    *this = LostRecords();
}

QString recordCountText(qint64 records)
{
    return records == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(records);
}

QString momentText(const QDateTime &moment, const QDateTime &now)
{
    return moment.toString(moment.date() == now.date() ? QStringLiteral("HH:mm:ss")
                                                       : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
