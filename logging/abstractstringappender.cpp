#include "abstractstringappender.h"

#include "perthread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QReadLocker>
#include <QRegularExpression>
#include <QThread>
#include <QWriteLocker>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Padding beyond this is clamped: a width is meant for aligning columns, and an absurd one
// from a mistyped format must not make every record allocate gigabytes.
constexpr int maxFieldWidth = 1024;

// Formats a time stamp with a QDateTime::toString pattern. Patterns made only of fixed-width
// numeric fields (such as the default yyyy-MM-ddTHH:mm:ss.zzz) are written directly, which
// spares the locale machinery on every record; any other pattern, and any time stamp the
// direct path does not cover, goes through toString.
class TimeFormatter
{
public:
    explicit TimeFormatter(const QString &pattern)
        : m_pattern(pattern)
        , m_id(nextId.fetch_add(1, std::memory_order_relaxed))
    {
        m_direct = compile() && matchesToString();
    }

    QString format(const QDateTime &timestamp) const
    {
        QString text;
        appendTo(text, timestamp);
        return text;
    }

    // Whether the pattern is written without QDateTime::toString (a valid time always gives
    // text then).
    bool isDirect() const { return m_direct; }

    // Appends the time stamp's text; without allocating when the text has room.
    void appendTo(QString &text, const QDateTime &timestamp) const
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
        const qint64 localMs =
            timestamp.toMSecsSinceEpoch() + qint64(timestamp.offsetFromUtc()) * 1000;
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

private:
    enum class Field : char { Literal, Year, Month, Day, Hour, Minute, Second, Millisecond };

    // The text of one second, as the formatter that wrote it last on this thread gave it.
    struct SecondText
    {
        quint64 formatter = 0;
        qint64 second = 0;
        QString text;
    };
    static std::atomic<quint64> nextId;

    // False when the text came from toString (a year that is not four digits).
    bool appendFields(QString &text, const QDateTime &timestamp) const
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

    struct Item
    {
        Field field;
        QChar literal;
    };

    static void putDigits(QChar *&out, int value, int digits)
    {
        for (int k = digits - 1; k >= 0; --k) {
            out[k] = QLatin1Char(char('0' + value % 10));
            value /= 10;
        }
        out += digits;
    }

    void appendDirect(QString &text, int year, int month, int day, const QTime &time) const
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
    bool compile()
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
    bool matchesToString() const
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

    QString m_pattern;
    const quint64 m_id;
    std::vector<Item> m_items;
    // Where the milliseconds stand in the text.
    std::vector<int> m_msecAt;
    int m_length = 0;
    bool m_direct = false;
};

std::atomic<quint64> TimeFormatter::nextId{1};

const TimeFormatter &defaultTimeFormatter()
{
    static const TimeFormatter formatter(QStringLiteral("HH:mm:ss.zzz"));
    return formatter;
}

enum class Placeholder {
    Literal,
    Time,
    Type,
    TypeUpper,
    TypeOne,
    TypeOneUpper,
    FilePath,
    FileName,
    Line,
    FunctionSignature,
    FunctionName,
    Message,
    Category,
    Pid,
    AppName,
    ThreadId,
};

struct Token
{
    Placeholder placeholder;
    int width;
    QString literal;
    std::shared_ptr<const TimeFormatter> time;
};

Placeholder placeholderFor(const QString &command)
{
    static const struct
    {
        const char *name;
        Placeholder placeholder;
    } commands[] = {
        {"time", Placeholder::Time},
        {"type", Placeholder::Type},
        {"Type", Placeholder::TypeUpper},
        {"typeOne", Placeholder::TypeOne},
        {"TypeOne", Placeholder::TypeOneUpper},
        {"File", Placeholder::FilePath},
        {"file", Placeholder::FileName},
        {"line", Placeholder::Line},
        {"Function", Placeholder::FunctionSignature},
        {"function", Placeholder::FunctionName},
        {"message", Placeholder::Message},
        {"category", Placeholder::Category},
        {"pid", Placeholder::Pid},
        {"appname", Placeholder::AppName},
        {"threadid", Placeholder::ThreadId},
    };
    for (const auto &entry : commands) {
        if (command == QLatin1String(entry.name))
            return entry.placeholder;
    }
    return Placeholder::Literal;
}

void appendSpaces(QString &text, int count)
{
    const int start = text.size();
    text.resize(start + count);
    QChar *out = text.data() + start;
    for (int k = 0; k < count; ++k)
        out[k] = QLatin1Char(' ');
}

// Same result as QStringLiteral("%1").arg(chunk, width, QLatin1Char(' ')): a positive width
// right-aligns, a negative one left-aligns, and a longer chunk is never cut.
void appendPadded(QString &text, const QString &chunk, int width)
{
    const int padding = (width < 0 ? -width : width) - chunk.size();
    if (padding <= 0) {
        text += chunk;
    } else if (width > 0) {
        appendSpaces(text, padding);
        text += chunk;
    } else {
        text += chunk;
        appendSpaces(text, padding);
    }
}

