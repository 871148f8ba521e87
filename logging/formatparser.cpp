/*
 * Turns a record format string into a list of tokens, in the order a record is put together. One
 * left-to-right scan gathers plain text in a buffer, which becomes a token of its own just before
 * the next placeholder and once more at the end. No format is rejected: what cannot be read as a
 * placeholder ends up in that text. The padding routine serves the scan and is also open to
 * callers.
 */
#include "formatparser.h"

#include <utility>

namespace logformat {

namespace {

// Padding beyond this is clamped: a width is meant for aligning columns, and an absurd one
// from a mistyped format must not make every record allocate gigabytes.
constexpr int maxFieldWidth = 1024;

// The match is exact and case-sensitive, so "type" and "Type" differ. Literal doubles as the
// answer for an unknown or empty name.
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
    // Growing the string leaves the new characters unset, so each one is filled below; data() is
    // taken afterwards because the resize may move the buffer.
    text.resize(start + count);
    QChar *out = text.data() + start;
    for (int k = 0; k < count; ++k)
        out[k] = QLatin1Char(' ');
}

std::vector<FormatToken> tokensOf(const QString &format)
{
    std::vector<FormatToken> tokens;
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
        // A "%" among the last two characters stays text, as in "50%". This also keeps the jump
        // below within the string.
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
                // For "%{type:-7}" this reads "-7". A lone dash, or a number too large for int,
                // gives 0, which means no padding; 5000 is clamped to 1024.
                width = format.mid(widthStart, i - widthStart).toInt();
                width = qBound(-maxFieldWidth, width, maxFieldWidth);
            }
        }

        const Placeholder placeholder = placeholderFor(command);
        if (placeholder == Placeholder::Literal) {
            // An unknown name joins the surrounding text with its "%" and padding: "%{foo:6}" adds
            // two spaces and "%foo".
            appendPadded(literal, QLatin1Char('%') + command, width);
        } else {
            std::shared_ptr<const TimestampFormatter> time;
            if (placeholder == Placeholder::Time && at(i + 1) == QLatin1Char('{')) {
                // The search starts after the pattern's first character, so a pattern is never
                // empty. In "%{time}{yyyy}" it finds the last brace and takes "yyyy". Without a
                // closing brace time stays null and the rest is read as ordinary text.
                const int close = i + 3 < n ? format.indexOf(QLatin1Char('}'), i + 3) : -1;
                if (close != -1) {
                    time = std::make_shared<TimestampFormatter>(format.mid(i + 2, close - (i + 2)));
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

ParsedFormat parseFormat(const QString &format)
{
    ParsedFormat parsed;
    parsed.source = format;
    parsed.tokens = tokensOf(format);
    // Placeholder tokens carry an empty literal and add nothing here.
    for (const FormatToken &token : parsed.tokens)
        parsed.literalLength += token.literal.size();
    return parsed;
}

void appendPadded(QString &text, const QString &chunk, int width)
{
    // "Info" with width -7 leaves 3, so three spaces follow it.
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

} // namespace logformat
