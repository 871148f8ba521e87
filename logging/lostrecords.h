#pragma once

#include <QDateTime>
#include <QString>

// The records a log file could not take, from the first failed write until writing works again:
// how many, when, and why; and when the next attempt is due. Attempts are paced, so that a disk
// that stays full costs a failing system call a second rather than one a record.
class LostRecords
{
public:
    // How long after a failed attempt the next one comes.
    static constexpr qint64 kRetryMs = 1000;

    // Whether records are being lost now.
    bool active() const { return m_active; }

    // An attempt to write (or to open the file again) failed at nowMs, on the monotonic clock.
    // True when that starts a loss; the next attempt is due kRetryMs later.
    bool attemptFailed(const QString &reason, qint64 nowMs);
    bool retryDue(qint64 nowMs) const { return nowMs >= m_retryAtMs; }

    // Records that could not be written, now (on the log clock).
    void add(qint64 records);
    qint64 count() const { return m_records; }

    // For the line that tells of them, written at now: "312 records could not be written between
    // 10:02:11 and 10:04:40: No space left on device".
    QString text(const QDateTime &now) const;

    // Writing works again, and the loss has been told.
    void end();

private:
    bool m_active = false;
    qint64 m_records = 0;
    QDateTime m_first;
    QDateTime m_last;
    QString m_reason;
    qint64 m_retryAtMs = 0;
};

// "1 record", "312 records".
QString recordCountText(qint64 records);
// A moment as a reader of the log looks for it beside a line written at now: the time of day,
// and the date as well when it is another day's.
QString momentText(const QDateTime &moment, const QDateTime &now);
