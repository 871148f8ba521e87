#include "rollingfileappender.h"

#include "logclock.h"
#include "logrename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <vector>

namespace {

// A roll-over that finds the finished period's name taken gives the file the first free
// number after it: core.log.2024-03-04.1, .2, and so on up to this.
constexpr int kMaxNumberedName = 999;

// Nothing at all holds the name, not even a link to nowhere.
bool nameIsFree(const QString &path)
{
    const QFileInfo info(path);
    return !info.exists() && !info.isSymLink();
}

// The name the finished file takes: the period's, or when that is taken (the clock was set
// back to a period rolled once already) the first free numbered one. Empty when none is free.
QString freeNameFor(const QString &dated)
{
    if (nameIsFree(dated))
        return dated;
    for (int number = 1; number <= kMaxNumberedName; ++number) {
        const QString numbered = dated + QLatin1Char('.') + QString::number(number);
        if (nameIsFree(numbered))
            return numbered;
    }
    return QString();
}

// The period a dated file holds, from what its name has after the log file's: the suffix of
// the pattern, or that suffix and a number as freeNameFor gives it. Invalid for anything else.
QDateTime periodOfSuffix(const QString &suffix, const QString &pattern)
{
    const QDateTime plain = QDateTime::fromString(suffix, pattern);
    if (plain.isValid())
        return plain;
    const int dot = suffix.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return QDateTime();
    const QString number = suffix.mid(dot + 1);
    bool isNumber = false;
    const int value = number.toInt(&isNumber);
    // Only the numbers freeNameFor writes, as it writes them.
    if (!isNumber || value < 1 || value > kMaxNumberedName || number != QString::number(value))
        return QDateTime();
    return QDateTime::fromString(suffix.left(dot), pattern);
}

QString patternFor(RollingFileAppender::DatePattern frequency)
{
    switch (frequency) {
    case RollingFileAppender::Minutely:
        return QStringLiteral("'.'yyyy-MM-dd-hh-mm");
    case RollingFileAppender::Hourly:
        return QStringLiteral("'.'yyyy-MM-dd-hh");
    case RollingFileAppender::HalfDaily:
        return QStringLiteral("'.'yyyy-MM-dd-a");
    case RollingFileAppender::Weekly:
        // Qt 5 has no week-number letter: "ww" stays literal text, so the suffix changes
        // only with the year.
        return QStringLiteral("'.'yyyy-ww");
    case RollingFileAppender::Monthly:
        return QStringLiteral("'.'yyyy-MM");
    case RollingFileAppender::Daily:
    default:
        return QStringLiteral("'.'yyyy-MM-dd");
    }
}

} // namespace

RollingFileAppender::RollingFileAppender(const QString &fileName)
    : FileAppender(fileName)
{}

RollingFileAppender::DatePattern RollingFileAppender::datePattern() const
{
    QMutexLocker locker(&m_rollingMutex);
    return m_frequency;
}

void RollingFileAppender::setDatePattern(DatePattern pattern)
{
    const int value = static_cast<int>(pattern);
    const DatePattern frequency = (value < Minutely || value > Monthly) ? Daily : pattern;
    setDatePatternString(patternFor(frequency));

    QMutexLocker locker(&m_rollingMutex);
    m_frequency = frequency;
    computeRollOverTime();
}

void RollingFileAppender::setDatePattern(const QString &pattern)
{
    setDatePatternString(pattern);

    QMutexLocker locker(&m_rollingMutex);
    computeFrequency();
    computeRollOverTime();
}

QString RollingFileAppender::datePatternString() const
{
    QMutexLocker locker(&m_rollingMutex);
    return m_datePatternString;
}

void RollingFileAppender::setDatePatternString(const QString &pattern)
{
    QMutexLocker locker(&m_rollingMutex);
    m_datePatternString = pattern;
}

void RollingFileAppender::setLogFilesLimit(int limit)
{
    QMutexLocker locker(&m_rollingMutex);
    m_logFilesLimit = limit;
}

int RollingFileAppender::logFilesLimit() const
{
    QMutexLocker locker(&m_rollingMutex);
    return m_logFilesLimit;
}

QDateTime RollingFileAppender::nextRollOverTime() const
{
    QMutexLocker locker(&m_rollingMutex);
    return m_rollOverTime;
}

QString RollingFileAppender::rollOverSuffix() const
{
    QMutexLocker locker(&m_rollingMutex);
    return m_rollOverSuffix;
}

