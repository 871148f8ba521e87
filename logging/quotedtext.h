#pragma once

#include <QDebug>
#include <QString>
#include <QStringView>

// A text put into a log record exactly as a debug stream prints a QString in quotes, made
// without the stream's character-by-character work. Long texts that go into several records
// (a driver's answer, say) are quoted once and printed as they are.
class QuotedText
{
public:
    QuotedText() = default;
    explicit QuotedText(QStringView text)
        : quoted(quote(text))
    {}

    const QString &text() const { return quoted; }

    // The quoted form: the text in double quotes, with \" \\ \b \f \n \r \t for those
    // characters, printable characters as they are, and \uXXXX (or \UXXXXXXXX for a pair of
    // surrogates) for every other one.
    static QString quote(QStringView text);
    // Appends the quoted form to out; a text with nothing to escape is copied as it is.
    static void appendQuoted(QString &out, QStringView text);

private:
    QString quoted;
};

// Prints the quoted form as it stands, followed by the stream's usual space.
inline QDebug operator<<(QDebug debug, const QuotedText &text)
{
    const QDebugStateSaver saver(debug);
    debug.noquote() << text.text();
    return debug;
}
