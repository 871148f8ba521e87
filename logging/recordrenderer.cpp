/*
 * Lays out a record by walking the parsed format's tokens in order and appending to the caller's
 * string. Literals, the message, the category and the usual timestamp go straight into it, while
 * other values are built as a chunk that the end of the loop pads to the token's width. In the
 * switch, continue therefore means the text is already written, and break hands the chunk to the
 * padding.
 */
#include "recordrenderer.h"

#include "formatparser.h"
#include "functionname.h"

#include <QCoreApplication>
#include <QThread>

namespace logformat {

namespace {

QString fileNameOf(const char *file)
{
    if (!file)
        return QString();
    const char *name = file;
    for (const char *p = file; *p; ++p) {
        // Both separators count on every platform: "src\net/a.cpp" gives "a.cpp". A path without
        // one is returned whole.
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return QString::fromLatin1(name);
}

} // namespace

void renderRecord(QString &result, const ParsedFormat &format, const QDateTime &timestamp,
                  Logger::LogLevel level, const char *file, int line, const char *function,
                  const QString &category, const QString &message)
{
    result.truncate(0);
    // Only an estimate to save reallocations; a longer record still grows the string.
    result.reserve(format.literalLength + message.size() + 128);
    for (const FormatToken &token : format.tokens) {
        QString chunk;
        switch (token.placeholder) {
        case Placeholder::Literal:
            result += token.literal;
            continue;
        case Placeholder::Time:
            if (token.width == 0 && timestamp.isValid() &&
                (!token.time || token.time->isDirect())) {
                // The usual case: no padding, so the text goes straight into the record.
                (token.time ? *token.time : defaultTimestampFormatter())
                    .appendTo(result, timestamp);
                continue;
            }
            if (token.time)
                chunk = token.time->format(timestamp);
            // Reached with no formatter, or with one that returned a null string; either way the
            // default format fills the field.
            if (chunk.isNull())
                chunk = defaultTimestampFormatter().format(timestamp);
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
            // A null file gives a null string, so the field comes out empty apart from its
            // padding.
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
            chunk = strippedFunctionName(function);
            break;
        case Placeholder::Message:
            appendPadded(result, message, token.width);
            // Falling through to the common padding would append a second, empty field of the same
            // width.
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
            // The address of the QThread object, not the system's thread number. It names the
            // thread that runs this function, so rendering must stay on the thread that logs.
            chunk = QStringLiteral("0x") +
                    QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
            break;
        }
        appendPadded(result, chunk, token.width);
    }
}

} // namespace logformat
