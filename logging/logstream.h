#pragma once

#include "quotedtext.h"

#include <QDebug>
#include <QString>

// The stream form of a record (LOG_INFO(category) << ...): it prints exactly what a QDebug on
// the record's text prints, a space after every item and strings in quotes, but writes the
// common items (C strings, QStrings, integers, bools, quoted texts) straight into the text
// instead of through a QTextStream. Any other item goes through a QDebug of its own, so every
// type a debug stream can print prints the same here.
class LogStream
{
public:
    explicit LogStream(QString *text)
        : text(text)
    {}

    LogStream &operator<<(const char *s)
    {
        appendUtf8(s);
        return space();
    }
    LogStream &operator<<(const QString &s)
    {
        QuotedText::appendQuoted(*text, s);
        return space();
    }
    LogStream &operator<<(const QuotedText &quoted)
    {
        text->append(quoted.text());
        return space();
    }
    LogStream &operator<<(bool b)
    {
        text->append(b ? QLatin1String("true") : QLatin1String("false"));
        return space();
    }
    LogStream &operator<<(int n) { return number(qlonglong(n)); }
    LogStream &operator<<(unsigned int n) { return number(qulonglong(n)); }
    LogStream &operator<<(long n) { return number(qlonglong(n)); }
    LogStream &operator<<(unsigned long n) { return number(qulonglong(n)); }
    LogStream &operator<<(long long n) { return number(qlonglong(n)); }
    LogStream &operator<<(unsigned long long n) { return number(qulonglong(n)); }

    template<typename T>
    LogStream &operator<<(const T &value)
    {
        QDebug(text) << value; // appends the item and its space
        return *this;
    }

private:
    // ASCII, the usual case, is appended without a converted copy first.
    void appendUtf8(const char *s);
    LogStream &number(qlonglong n);
    LogStream &number(qulonglong n);
    LogStream &space()
    {
        text->append(QLatin1Char(' '));
        return *this;
    }

    QString *const text;
};
