#pragma once

#include "logger.h"

#include <QMutex>

#include <atomic>

class QDateTime;

// Base of every appender: owns the threshold and the write lock, so a subclass only says how
// one record is written.
class AbstractAppender
{
public:
    AbstractAppender() = default;
    virtual ~AbstractAppender() = default;

    AbstractAppender(const AbstractAppender &) = delete;
    AbstractAppender &operator=(const AbstractAppender &) = delete;

    Logger::LogLevel detailsLevel() const;
    void setDetailsLevel(Logger::LogLevel level);
    void setDetailsLevel(const QString &level);

    void write(const QDateTime &timestamp, Logger::LogLevel level, const char *file, int line,
               const char *function, const QString &category, const QString &message);

    // Whether a record of the level would be written now; the logger asks before a record is
    // built, so records nobody writes cost next to nothing.
    bool takes(Logger::LogLevel level) const;

protected:
    // Returns once no record that was being written when it was called is still being written:
    // every record is written under the write lock, which this takes and gives back. Not for a
    // thread that is writing a record itself.
    void waitForRecordsUnderWay();

    virtual void append(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                        int line, const char *function, const QString &category,
                        const QString &message) = 0;
    // False while the destination cannot take anything (a console that is not there).
    virtual bool isWritable() const;

private:
    QMutex m_writeMutex;
    std::atomic<int> m_detailsLevel{Logger::Debug};
};
