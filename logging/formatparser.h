#pragma once

#include "timestampformatter.h"

#include <QString>

#include <memory>
#include <vector>

namespace logformat {

// What a piece of a record format stands for.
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

struct FormatToken
{
    Placeholder placeholder;
    // Padding: positive right-aligns, negative left-aligns.
    int width;
    // The text of a Literal token.
    QString literal;
    // The pattern of a Time token, when its format gives one.
    std::shared_ptr<const TimestampFormatter> time;
};

// A format string split into placeholders and runs of literal text.
struct ParsedFormat
{
    QString source;
    std::vector<FormatToken> tokens;
    // The length of all literal text together.
    int literalLength = 0;
};

// Splits a format such as "%{time}{yyyy-MM-dd} [%{type:-7}] %{message}\n". Every string is a
// format: what is no placeholder is literal text.
ParsedFormat parseFormat(const QString &format);

// Appends chunk padded with spaces to the width, as QStringLiteral("%1").arg(chunk, width,
// QLatin1Char(' ')) would: a positive width right-aligns, a negative one left-aligns, and a
// longer chunk is never cut.
void appendPadded(QString &text, const QString &chunk, int width);

} // namespace logformat
