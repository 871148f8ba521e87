/*
 * Pins down how an appender turns a log record into text and how a compiler's function signature
 * is cut down to a qualified name. Most format tests go through expand(), which formats one record
 * with a new probe; tests about state kept between records, replaced formats or threads hold on to
 * a probe of their own. Two tables drive the parameterized tests, one for placeholders and one for
 * signatures. Time stamps are compared with what QDateTime::toString gives for the same pattern.
 * The last tests cover names remembered per signature pointer, where the order of calls on one
 * buffer matters.
 */
#include "abstractstringappender.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// formattedString is protected; appenders reach it from append().
class FormatProbe : public AbstractStringAppender
{
public:
    using AbstractStringAppender::formattedString;
    using AbstractStringAppender::keptFormatCount;

protected:
    // Empty because the tests using this probe call formattedString() directly and look at what it
    // returns; none of them sends a record through write().
    void append(const QDateTime &, Logger::LogLevel, const char *, int, const char *,
                const QString &, const QString &) override
    {}
};

// Month, day, hour, minute and second all differ, so swapped fields show, and all but the hour
// have one digit, so missing zero padding shows too: 05.03.2024, 14:07:09.
const QDateTime kStamp(QDate(2024, 3, 5), QTime(14, 7, 9, 123));

// The defaults are what the expected texts in the format table are written against, so changing
// one means changing the table. The file and function pointers are not owned; text assigned to
// them has to outlive the formatting call.
struct Record
{
    Logger::LogLevel level = Logger::Info;
    const char *file = "/home/dev/mero/src/core.cpp";
    int line = 42;
    const char *function = "void Core::exit(void)";
    QString category = QStringLiteral("core");
    QString message = QStringLiteral("text");
};

// Each call makes its own appender, so no format or time text kept from an earlier call can
// influence the result. That also means reuse between records cannot be tested through this
// function.
QString expand(const QString &format, const Record &r = Record(), const QDateTime &stamp = kStamp)
{
    FormatProbe probe;
    probe.setFormat(format);
    return probe.formattedString(stamp, r.level, r.file, r.line, r.function, r.category, r.message);
}

// Both texts are UTF-8: the format is decoded with fromUtf8 and the result encoded again by
// toStdString, which lets a case such as "Ünknown" be compared byte for byte.
struct FormatCase
{
    const char *format;
    const char *expected;
};

class FormatExpansion : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(FormatExpansion, ExpandsPlaceholders)
{
    const FormatCase &c = GetParam();
    EXPECT_EQ(expand(QString::fromUtf8(c.format)).toStdString(), std::string(c.expected))
        << "format: " << c.format;
}