void RollingFileAppender::computeFrequency()
{
    // The finest offset that changes the pattern's text tells how often the suffix changes.
    const QDateTime reference(QDate(1999, 1, 1), QTime(0, 0, 0, 0), Qt::LocalTime);
    const QString referenceText = reference.toString(m_datePatternString);
    const QDateTime probes[] = {reference.addSecs(60),    reference.addSecs(3600),
                                reference.addSecs(43200), reference.addDays(1),
                                reference.addDays(7),     reference.addMonths(1)};
    for (int i = 0; i < 6; ++i) {
        if (probes[i].toString(m_datePatternString) != referenceText) {
            m_frequency = static_cast<DatePattern>(i);
            return;
        }
    }
}

RollingFileAppender::Period RollingFileAppender::currentPeriod() const
{
    // The period is the one the existing file was last written in, so a file left over from
    // an earlier run still gets that day's suffix. A time stamp from the future is not trusted.
    const QDateTime now = LogClock::now();
    QDateTime base = now;
    const QFileInfo info(fileName());
    if (info.isFile()) {
        const QDateTime modified = info.lastModified();
        if (modified.isValid() && modified <= now)
            base = modified;
    }

    const QDate date = base.date();
    const QTime time = base.time();
    QDateTime start;
    QDateTime next;
    switch (m_frequency) {
    case Minutely:
        start = QDateTime(date, QTime(time.hour(), time.minute(), 0, 0));
        next = start.addSecs(60);
        break;
    case Hourly:
        start = QDateTime(date, QTime(time.hour(), 0, 0, 0));
        next = start.addSecs(3600);
        break;
    case HalfDaily:
        start = QDateTime(date, QTime(time.hour() < 12 ? 0 : 12, 0, 0, 0));
        next = start.addSecs(43200);
        break;
    case Weekly:
        // dayOfWeek is 1 (Monday) to 7 (Sunday); weeks start on Sunday.
        start = QDateTime(date.addDays(-(date.dayOfWeek() % 7)), QTime(0, 0, 0, 0));
        next = start.addDays(7);
        break;
    case Monthly:
        start = QDateTime(QDate(date.year(), date.month(), 1), QTime(0, 0, 0, 0));
        next = start.addMonths(1);
        break;
    case Daily:
    default:
        start = QDateTime(date, QTime(0, 0, 0, 0));
        next = start.addDays(1);
        break;
    }

    return Period{start, next, start.toString(m_datePatternString)};
}

void RollingFileAppender::computeRollOverTime()
{
    setPeriod(currentPeriod());
}

void RollingFileAppender::setPeriod(const Period &period)
{
    m_rollOverTime = period.end;
    // Comparing local times makes Qt consult the time-zone database on every call; the hot
    // path compares instants instead.
    m_rollOverMs = period.end.toMSecsSinceEpoch();
    // A whole period before its start: a clock set back only a little (a few minutes past a
    // midnight it reached early) goes on in the period it is in.
    const qint64 startMs = period.start.toMSecsSinceEpoch();
    m_clockBackMs = startMs - (m_rollOverMs - startMs);
    m_rollOverSuffix = period.suffix;
}

void RollingFileAppender::append(const QDateTime &timestamp, Logger::LogLevel level,
                                 const char *file, int line, const char *function,
                                 const QString &category, const QString &message)
{
    // Hot path: one clock reading and two comparisons while no roll-over is due. The write
    // lock of the caller keeps rollOver and followClockBack the only writers of the period
    // meanwhile.
    if (!m_rollOverTime.isNull()) {
        const qint64 nowMs = LogClock::now().toMSecsSinceEpoch();
        if (m_rollOverMs < nowMs)
            rollOver();
        else if (nowMs < m_clockBackMs)
            followClockBack();
    }

    FileAppender::append(timestamp, level, file, line, function, category, message);
}

