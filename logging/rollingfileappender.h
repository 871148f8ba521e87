#pragma once

#include "fileappender.h"

#include <QDateTime>
#include <QMutex>
#include <QString>

// A file appender that starts a new file whenever a calendar period ends: the finished file
// gets the period's date suffix (core.log -> core.log.2024-03-05) and the dated files of old
// periods beyond the limit are removed. A name already taken is never replaced: the file takes
// the next free number (core.log.2024-03-05.1), which counts as the same period.
class RollingFileAppender : public FileAppender
{
public:
    // A fixed underlying type, so that any int may be passed (unknown values act as Daily).
    enum DatePattern : int { Minutely = 0, Hourly, HalfDaily, Daily, Weekly, Monthly };

    // After a failed roll-over rename, how long logging goes on in the plain file before the
    // next attempt.
    static constexpr qint64 kRenameRetryMs = 60000;

    explicit RollingFileAppender(const QString &fileName = QString());

    DatePattern datePattern() const;
    void setDatePattern(DatePattern pattern);
    void setDatePattern(const QString &pattern);
    QString datePatternString() const;

    // At most limit - 1 periods' dated files are kept beside the file being written; 0 and 1
    // keep all.
    void setLogFilesLimit(int limit);
    int logFilesLimit() const;

    // For tests: the computed roll-over state.
    QDateTime nextRollOverTime() const;
    QString rollOverSuffix() const;

protected:
    void append(const QDateTime &timestamp, Logger::LogLevel level, const char *file, int line,
                const char *function, const QString &category, const QString &message) override;

private:
    // A calendar period: the suffix of its file and the times it starts and ends.
    struct Period
    {
        QDateTime start;
        QDateTime end;
        QString suffix;
    };

    void setDatePatternString(const QString &pattern);
    // These expect the rolling lock to be held by their caller.
    void computeFrequency();
    Period currentPeriod() const;
    void setPeriod(const Period &period);
    void computeRollOverTime();
    void rollOver();
    void followClockBack();
    // rolledSuffix: the suffix of the period the roll-over has just finished.
    void removeOldFiles(const QString &rolledSuffix);

    QString m_datePatternString;
    DatePattern m_frequency = Daily;
    QDateTime m_rollOverTime;
    qint64 m_rollOverMs = 0;
    // A clock that reads earlier than this has been put back from far ahead of the period.
    qint64 m_clockBackMs = 0;
    QString m_rollOverSuffix;
    int m_logFilesLimit = 0;
    mutable QMutex m_rollingMutex;
};