// How some cases come about: in "%{type:-7x}" the width is -7, the x is skipped in place of the
// closing brace, and the brace stays as text. "%{type:99999999999}" does not fit a 32-bit int and
// so gives no width, while 007 counts as 7. In "%{time:14}{HH:mm}" the five characters of 14:07
// get nine spaces before them. "%{foo:5}" pads "%foo", percent sign included, from four characters
// to five. In "%%%" the second sign is skipped unread and the third is the skipped non-letter,
// which leaves one.
INSTANTIATE_TEST_SUITE_P(
    Format, FormatExpansion,
    ::testing::Values(
        // Widths: negative pads on the right, positive on the left, nothing is cut.
        FormatCase{"%{type:-7}|", "Info   |"}, FormatCase{"%{type:7}|", "   Info|"},
        FormatCase{"%{type:2}|", "Info|"}, FormatCase{"%{message:-6}|", "text  |"},
        FormatCase{"%{type:007}", "   Info"},
        // A run that is no number gives no width.
        FormatCase{"%{type:-}|", "Info|"}, FormatCase{"%{type:}|", "Info|"},
        FormatCase{"%{type:99999999999}|", "Info|"},
        // The character after the width is skipped, whatever it is.
        FormatCase{"%{type:-7x}", "Info   }"}, FormatCase{"%{type:7}}", "   Info}"},
        // Time: default pattern, a pattern in braces, and braces that never close.
        FormatCase{"%{time}", "14:07:09.123"}, FormatCase{"%{time}{yyyy}", "2024"},
        FormatCase{"%{time}{HH:mm} end", "14:07 end"},
        FormatCase{"%{time}{yyyy", "14:07:09.123{yyyy"}, FormatCase{"%{time}{}", "14:07:09.123{}"},
        FormatCase{"%{time:14}{HH:mm}|", "         14:07|"},
        FormatCase{"%{time}{dd.MM.yyyy}", "05.03.2024"},
        // Unknown and empty placeholders; without a command the non-letter is skipped.
        FormatCase{"%{foo}", "%foo"}, FormatCase{"%{foo:5}|", " %foo|"}, FormatCase{"%{}", "%"},
        FormatCase{"%{1}x", "%}x"}, FormatCase{"a%{Ünknown}b", "a%Ünknownb"},
        // A marker in one of the last two positions is plain text.
        FormatCase{"50%", "50%"}, FormatCase{"5%x", "5%x"}, FormatCase{"%", "%"},
        FormatCase{"%%%", "%"}, FormatCase{"", ""},
        // The character after "%" is skipped unread.
        FormatCase{"%(type)", "Info"},
        // Record fields.
        FormatCase{"%{file}", "core.cpp"}, FormatCase{"%{File}", "/home/dev/mero/src/core.cpp"},
        FormatCase{"%{line}", "42"}, FormatCase{"%{Function}", "void Core::exit(void)"},
        FormatCase{"<%{function}>", "<Core::exit>"}, FormatCase{"%{category}", "core"},
        FormatCase{"%{typeOne}%{TypeOne}%{Type}", "iIINFO"},
        // Whole formats.
        FormatCase{"%{time}{yyyy-MM-ddTHH:mm:ss.zzz} [%{type:-7}] <%{function}> %{message}\n",
                   "2024-03-05T14:07:09.123 [Info   ] <Core::exit> text\n"},
        FormatCase{"[%{type:-7}] <%{function}> %{message}\n", "[Info   ] <Core::exit> text\n"}));

TEST(Format, DefaultFormat)
{
    FormatProbe probe;
    EXPECT_EQ(
        probe.format(),
        QStringLiteral("%{time}{yyyy-MM-ddTHH:mm:ss.zzz} [%{type:-7}] <%{function}> %{message}\n"));
    // "Warning" has exactly seven letters, so the width of -7 adds nothing here, whereas "Info"
    // would get three spaces. The line feed at the end comes from the format itself.
    EXPECT_EQ(probe.formattedString(kStamp, Logger::Warning, "f.cpp", 1, "void Core::exit(void)",
                                    QString(), QStringLiteral("text")),
              QStringLiteral("2024-03-05T14:07:09.123 [Warning] <Core::exit> text\n"));
}

TEST(Format, FileNameWithBackslashesOrSlashes)
{
    Record r;
    r.file = "C:\\build\\mero\\src\\core.cpp";
    EXPECT_EQ(expand(QStringLiteral("%{file}"), r), QStringLiteral("core.cpp"));
    EXPECT_EQ(expand(QStringLiteral("%{File}"), r), QString::fromLatin1(r.file));
    // With both separators in one path the name starts after the last of either kind. Looking for
    // slashes alone would give "win\core.cpp".
    r.file = "src/win\\core.cpp";
    EXPECT_EQ(expand(QStringLiteral("%{file}"), r), QStringLiteral("core.cpp"));
    r.file = "core.cpp";
    EXPECT_EQ(expand(QStringLiteral("%{file}"), r), QStringLiteral("core.cpp"));
    // A null file name has to expand to nothing for both placeholders, leaving just the format's
    // own characters.
    r.file = nullptr;
    EXPECT_EQ(expand(QStringLiteral("[%{file}|%{File}]"), r), QStringLiteral("[|]"));
}

TEST(Format, NullFunctionGivesEmptyName)
{
    Record r;
    r.function = nullptr;
    EXPECT_EQ(expand(QStringLiteral("<%{function}><%{Function}>"), r), QStringLiteral("<><>"));
}

TEST(Format, LevelLetters)
{
    Record r;
    r.level = Logger::Warning;
    EXPECT_EQ(expand(QStringLiteral("%{typeOne}%{TypeOne}%{Type}:%{type}"), r),
              QStringLiteral("wWWARNING:Warning"));
    r.level = Logger::Trace;
    EXPECT_EQ(expand(QStringLiteral("%{typeOne}%{TypeOne}"), r), QStringLiteral("tT"));
}

TEST(Format, CategoryOfRecordWithoutOne)
{
    Record r;
    r.category = QString();
    EXPECT_EQ(expand(QStringLiteral("[%{category}]"), r), QStringLiteral("[]"));
}

