#include "consoleappender.h"

#include <QByteArray>

#include <iostream>

ConsoleAppender::ConsoleAppender()
{
    setFormatReadEachTime(true);
    setFormat(QStringLiteral("[%{type:-7}] <%{function}> %{message}\n"));
}

void ConsoleAppender::ignoreEnvironmentPattern(bool ignore)
{
    m_ignoreEnvPattern = ignore;
}

QString ConsoleAppender::format() const
{
    // Read every time, so a pattern exported while the program runs (e.g. from a debugger)
    // takes effect at once.
    const QString envPattern = QString::fromLocal8Bit(qgetenv("QT_MESSAGE_PATTERN"));
    if (!m_ignoreEnvPattern && !envPattern.isEmpty())
        return envPattern + QLatin1Char('\n');
    return AbstractStringAppender::format();
}

void ConsoleAppender::append(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                             int line, const char *function, const QString &category,
                             const QString &message)
{
    // Once the stream has failed (no console, as for a service) it writes nothing more; the
    // record need not be formatted for it.
    if (!isWritable())
        return;
    const QByteArray text =
        formattedString(timestamp, level, file, line, function, category, message).toLocal8Bit();
    std::cerr.write(text.constData(), text.size());
    std::cerr.flush();
}

bool ConsoleAppender::isWritable() const
{
    return std::cerr.good();
}
