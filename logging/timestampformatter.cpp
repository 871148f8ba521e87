#include "timestampformatter.h"

#include "perthread.h"

namespace logformat {

namespace {

// The text of one second, as the formatter that wrote it last on this thread gave it.
struct SecondText
{
    quint64 formatter = 0;
    qint64 second = 0;
    QString text;
};

void putDigits(QChar *&out, int value, int digits)
{
    for (int k = digits - 1; k >= 0; --k) {
        out[k] = QLatin1Char(char('0' + value % 10));
        value /= 10;
    }
    out += digits;
}

} // namespace

std::atomic<quint64> TimestampFormatter::nextId{1};

TimestampFormatter::TimestampFormatter(const QString &pattern)
    : m_pattern(pattern)
    , m_id(nextId.fetch_add(1, std::memory_order_relaxed))
{
    m_direct = compile() && matchesToString();
}

QString TimestampFormatter::format(const QDateTime &timestamp) const
{
    QString text;
    appendTo(text, timestamp);
    return text;
}

void TimestampFormatter::appendTo(QString &text, const QDateTime &timestamp) const
{
    if (!m_direct || !timestamp.isValid()) {
        text += timestamp.toString(m_pattern);
        return;
    }
    // Records come many to the second: the text of the second is kept, and only the
    // milliseconds are written for each. Only times that carry their offset from UTC can
    // say cheaply which second they are in.
    const Qt::TimeSpec zone = timestamp.timeSpec();
    if (zone != Qt::OffsetFromUTC && zone != Qt::UTC) {
        appendFields(text, timestamp);
        return;
    }
    const qint64 localMs = timestamp.toMSecsSinceEpoch() + qint64(timestamp.offsetFromUtc()) * 1000;
    const qint64 second = localMs >= 0 ? localMs / 1000 : -((999 - localMs) / 1000);
    SecondText &cached = perThread<SecondText>();
    if (cached.formatter != m_id || cached.second != second) {
        cached.formatter = 0;
        cached.text.truncate(0);
        if (!appendFields(cached.text, timestamp)) {
            // Written by toString, milliseconds and all: not for reuse.
            text += cached.text;
            return;
        }
        cached.formatter = m_id;
        cached.second = second;
    }
    const int start = text.size();
    text += cached.text;
    const int msec = static_cast<int>(localMs - second * 1000);
    for (const int at : m_msecAt) {
        QChar *out = text.data() + start + at;
        putDigits(out, msec, 3);
    }
}

bool TimestampFormatter::appendFields(QString &text, const QDateTime &timestamp) const
{
    // One conversion from the day number for all three parts.
    int year = 0;
    int month = 0;
    int day = 0;
    timestamp.date().getDate(&year, &month, &day);
    if (year < 1000 || year > 9999) {
        text += timestamp.toString(m_pattern);
        return false;
    }
    appendDirect(text, year, month, day, timestamp.time());
    return true;
}

void TimestampFormatter::appendDirect(QString &text, int year, int month, int day,
                                      const QTime &time) const
{
    const int start = text.size();
    text.resize(start + m_length);
    QChar *out = text.data() + start;
    for (const Item &item : m_items) {
        switch (item.field) {
        case Field::Literal:
            *out++ = item.literal;
            break;
        case Field::Year:
            putDigits(out, year, 4);
            break;
        case Field::Month:
            putDigits(out, month, 2);
            break;
        case Field::Day:
            putDigits(out, day, 2);
            break;
        case Field::Hour:
            putDigits(out, time.hour(), 2);
            break;
        case Field::Minute:
            putDigits(out, time.minute(), 2);
            break;
        case Field::Second:
            putDigits(out, time.second(), 2);
            break;
        case Field::Millisecond:
            putDigits(out, time.msec(), 3);
            break;
        }
    }
}

// Accepts yyyy, MM, dd, HH, mm, ss and zzz and literal characters that are not pattern
// letters; anything else (quotes, names, 12-hour clocks) is left to toString.
bool TimestampFormatter::compile()
{
    const int n = m_pattern.size();
    for (int i = 0; i < n;) {
        const QChar c = m_pattern.at(i);
        if (c.unicode() >= 0x80 || c == QLatin1Char('\''))
            return false;
        if (!c.isLetter() || c == QLatin1Char('T')) {
            m_items.push_back({Field::Literal, c});
            ++m_length;
            ++i;
            continue;
        }
        int run = 1;
        while (i + run < n && m_pattern.at(i + run) == c)
            ++run;
        Field field;
        int width;
        switch (c.toLatin1()) {
        case 'y':
            field = Field::Year, width = 4;
            break;
        case 'M':
            field = Field::Month, width = 2;
            break;
        case 'd':
            field = Field::Day, width = 2;
            break;
        case 'H':
            field = Field::Hour, width = 2;
            break;
        case 'm':
            field = Field::Minute, width = 2;
            break;
        case 's':
            field = Field::Second, width = 2;
            break;
        case 'z':
            field = Field::Millisecond, width = 3;
            m_msecAt.push_back(m_length);
            break;
        default:
            return false;
        }
        if (run != width)
            return false;
        m_items.push_back({field, QChar()});
        m_length += width;
        i += run;
    }
    return true;
}

// The system locale decides the digits toString uses; the direct path is only taken where
// it gives the very same text.
bool TimestampFormatter::matchesToString() const
{
    const QDateTime samples[] = {
        QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58, 987)),
        QDateTime(QDate(1999, 1, 2), QTime(3, 4, 5, 6)),
    };
    for (const QDateTime &sample : samples) {
        const QDate date = sample.date();
        QString text;
        appendDirect(text, date.year(), date.month(), date.day(), sample.time());
        if (text != sample.toString(m_pattern))
            return false;
    }
    return true;
}

const TimestampFormatter &defaultTimestampFormatter()
{
    static const TimestampFormatter formatter(QStringLiteral("HH:mm:ss.zzz"));
    return formatter;
}

} // namespace logformat
