#include "abstractstringappender.h"

#include "formatparser.h"
#include "functionname.h"
#include "recordrenderer.h"

#include <QReadLocker>
#include <QWriteLocker>

#include <utility>

AbstractStringAppender::AbstractStringAppender()
{
    setFormat(QStringLiteral("%{time}{yyyy-MM-ddTHH:mm:ss.zzz} [%{type:-7}] <%{function}> "
                             "%{message}\n"));
}

AbstractStringAppender::~AbstractStringAppender() = default;

QString AbstractStringAppender::format() const
{
    QReadLocker locker(&m_formatLock);
    return m_format;
}

void AbstractStringAppender::setFormat(const QString &format)
{
    std::shared_ptr<const ParsedFormat> replaced;
    {
        QWriteLocker locker(&m_formatLock);
        m_format = format;
        std::shared_ptr<const ParsedFormat> parsed = parsedFormat(format);
        m_ownFormat.store(parsed.get(), std::memory_order_release);
        replaced = std::exchange(m_currentFormat, std::move(parsed));
    }
    // A record being written on another thread may still use the format replaced; records are
    // written under the write lock, so once that has been free the format can go.
    if (replaced && replaced != m_currentFormat)
        waitForRecordsUnderWay();
}

int AbstractStringAppender::keptFormatCount() const
{
    QReadLocker locker(&m_formatLock);
    QMutexLocker parsedLocker(&m_parsedFormatMutex);
    return (m_currentFormat ? 1 : 0) +
           (m_parsedFormat && m_parsedFormat != m_currentFormat ? 1 : 0);
}

void AbstractStringAppender::setFormatReadEachTime(bool each)
{
    m_formatReadEachTime = each;
}

std::shared_ptr<const AbstractStringAppender::ParsedFormat>
AbstractStringAppender::parsedFormat(const QString &format) const
{
    QMutexLocker locker(&m_parsedFormatMutex);
    // The format is usually a copy of the same string: its text is compared only when not.
    if (!m_parsedFormat || (m_parsedFormat->source.constData() != format.constData() &&
                            m_parsedFormat->source != format))
        m_parsedFormat = std::make_shared<const ParsedFormat>(logformat::parseFormat(format));
    return m_parsedFormat;
}

QString AbstractStringAppender::formattedString(const QDateTime &timestamp, Logger::LogLevel level,
                                                const char *file, int line, const char *function,
                                                const QString &category,
                                                const QString &message) const
{
    QString result;
    formatRecord(result, timestamp, level, file, line, function, category, message);
    return result;
}

void AbstractStringAppender::formatRecord(QString &result, const QDateTime &timestamp,
                                          Logger::LogLevel level, const char *file, int line,
                                          const char *function, const QString &category,
                                          const QString &message) const
{
    // Without a format() of its own, the format set last is used as it stands, unlocked.
    std::shared_ptr<const ParsedFormat> held;
    const ParsedFormat *parsed = m_ownFormat.load(std::memory_order_acquire);
    if (m_formatReadEachTime) {
        held = parsedFormat(format());
        parsed = held.get();
    }
    logformat::renderRecord(result, *parsed, timestamp, level, file, line, function, category,
                            message);
}

QString AbstractStringAppender::stripFunctionName(const char *function)
{
    return logformat::strippedFunctionName(function);
}
