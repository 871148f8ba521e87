#pragma once

#include "abstractstringappender.h"

// Writes records to the standard error stream. QT_MESSAGE_PATTERN, when set, replaces the
// format unless the environment is ignored.
class ConsoleAppender : public AbstractStringAppender
{
public:
    ConsoleAppender();

    void ignoreEnvironmentPattern(bool ignore);
    QString format() const override;

protected:
    void append(const QDateTime &timestamp, Logger::LogLevel level, const char *file, int line,
                const char *function, const QString &category, const QString &message) override;
    bool isWritable() const override;

private:
    bool m_ignoreEnvPattern = false;
};
