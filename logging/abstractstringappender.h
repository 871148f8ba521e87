#pragma once

#include "abstractappender.h"

#include <QMutex>
#include <QReadWriteLock>
#include <QString>

#include <atomic>
#include <memory>

namespace logformat {
struct ParsedFormat;
}

// An appender that writes each record as text expanded from a format string with
// placeholders such as %{time}{yyyy-MM-dd}, %{type:-7}, %{function} and %{message}. The
// format language is read in formatparser.cpp and laid out in recordrenderer.cpp; this class
// keeps an appender's format and its parsed form.
class AbstractStringAppender : public AbstractAppender
{
public:
    AbstractStringAppender();
    ~AbstractStringAppender() override;

    virtual QString format() const;
    void setFormat(const QString &format);

    static QString stripFunctionName(const char *function);

protected:
    // The formats this appender keeps parsed: the one in use, and the one last asked for.
    int keptFormatCount() const;

    // For a subclass whose format() may give another format at any time: each record then
    // asks it. Otherwise records use the format given to setFormat.
    void setFormatReadEachTime(bool each);

    QString formattedString(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                            int line, const char *function, const QString &category,
                            const QString &message) const;
    // The same into text, whose room is kept and reused.
    void formatRecord(QString &text, const QDateTime &timestamp, Logger::LogLevel level,
                      const char *file, int line, const char *function, const QString &category,
                      const QString &message) const;

private:
    using ParsedFormat = logformat::ParsedFormat;
    std::shared_ptr<const ParsedFormat> parsedFormat(const QString &format) const;

    QString m_format;
    mutable QReadWriteLock m_formatLock;
    // The format set last, which records read through m_ownFormat without a lock.
    std::shared_ptr<const ParsedFormat> m_currentFormat;
    std::atomic<const ParsedFormat *> m_ownFormat{nullptr};
    bool m_formatReadEachTime = false;

    // The last format string seen by formattedString, already split into placeholders. Formats
    // change rarely, so each record only compares the string instead of parsing it again.
    mutable std::shared_ptr<const ParsedFormat> m_parsedFormat;
    mutable QMutex m_parsedFormatMutex;
};