TEST(Format, ProcessAndThread)
{
    EXPECT_EQ(expand(QStringLiteral("%{pid}")),
              QString::number(QCoreApplication::applicationPid()));
    EXPECT_EQ(expand(QStringLiteral("%{appname}")), QCoreApplication::applicationName());
    // The expected id is the address of the current QThread object in hexadecimal, not the
    // system's thread number. It matches because expand() formats on the calling thread.
    EXPECT_EQ(expand(QStringLiteral("%{threadid}")),
              QStringLiteral("0x") +
                  QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16));
}

TEST(Format, HugeWidthIsBounded)
{
    // 2147483647 is the largest 32-bit int, so unlike the eleven-digit width in the table it is a
    // valid number. Taken literally it would ask for about two billion spaces; the test asks only
    // that the text stays within 4096 characters and still ends with the whole level name.
    const QString text = expand(QStringLiteral("%{type:2147483647}"));
    EXPECT_TRUE(text.endsWith(QStringLiteral("Info")));
    EXPECT_LE(text.size(), 4096);
}

// Time stamps are written without toString where that gives the same text; these compare
// both ways of writing for patterns on and off that path.
TEST(Format, TimeMatchesQDateTimeToString)
{
    // A mix of zero-padded number fields, quoted text, a twelve-hour clock, fields without
    // padding, and day and month names.
    const QStringList patterns = {
        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"),
        QStringLiteral("HH:mm:ss.zzz"),
        QStringLiteral("yyyy"),
        QStringLiteral("dd.MM.yyyy hh:mm AP"),
        QStringLiteral("'at' HH:mm"),
        QStringLiteral("yy-M-d H:m:s.z"),
        QStringLiteral("ddd MMM yyyy"),
    };
    // Chosen for the edges: the last millisecond of a year, midnight with all fields zero, a year
    // of three digits and one of five, and the same clock reading as local time, as UTC and with a
    // fixed offset.
    const QList<QDateTime> stamps = {
        kStamp,
        QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999)),
        QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0, 0)),
        QDateTime(QDate(999, 6, 7), QTime(8, 9, 10, 11)),
        QDateTime(QDate(12345, 6, 7), QTime(8, 9, 10, 11)),
        QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::UTC),
        QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 123), Qt::OffsetFromUTC, 3 * 3600),
    };
    for (const QString &pattern : patterns) {
        for (const QDateTime &stamp : stamps) {
            // The expected text is computed rather than written out, so the comparison holds
            // whatever language the day and month names come in.
            EXPECT_EQ(
                expand(QStringLiteral("%{time}{") + pattern + QLatin1Char('}'), Record(), stamp),
                stamp.toString(pattern))
                << pattern.toStdString() << " " << stamp.toString(Qt::ISODate).toStdString();
        }
    }
}

TEST(Format, SuccessiveTimesInAndAcrossSecondsMatchQDateTimeToString)
{
    // One appender, two patterns: each record of the sequence is compared, so a second's text
    // kept from an earlier record shows if it is reused where it should not be.
    FormatProbe probe;
    // Both patterns share the hour, minute and second but differ in the date, so text kept for one
    // of them and used for the other would show.
    probe.setFormat(QStringLiteral("%{time}{yyyy-MM-ddTHH:mm:ss.zzz}|%{time}{HH:mm:ss.zzz}"));
    const qint64 base =
        QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 0), Qt::UTC).toMSecsSinceEpoch();
    // The order matters, as each step is a trap for text kept from the one before. base + 1000
    // comes twice, first as 14:07:10 and then, an hour east, as 15:07:10, so the instant alone is
    // not enough to recognize a second. -1, -1000 and -999 all lie in the last second before 1970,
    // but a division by 1000 that rounds towards zero gives 0, -1 and 0 for them. The last step
    // goes back to a second seen much earlier.
    const struct
    {
        qint64 ms;
        int offset;
    } steps[] = {{base, 0},
                 {base + 1, 0},
                 {base + 999, 0},
                 {base + 1000, 0},
                 {base + 1000, 3600},
                 {base + 1500, 3600},
                 {base + 1500, -1800},
                 {-1, 0},
                 {-1000, 0},
                 {-999, 0},
                 {base, 0}};
    for (const auto &step : steps) {
        const QDateTime stamp =
            QDateTime::fromMSecsSinceEpoch(step.ms, Qt::OffsetFromUTC, step.offset);
        const Record r;
        EXPECT_EQ(probe.formattedString(stamp, r.level, r.file, r.line, r.function, r.category,
                                        r.message),
                  stamp.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('|') +
                      stamp.toString(QStringLiteral("HH:mm:ss.zzz")))
            << step.ms << " " << step.offset;
    }
}