QString fileNameOf(const char *file)
{
    if (!file)
        return QString();
    const char *name = file;
    for (const char *p = file; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return QString::fromLatin1(name);
}

} // namespace

struct AbstractStringAppender::ParsedFormat
{
    QString source;
    std::vector<Token> tokens;
    int literalLength = 0;
};

namespace {

std::vector<Token> parseFormat(const QString &format)
{
    std::vector<Token> tokens;
    QString literal;
    const auto flushLiteral = [&] {
        if (!literal.isEmpty())
            tokens.push_back({Placeholder::Literal, 0, literal, nullptr});
        literal.clear();
    };

    const int n = format.size();
    // Positions past the end read as no character, which matches none of the tests below.
    const auto at = [&](int k) { return k < n ? format.at(k) : QChar(); };

    int i = 0;
    while (i < n) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 2 >= n) {
            literal += c;
            ++i;
            continue;
        }

        // The character after the marker is skipped unread; it is "{" by convention.
        i += 2;

        const int commandStart = i;
        while (i < n && format.at(i).isLetter())
            ++i;
        const QString command = format.mid(commandStart, i - commandStart);

        int width = 0;
        if (!command.isEmpty() && at(i) == QLatin1Char(':')) {
            ++i;
            const QChar first = at(i);
            if (first.isDigit() || first.category() == QChar::Punctuation_Dash) {
                const int widthStart = i++;
                while (i < n && format.at(i).isDigit())
                    ++i;
                width = format.mid(widthStart, i - widthStart).toInt();
                width = qBound(-maxFieldWidth, width, maxFieldWidth);
            }
        }

        const Placeholder placeholder = placeholderFor(command);
        if (placeholder == Placeholder::Literal) {
            appendPadded(literal, QLatin1Char('%') + command, width);
        } else {
            std::shared_ptr<const TimeFormatter> time;
            if (placeholder == Placeholder::Time && at(i + 1) == QLatin1Char('{')) {
                const int close = i + 3 < n ? format.indexOf(QLatin1Char('}'), i + 3) : -1;
                if (close != -1) {
                    time = std::make_shared<TimeFormatter>(format.mid(i + 2, close - (i + 2)));
                    i = close;
                }
            }
            flushLiteral();
            tokens.push_back({placeholder, width, QString(), std::move(time)});
        }

        // Skips the character after the placeholder, normally its closing "}".
        ++i;
    }
    flushLiteral();
    return tokens;
}

} // namespace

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
                            m_parsedFormat->source != format)) {
        auto parsed = std::make_shared<ParsedFormat>();
        parsed->source = format;
        parsed->tokens = parseFormat(format);
        for (const Token &token : parsed->tokens)
            parsed->literalLength += token.literal.size();
        m_parsedFormat = std::move(parsed);
    }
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

    result.truncate(0);
    result.reserve(parsed->literalLength + message.size() + 128);
    for (const Token &token : parsed->tokens) {
        QString chunk;
        switch (token.placeholder) {
        case Placeholder::Literal:
            result += token.literal;
            continue;
        case Placeholder::Time:
            if (token.width == 0 && timestamp.isValid() &&
                (!token.time || token.time->isDirect())) {
                // The usual case: no padding, so the text goes straight into the record.
                (token.time ? *token.time : defaultTimeFormatter()).appendTo(result, timestamp);
                continue;
            }
            if (token.time)
                chunk = token.time->format(timestamp);
            if (chunk.isNull())
                chunk = defaultTimeFormatter().format(timestamp);
            break;
        case Placeholder::Type:
            chunk = Logger::levelToString(level);
            break;
        case Placeholder::TypeUpper:
            chunk = Logger::levelToString(level).toUpper();
            break;
        case Placeholder::TypeOne:
            chunk = Logger::levelToString(level).left(1).toLower();
            break;
        case Placeholder::TypeOneUpper:
            chunk = Logger::levelToString(level).left(1).toUpper();
            break;
        case Placeholder::FilePath:
            chunk = QString::fromLatin1(file);
            break;
        case Placeholder::FileName:
            chunk = fileNameOf(file);
            break;
        case Placeholder::Line:
            chunk = QString::number(line);
            break;
        case Placeholder::FunctionSignature:
            chunk = QString::fromLatin1(function);
            break;
        case Placeholder::FunctionName:
            chunk = stripFunctionName(function);
            break;
        case Placeholder::Message:
            appendPadded(result, message, token.width);
            continue;
        case Placeholder::Category:
            appendPadded(result, category, token.width);
            continue;
        case Placeholder::Pid:
            chunk = QString::number(QCoreApplication::applicationPid());
            break;
        case Placeholder::AppName:
            chunk = QCoreApplication::applicationName();
            break;
        case Placeholder::ThreadId:
            chunk = QStringLiteral("0x") +
                    QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
            break;
        }
        appendPadded(result, chunk, token.width);
    }
}