void RollingFileAppender::rollOver()
{
    // Records a log pass gathered belong to the file as it is now, and their write dates it as
    // it would have been dated had they been written one by one.
    flush();
    const QString name = fileName();
    QString finishedSuffix;
    {
        QMutexLocker locker(&m_rollingMutex);
        const Period current = currentPeriod();
        // The file still belongs to the remembered period (its last write was in it): keep
        // writing to it until a record lands in the new period. Without a file there is
        // nothing to rename and the new period simply begins.
        if (current.suffix == m_rollOverSuffix || !QFile::exists(name)) {
            setPeriod(current);
            return;
        }
        // The remembered period stays until the rename succeeds: its roll-over time has passed,
        // so every record tries again, and the file cannot end up with a later period's date.
        finishedSuffix = m_rollOverSuffix;
    }

    closeFile();

    // What holds the period's name is never replaced: it may be the same period's records,
    // rolled once already before the clock was set back.
    const QString target = freeNameFor(name + finishedSuffix);
    // On failure (on Windows a viewer holding the file blocks the rename) the file stays
    // closed; the record that follows reopens it under its plain name and logging goes on
    // there. The next attempt waits a while: whatever holds the file rarely lets go at once,
    // and each attempt closes and reopens the file under the logger's lock.
    if (target.isEmpty() || !logrename::renameFile(name, target)) {
        QMutexLocker locker(&m_rollingMutex);
        m_rollOverMs = LogClock::now().toMSecsSinceEpoch() + kRenameRetryMs;
        return;
    }

    {
        // With the file gone the period comes from the clock: the new file belongs to the
        // record about to be written. The old file's last write may lie in a period between
        // the two (records were sparse, or renames failed for a while), and that date would
        // be wrong for the new file.
        QMutexLocker locker(&m_rollingMutex);
        computeRollOverTime();
    }
    reopenFile();
    removeOldFiles(finishedSuffix);
}

// The clock reads more than a whole period before the period remembered: that came from a
// clock far ahead (the service started while it was, or it ran past a midnight), and its end
// would be as far away, with no roll-over until then. The file goes on as the period the
// clock is in, as it would after a start at this time: it keeps its records and takes that
// period's name when the period ends.
void RollingFileAppender::followClockBack()
{
    QMutexLocker locker(&m_rollingMutex);
    computeRollOverTime();
}

void RollingFileAppender::removeOldFiles(const QString &rolledSuffix)
{
    const int limit = logFilesLimit();
    if (limit <= 1)
        return;

    const QFileInfo current(fileName());
    const QString baseName = current.fileName();
    const QString pattern = datePatternString();
    const QFileInfoList candidates =
        current.absoluteDir().entryInfoList(QStringList{baseName + QLatin1Char('*')}, QDir::Files);

    // Only names whose remainder reads as a period of the pattern (with or without a number)
    // are ours to prune: the file being written (empty remainder) and companions such as
    // core.log.bak are left alone. The limit counts periods: the files of one period go
    // together.
    QMap<QDateTime, QStringList> periods;
    for (const QFileInfo &candidate : candidates) {
        const QString candidateName = candidate.fileName();
        const int at = candidateName.indexOf(baseName);
        if (at < 0)
            continue;
        const QDateTime period = periodOfSuffix(candidateName.mid(at + baseName.size()), pattern);
        if (period.isValid())
            periods[period].append(candidate.absoluteFilePath());
    }

    // Which periods are the newest. The dates in the names are the periods of the records the
    // files hold, but a clock gave them, and a clock can be wrong: a day it ran far ahead leaves
    // core.log.2099-01-01, and a dead battery sets it back years behind the files there. By date
    // alone such a file stays the newest for good, and every day the day just ended is pruned
    // at once. So the order is:
    // - the period this roll-over has just finished is the newest, whatever the dates say: it
    //   holds the last records before the file being written;
    // - periods later than the one now beginning were dated by a clock ahead of the present
    //   one, before it was put back: older than every period up to now;
    // - otherwise, the later date is the newer.
    // The files' modification times would not help: the same clock set them, and copies and
    // backups change them. The order of the roll-overs themselves is known for the one just
    // made; the earlier ones would need a record of their own that outlives the process.
    const QDateTime rolled = QDateTime::fromString(rolledSuffix, pattern);
    const QDateTime present = QDateTime::fromString(rollOverSuffix(), pattern);
    const auto rank = [&](const QDateTime &period) {
        if (period == rolled)
            return 2;
        return present.isValid() && period > present ? 0 : 1;
    };
    std::vector<QDateTime> newestFirst(periods.keyBegin(), periods.keyEnd());
    std::sort(newestFirst.begin(), newestFirst.end(), [&](const QDateTime &a, const QDateTime &b) {
        const int rankA = rank(a);
        const int rankB = rank(b);
        return rankA != rankB ? rankA > rankB : a > b;
    });

    for (std::size_t i = std::size_t(limit - 1); i < newestFirst.size(); ++i) {
        for (const QString &path : periods.value(newestFirst[i]))
            QFile::remove(path);
    }
}
