#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>
#include <vector>

namespace logformat {

// Formats a time stamp with a QDateTime::toString pattern. Patterns made only of fixed-width
// numeric fields (such as the default yyyy-MM-ddTHH:mm:ss.zzz) are written directly, which
// spares the locale machinery on every record; any other pattern, and any time stamp the
// direct path does not cover, goes through toString.
class TimestampFormatter
{
public:
    explicit TimestampFormatter(const QString &pattern);

    QString format(const QDateTime &timestamp) const;

    // Whether the pattern is written without QDateTime::toString (a valid time always gives
    // text then).
    bool isDirect() const { return m_direct; }

    // Appends the time stamp's text; without allocating when the text has room.
    void appendTo(QString &text, const QDateTime &timestamp) const;

private:
    enum class Field : char { Literal, Year, Month, Day, Hour, Minute, Second, Millisecond };

    struct Item
    {
        Field field;
        QChar literal;
    };

    // False when the text came from toString (a year that is not four digits).
    bool appendFields(QString &text, const QDateTime &timestamp) const;
    void appendDirect(QString &text, int year, int month, int day, const QTime &time) const;
    bool compile();
    bool matchesToString() const;

    static std::atomic<quint64> nextId;

    QString m_pattern;
    const quint64 m_id;
    std::vector<Item> m_items;
    // Where the milliseconds stand in the text.
    std::vector<int> m_msecAt;
    int m_length = 0;
    bool m_direct = false;
};

// The time placeholder's text when its format gives no pattern: HH:mm:ss.zzz.
const TimestampFormatter &defaultTimestampFormatter();

} // namespace logformat