namespace {

// Call sites pass the same few signature literals over and over, so the cleaned names are
// kept per thread, keyed by the pointer; the text is compared as well because a caller may
// reuse one buffer for different signatures.
struct CleanedName
{
    const char *function = nullptr;
    QByteArray signature;
    QString name;
};

constexpr int cleanedNameSlots = 64;
constexpr int maxCachedSignatureLength = 2048;

int cleanedNameSlot(const char *function)
{
    const quintptr key = reinterpret_cast<quintptr>(function);
    return int((key >> 3) ^ (key >> 11)) & (cleanedNameSlots - 1);
}

// What the name cleaning keeps per thread.
struct ThreadNames
{
    CleanedName cache[cleanedNameSlots];
    const QRegularExpression lambdaPattern{QStringLiteral("::<lambda\\(.*?\\)>")};
};

ThreadNames &threadNames()
{
    return perThread<ThreadNames>();
}

} // namespace

QString AbstractStringAppender::stripFunctionName(const char *function)
{
    if (!function)
        return QString();

    CleanedName &entry = threadNames().cache[cleanedNameSlot(function)];
    if (entry.function == function && std::strcmp(entry.signature.constData(), function) == 0)
        return entry.name;

    const QString name = QString::fromLatin1(qCleanupFuncinfo(function));
    const size_t length = std::strlen(function);
    if (length <= size_t(maxCachedSignatureLength)) {
        entry.function = function;
        entry.signature = QByteArray(function, int(length));
        entry.name = name;
    }
    return name;
}

QByteArray AbstractStringAppender::qCleanupFuncinfo(const char *function)
{
    QByteArray info(function);
    if (info.isEmpty())
        return info;

    // A trailing "[with T = ...]" note names template arguments; it goes first.
    if (info.endsWith(']')) {
        for (int pos = info.size() - 2; pos > 0; --pos) {
            if (info.at(pos) == '[')
                info.truncate(pos);
        }
    }

    bool hasLambda = false;
    // The literal check keeps the regular expression off the common path; without that text
    // the expression cannot match.
    if (info.contains("::<lambda(")) {
        const QRegularExpressionMatch match =
            threadNames().lambdaPattern.match(QString::fromLatin1(info));
        if (match.hasMatch()) {
            info.remove(match.capturedStart(), match.capturedLength());
            hasLambda = true;
        }
    }

    info.replace("operator ", "operator");

    // Removes the argument list, and the argument lists of a returned function pointer.
    for (;;) {
        const int close = info.lastIndexOf(')');
        if (close == -1)
            return info;
        int depth = 1;
        int pos = close - 1;
        for (; pos > 0; --pos) {
            const char c = info.at(pos);
            if (c == ')') {
                ++depth;
            } else if (c == '(') {
                if (--depth == 0)
                    break;
            }
        }
        if (depth != 0)
            return info;
        info.truncate(pos);

        if (info.endsWith(')')) {
            const int callOperator = info.indexOf("operator()");
            if (callOperator == -1 || callOperator + 10 != info.size()) {
                const int open = info.indexOf('(');
                if (open > 0)
                    info.remove(0, open);
                info.chop(1);
                continue;
            }
        }
        break;
    }

    if (hasLambda)
        info.append("::lambda");

    int pos = info.size() - 1 - (hasLambda ? 8 : 0);
    const auto endsAt = [&](const char *name, int end) {
        const int start = info.indexOf(name);
        return start != -1 && start + int(std::strlen(name)) - 1 == end;
    };
    switch (info.at(pos)) {
    case ')':
        if (endsAt("operator()", pos))
            pos -= 2;
        break;
    case '<':
        if (endsAt("operator<", pos))
            pos -= 1;
        break;
    case '>':
        if (endsAt("operator>", pos))
            pos -= 1;
        break;
    case '=':
        if (endsAt("operator<=", pos) || endsAt("operator>=", pos))
            pos -= 2;
        break;
    default:
        break;
    }

    // Walks back over the qualified name to the space before it; return type and calling
    // convention lie beyond that space.
    int parenDepth = 0;
    int templateDepth = 0;
    for (; pos > -1; --pos) {
        if (parenDepth < 0 || templateDepth < 0)
            return info;
        const char c = info.at(pos);
        if (c == ')')
            ++parenDepth;
        else if (c == '(')
            --parenDepth;
        else if (c == '>')
            ++templateDepth;
        else if (c == '<')
            --templateDepth;
        else if (c == ' ' && parenDepth == 0 && templateDepth == 0)
            break;
    }
    info = info.mid(pos + 1);

    while (info.startsWith('*') || info.startsWith('&'))
        info.remove(0, 1);

    // Template argument lists, and compiler-generated names in angle brackets, go last.
    while (info.contains('>') && info.contains('<')) {
        const int end = info.lastIndexOf('>');
        int depth = 1;
        int start = end - 1;
        for (; start > 0; --start) {
            const char c = info.at(start);
            if (c == '>') {
                ++depth;
            } else if (c == '<') {
                if (--depth == 0)
                    break;
            }
        }
        if (depth != 0)
            start = 1;
        if (start > end)
            break;
        info.remove(start, end - start + 1);
    }

    return info;
}
