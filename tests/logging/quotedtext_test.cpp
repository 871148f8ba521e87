#include "quotedtext.h"

#include <gtest/gtest.h>

#include <QDebug>

#include <random>

namespace {

// What a debug stream itself prints for the text, without the space it adds after it.
QString streamQuoted(const QString &text)
{
    QString out;
    QDebug(&out) << text;
    out.chop(1);
    return out;
}

QString fromUnits(std::initializer_list<ushort> units)
{
    QString s;
    for (ushort u : units)
        s += QChar(u);
    return s;
}

TEST(QuotedTextTest, MatchesTheDebugStream)
{
    const QString cases[] = {
        QString(),
        QStringLiteral("plain ascii 0123 ~!@#$%^&*()_+"),
        QStringLiteral("\"quotes\" and \\backslashes\\"),
        QStringLiteral("\b\f\n\r\t"),
        fromUnits({0x01, 0x1f, 0x7f, 0x80, 0x9f, 0xa0, 0xad}),
        QStringLiteral("Меро Электроника «ККТ/ФН» № 5"),
        QString::fromUtf8("emoji \xF0\x9F\x98\x80 and a math letter \xF0\x9D\x90\x80"),
        fromUnits({0xd800}),                 // a lone high surrogate at the end
        fromUnits({0xdc00, 'a'}),            // a lone low surrogate
        fromUnits({0xd800, 0xd800, 0xdc00}), // high, then a proper pair
        fromUnits({0xdb80, 0xdc00}),         // a pair in a private-use plane
        fromUnits({0xdb40, 0xdc01}),         // a pair that is a format character
        fromUnits({0x200b, 0x2028, 0xfeff, 0xfffe, 0xe000, 0x0378}),
        QStringLiteral("{\"data\":{\"buffer\":\"a\\u0001b\"},\"type\":7}"),
    };
    for (const QString &text : cases)
        EXPECT_EQ(QuotedText::quote(text), streamQuoted(text)) << text.toStdString();
}

TEST(QuotedTextTest, MatchesTheDebugStreamOnRandomText)
{
    // Units drawn from the ranges where the rules differ: ASCII, Latin-1's controls, Cyrillic,
    // unassigned and format characters, both halves of surrogate pairs, private use.
    const ushort pool[] = {'a',    ' ',    '"',    '\\',   '\n',   0x00,   0x1b,   0x7f,
                           0x85,   0xa0,   0x416,  0x44f,  0x378,  0x200e, 0x2029, 0xd800,
                           0xd83d, 0xdbff, 0xdc00, 0xde00, 0xdfff, 0xe000, 0xfffd, 0xffff};
    std::mt19937 random(20261215);
    std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < 20000; ++i) {
        QString text;
        for (int n = length(random); n > 0; --n)
            text += QChar(pool[pick(random)]);
        ASSERT_EQ(QuotedText::quote(text), streamQuoted(text)) << "case " << i;
    }
}

TEST(QuotedTextTest, StreamsLikeTheQuotedStringItself)
{
    const QString text = QStringLiteral("answer \"x\"\n");
    QString viaStream;
    QDebug(&viaStream) << "before" << text << 5;
    QString viaQuoted;
    QDebug(&viaQuoted) << "before" << QuotedText(text) << 5;
    EXPECT_EQ(viaQuoted, viaStream);

    // The stream's own quoting setting is left as it was.
    QString noQuote;
    QDebug(&noQuote).noquote() << QuotedText(text) << text;
    EXPECT_EQ(noQuote, QuotedText::quote(text) + QLatin1Char(' ') + text + QLatin1Char(' '));
}

} // namespace
