// The stream form of a record must print what a debug stream prints, item for item.
#include "logstream.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDebug>
#include <QJsonObject>
#include <QLatin1String>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace {

// An enum without a stream operator. The debug stream takes it as its integer value, so
// PlainSecond prints as 1.
enum Plain { PlainFirst, PlainSecond };

// One list of items as two closures, one for each stream. The type-erased functions let lists of
// different item types stand in one array.
struct Case
{
    const char *name;
    std::function<void(LogStream &)> ours;
    std::function<void(QDebug &)> theirs;
};

// Both streams fed the same items, the item written as one expression so each side picks its
// own overload.
#define SAME_AS_DEBUG(label, ...)                                                                  \
    Case                                                                                           \
    {                                                                                              \
        label, [&](LogStream &s) { s << __VA_ARGS__; }, [&](QDebug &d) { d << __VA_ARGS__; }       \
    }

TEST(LogStream, PrintsWhatTheDebugStreamPrints)
{
    // A pointer, an array that is not const and a string literal have different types and may pick
    // different overloads, so the cases cover all three.
    const char *const cString = "a C string: 5 \"q\"";
    char mutableText[] = "not const";
    const QString escaped = QStringLiteral("tab\there, quote \" and \\ and \x01");
    const QString cyrillic = QStringLiteral("Меро «ККТ» № 5");
    const QJsonObject object{{QStringLiteral("k"), 1}};
    const QuotedText quoted(QStringLiteral("dump \"x\"\n"));

    const Case cases[] = {
        SAME_AS_DEBUG("literal and number", "GetConnectedEcrList:" << 2 << "registers"),
        SAME_AS_DEBUG("C strings", cString << mutableText << ""),
        SAME_AS_DEBUG("plain QString", QStringLiteral("0000000000000001")),
        SAME_AS_DEBUG("empty and null QString", QString(QLatin1String("")) << QString()),
        SAME_AS_DEBUG("QString to escape", escaped),
        SAME_AS_DEBUG("printable non-ASCII", cyrillic),
        SAME_AS_DEBUG("integers", -5 << 0u << LONG_MIN << ULONG_MAX << LLONG_MIN << ULLONG_MAX),
        SAME_AS_DEBUG("sized integers", std::int64_t(-7)
                                            << std::uint64_t(7) << std::size_t(42) << qint64(1)
                                            << short(-3) << static_cast<unsigned char>(200)),
        SAME_AS_DEBUG("bool", true << false),
        SAME_AS_DEBUG("through the debug stream",
                      3.25 << 1e-9 << 'c' << QChar(0x416) << QByteArray("b\"y\x01")
                           << QLatin1String("latin") << PlainSecond << object),
        SAME_AS_DEBUG("quoted text", quoted),
        SAME_AS_DEBUG("mixed", "state" << QStringLiteral("open") << 3 << true << quoted << 0.5),
    };

    for (const Case &c : cases) {
        QString ours;
        {
            // The inner blocks end each stream before the texts are compared, so whatever a stream
            // does to its string at its end counts too.
            LogStream stream(&ours);
            c.ours(stream);
        }
        QString theirs;
        {
            QDebug debug(&theirs);
            c.theirs(debug);
        }
        EXPECT_EQ(ours, theirs) << c.name;
    }
}

TEST(LogStream, AppendsToTheTextAlreadyThere)
{
    QString text = QStringLiteral("start ");
    // The temporary stream ends with the statement. Each item is followed by a space, and only the
    // QString is put in quotes: "start " grows by "a ", then "1.5 ", then the quoted b and its
    // space.
    LogStream(&text) << "a" << 1.5 << QStringLiteral("b");
    EXPECT_EQ(text, QStringLiteral("start a 1.5 \"b\" "));
}

} // namespace
