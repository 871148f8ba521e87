/*
 * Both GoogleTest printers write through the stream operator, which adds the quotes.
 */
#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// Readable values in test failures.
inline std::ostream &operator<<(std::ostream &stream, const QString &text)
{
    return stream << '"' << text.toStdString() << '"';
}

// GoogleTest finds PrintTo through the argument's own namespace.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *stream)
{
    *stream << text;
}
// The joined list is quoted once: a and b give {"a, b"}.
inline void PrintTo(const QStringList &list, std::ostream *stream)
{
    *stream << '{' << list.join(QStringLiteral(", ")) << '}';
}
QT_END_NAMESPACE
