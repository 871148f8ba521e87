#pragma once

#include "abstractappender.h"

#include <QByteArray>
#include <QReadWriteLock>
#include <QString>

// An appender that writes each record as text expanded from a format string with
// placeholders such as %{time}{yyyy-MM-dd}, %{type:-7}, %{function} and %{message}.
class AbstractStringAppender : public AbstractAppender
{
public:
    AbstractStringAppender();

    virtual QString format() const;
    void setFormat(const QString &format);

    static QString stripFunctionName(const char *function);

protected:
    QString formattedString(const QDateTime &timestamp, Logger::LogLevel level, const char *file,
                            int line, const char *function, const QString &category,
                            const QString &message) const;

private:
    static QByteArray qCleanupFuncinfo(const char *function);

    QString m_format;
    mutable QReadWriteLock m_formatLock;
};
