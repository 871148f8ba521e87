/*
 * Filters records by level and writes them one at a time: write() drops a record below the
 * threshold without locking, and otherwise holds the mutex for the whole append() call.
 */
#include "abstractappender.h"

#include <QMutexLocker>

Logger::LogLevel AbstractAppender::detailsLevel() const
{
    // Relaxed order is enough because the level stands alone: no other data is published through
    // it.
    return static_cast<Logger::LogLevel>(m_detailsLevel.load(std::memory_order_relaxed));
}

void AbstractAppender::setDetailsLevel(Logger::LogLevel level)
{
    m_detailsLevel.store(level, std::memory_order_relaxed);
}

void AbstractAppender::setDetailsLevel(const QString &level)
{
    setDetailsLevel(Logger::levelFromString(level));
}

bool AbstractAppender::takes(Logger::LogLevel level) const
{
    // A level equal to the threshold passes; isWritable() is asked only after the level test
    // succeeds.
    return static_cast<int>(level) >= static_cast<int>(detailsLevel()) && isWritable();
}

bool AbstractAppender::isWritable() const
{
    return true;
}

void AbstractAppender::write(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                             int line, const char *function, const QString &category,
                             const QString &message)
{
    if (static_cast<int>(level) < static_cast<int>(detailsLevel()))
        return;

    // The mutex is not recursive, so an append() that calls write() or setFormat() on its own
    // appender can deadlock.
    QMutexLocker locker(&m_writeMutex);
    append(timestamp, level, file, line, function, category, message);
}

void AbstractAppender::waitForRecordsUnderWay()
{
    // Records that start later are not waited for, so a caller must put replacement state in place
    // first, as setFormat() does.
    QMutexLocker locker(&m_writeMutex);
}