TEST(Format, InvalidTimeStampGivesEmptyTime)
{
    // The pattern in braces is still consumed when the time is invalid; otherwise "{yyyy}" would
    // remain in the second pair of brackets.
    EXPECT_EQ(expand(QStringLiteral("[%{time}][%{time}{yyyy}]"), Record(), QDateTime()),
              QStringLiteral("[][]"));
}

TEST(Format, NewFormatTakesEffect)
{
    FormatProbe probe;
    const Record r;
    probe.setFormat(QStringLiteral("%{type}"));
    EXPECT_EQ(
        probe.formattedString(kStamp, r.level, r.file, r.line, r.function, r.category, r.message),
        QStringLiteral("Info"));
    // Set on the same appender after a record has already been formatted, so anything prepared
    // from the first format must no longer be used.
    probe.setFormat(QStringLiteral("%{message}"));
    EXPECT_EQ(
        probe.formattedString(kStamp, r.level, r.file, r.line, r.function, r.category, r.message),
        QStringLiteral("text"));
}

// An appender whose records are formatted, as the file and console appenders' are.
class FormattingProbe : public AbstractStringAppender
{
public:
    using AbstractStringAppender::keptFormatCount;
    // Atomic because the writer thread counts it up while the test's thread polls it.
    std::atomic<int> written{0};

protected:
    void append(const QDateTime &stamp, Logger::LogLevel level, const char *file, int line,
                const char *function, const QString &category, const QString &message) override
    {
        // Formatting happens inside write(), on the thread that writes, which is what puts a
        // format in use while another thread replaces it.
        if (!formattedString(stamp, level, file, line, function, category, message).isEmpty())
            ++written;
    }
};

// A format replaced goes once no record uses it any more: an appender whose format changes for
// as long as it lives keeps one, and records written meanwhile on another thread never see one
// freed under them (the sanitized build would catch it).
TEST(Format, ReplacedFormatsAreFreedOnceNoRecordUsesThem)
{
    FormattingProbe probe;
    // Records have to reach append(), or the wait for the first one below would never end. The
    // lowest detail level is set so that the Info records get through.
    probe.setDetailsLevel(Logger::Trace);
    std::atomic<bool> done{false};
    // The thread works on probe and done by reference, so it must be joined before either goes out
    // of scope.
    std::thread writer([&] {
        const Record r;
        while (!done)
            probe.write(kStamp, r.level, r.file, r.line, r.function, r.category, r.message);
    });
    // The formats are replaced while records are under way, not before the writer has begun.
    while (probe.written == 0)
        std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        // The number makes each format differ from the one before it, so every round is a real
        // replacement.
        probe.setFormat(QStringLiteral("%1 %{type} <%{function}> %{message} %2\n")
                            .arg(i)
                            .arg(QString(64, QLatin1Char('x'))));
        // Checked after each replacement with the writer still running, so formats that pile up
        // are noticed at once. It is an EXPECT on purpose to be kept: a failing ASSERT would leave
        // the function before join(), and destroying a joinable std::thread ends the program.
        EXPECT_EQ(probe.keptFormatCount(), 1);
    }
    // Must come before join(), since the writer loops until it sees this flag.
    done = true;
    writer.join();
    EXPECT_GT(probe.written, 0);
}

struct NameCase
{
    const char *signature;
    const char *expected;
};

class FunctionNameCleaning : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(FunctionNameCleaning, StripsToQualifiedName)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(AbstractStringAppender::stripFunctionName(c.signature).toStdString(),
              std::string(c.expected))
        << "signature: " << c.signature;
}

// Angle brackets normally enclose template arguments and parentheses the parameters, so the
// operators made of these characters have cases of their own: "operator<=" and "operator()" must
// survive while "Foo<int>::Bar<char>::baz(int)" becomes "Foo::Bar::baz". A trailing "[with T =
// int]" goes too. "x)(y" has as many opening as closing parentheses, but in the wrong order, so
// merely counting them would not show that it is no signature.
INSTANTIATE_TEST_SUITE_P(
    FunctionName, FunctionNameCleaning,
    ::testing::Values(
        // Compiler forms as MSVC writes them.
        NameCase{"void Core::exit(void)", "Core::exit"},
        NameCase{"class QVector<class dkkt_tspiot::EcrInfo> "
                 "MeroDriverConnector::readDeviceList(void)",
                 "MeroDriverConnector::readDeviceList"},
        NameCase{"const QString &Foo::name() const", "Foo::name"},
        NameCase{"bool Foo::operator<=(int) const", "Foo::operator<="},
        NameCase{"Foo<int>::Bar<char>::baz(int)", "Foo::Bar::baz"},
        NameCase{"void ns::Foo::run()::<lambda(int)>::operator()(int) const",
                 "ns::Foo::run()::operator()::lambda"},
        NameCase{"auto Core::{ctor}::<lambda_e5b6>::operator ()(enum MessageType,const class "
                 "QJsonObject &) const",
                 "Core::{ctor}::::operator()"},
        NameCase{"void (*Foo::handler(int))(char)", "(*Foo::handler"},
        NameCase{"void __cdecl Core::start(void)", "Core::start"},
        // GCC's forms.
        NameCase{"void MeroDriverConnector::pollLoop()", "MeroDriverConnector::pollLoop"},
        NameCase{"static Logger* Logger::globalInstance()", "Logger::globalInstance"},
        NameCase{"ns::Foo::run()::<lambda(int)>", "ns::Foo::run::lambda"},
        NameCase{"ns::Foo::run()::<lambda(int, char)> mutable", "ns::Foo::run::lambda"},
        NameCase{"main()::<lambda()>", "main::lambda"},
        NameCase{"std::vector<std::__cxx11::basic_string<char> > ns::Foo::list() const",
                 "ns::Foo::list"},
        NameCase{"T ns::Box<T>::get() const [with T = int]", "ns::Box::get"},
        NameCase{"QString Foo::name() const", "Foo::name"},
        NameCase{"ns::Foo::~Foo()", "ns::Foo::~Foo"},
        NameCase{"bool ns::Foo::operator<(const ns::Foo&) const", "ns::Foo::operator<"},
        NameCase{"bool ns::Foo::operator>(const ns::Foo&) const", "ns::Foo::operator>"},
        NameCase{"bool ns::Foo::operator>=(const ns::Foo&) const", "ns::Foo::operator>="},
        NameCase{"void ns::Foo::operator()(int)", "ns::Foo::operator()"},
        NameCase{"int main(int, char**)", "main"},
        // Clang's lambda form.
        NameCase{"auto ns::Foo::run()::(anonymous class)::operator()(int) const",
                 "ns::Foo::run()::(anonymous class)::operator()"},
        // Text that is no full signature is left as it is.
        NameCase{"", ""}, NameCase{"Foo::bar", "Foo::bar"},
        NameCase{"Foo::bar(int", "Foo::bar(int"}, NameCase{"Foo::bar(int))", "Foo::bar(int))"},
        NameCase{"x)(y", "x)(y"}));

TEST(FunctionName, NullSignatureGivesEmptyName)
{
    // Null has to be caught before the pointer is read as text or used to look up a remembered
    // name.
    EXPECT_TRUE(AbstractStringAppender::stripFunctionName(nullptr).isEmpty());
}

// Names are remembered per signature pointer; a buffer reused for another signature must not
// get the old name.
TEST(FunctionName, ReusedBufferGetsItsNewName)
{
    // One array serves all three signatures, so the address stays the same and only the characters
    // change.
    char buffer[64] = "void Core::exit(void)";
    EXPECT_EQ(AbstractStringAppender::stripFunctionName(buffer), QStringLiteral("Core::exit"));
    qstrcpy(buffer, "void Core::start(void)");
    EXPECT_EQ(AbstractStringAppender::stripFunctionName(buffer), QStringLiteral("Core::start"));
    // This signature is as long as the first one, 21 characters, and shares its beginning with the
    // second, so neither the length nor the first characters are enough to tell that the buffer
    // has changed.
    qstrcpy(buffer, "void Core::stop(void)");
    EXPECT_EQ(AbstractStringAppender::stripFunctionName(buffer), QStringLiteral("Core::stop"));
}

} // namespace
