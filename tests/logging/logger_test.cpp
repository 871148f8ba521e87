/*
 * Drives Logger and the helpers around it, and checks which appenders get a record, what appears
 * on the standard error stream and when the process ends. RecordingAppender keeps what it is
 * handed, logTo() writes records with fixed source details, and captured output is compared with
 * lines built by fallbackLine(). A logger deletes the appenders still registered when it is
 * destroyed, while those put on the process-wide instance have to be removed by the test, mostly
 * through GlobalAppenders. Checks that abort, or that close the global instance, run in a child
 * process.
 */
#include "abstractappender.h"
#include "abstractstringappender.h"
#include "consoleappender.h"
#include "logclock.h"
#include "logger.h"
#include "stderrcapture.h"
#include "waituntil.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kFile = "/src/area/thing.cpp";
// A full signature, so tests can tell the record, which keeps it unchanged, from a fallback line,
// which shows only the stripped name.
const char *const kFunction = "void Area::Thing::doWork(int)";

// Owns copies of the file and function text, so a test can look at a record after the call that
// wrote it has returned. A null file or function is stored as an empty string, so the two can't be
// told apart here.
struct Record
{
    Logger::LogLevel level;
    std::string file;
    int line;
    std::string function;
    // Keeps the difference between null and empty; tests use isNull() to check that a record came
    // without a category.
    QString category;
    QString message;
};

// Keeps every record it is handed; optionally counts its own destruction and runs a hook
// from inside append, where the logger's lock is held.
class RecordingAppender : public AbstractAppender
{
public:
    // The counter belongs to the test and must outlive the appender. Null means that destruction
    // is not counted.
    explicit RecordingAppender(int *destroyed = nullptr)
        : m_destroyed(destroyed)
    {}
    ~RecordingAppender() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    // Returns a copy made under the lock, so the caller can walk through it while other threads
    // append.
    std::vector<Record> records() const
    {
        QMutexLocker locker(&m_mutex);
        return m_records;
    }
    std::vector<QString> messages() const
    {
        std::vector<QString> result;
        // No lock is taken here because records() takes it. QMutex is not recursive by default, so
        // locking here as well would block for good.
        for (const Record &r : records())
            result.push_back(r.message);
        return result;
    }

    // Read in append() without the mutex, so set it before other threads can log to this appender.
    std::function<void(const Record &)> onAppend;

protected:
    void append(const QDateTime &, Logger::LogLevel level, const char *file, int line,
                const char *function, const QString &category, const QString &message) override
    {
        // Null pointers are replaced first, since building a std::string from one is undefined.
        Record record{level, file ? file : "", line, function ? function : "", category, message};
        {
            // The inner block releases the mutex before the hook runs, so a hook may call
            // records() or messages() without blocking itself.
            QMutexLocker locker(&m_mutex);
            m_records.push_back(record);
        }
        // The record is stored by now, so it counts as received whatever the hook does, such as
        // logging again.
        if (onAppend)
            onAppend(record);
    }

private:
    // Not owned; null when the test does not count destructions.
    int *m_destroyed;
    // Mutable because records() is const but has to lock.
    mutable QMutex m_mutex;
    std::vector<Record> m_records;
};

// A null category stands for a record without one, which the logger then gives its default
// category, if it has any. File, line and function are the same in each call, so tests can compare
// with the constants.
void logTo(Logger &logger, const char *category, const char *message,
           Logger::LogLevel level = Logger::Info)
{
    logger.write(level, kFile, 42, kFunction, category, QString::fromUtf8(message));
}

// Builds the line expected on stderr for a record no appender took: level field, function name,
// message, line break. The caller passes the level already padded to seven characters, such as
// "Info" with three spaces. The name comes from the same stripFunctionName() the appenders use, so
// this checks the layout and not the stripping. Encoding is the local 8-bit one.
std::string fallbackLine(const QString &levelField, const char *function, const QString &message)
{
    return (QStringLiteral("[") + levelField + QStringLiteral("] <") +
            AbstractStringAppender::stripFunctionName(function) + QStringLiteral("> ") + message +
            QLatin1Char('\n'))
        .toLocal8Bit()
        .toStdString();
}

// Counts matches that do not overlap: the search goes on behind the whole match, so "aa" is found
// twice in "aaaa". The needle must not be empty, as the position would then never advance.
int countOf(const std::string &haystack, const std::string &needle)
{
    int count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++count;
    return count;
}

// Appenders put on the process-wide logger must come off again, or they leak into other tests.
class GlobalAppenders
{
public:
    ~GlobalAppenders()
    {
        // Removing comes before deleting, or the instance would be left with a pointer to a
        // deleted object. removeAppender() does not delete, so that stays with this class. As a
        // destructor this also runs when an ASSERT leaves the test early.
        for (AbstractAppender *appender : m_appenders) {
            Logger::globalInstance()->removeAppender(appender);
            delete appender;
        }
    }
    // The returned pointer stays owned by this object and is valid until it goes out of scope.
    RecordingAppender *general()
    {
        auto *appender = new RecordingAppender;
        m_appenders.push_back(appender);
        Logger::globalInstance()->registerAppender(appender);
        return appender;
    }
    RecordingAppender *forCategory(const QString &category)
    {
        auto *appender = new RecordingAppender;
        m_appenders.push_back(appender);
        Logger::globalInstance()->registerCategoryAppender(category, appender);
        return appender;
    }

private:
    // Owned, each registered on the global instance.
    std::vector<AbstractAppender *> m_appenders;
};

} // namespace

// --- Routing ---------------------------------------------------------------------------------

TEST(LoggerRouting, CategoryRecordsGoOnlyToTheirAppendersOthersToGeneral)
{
    Logger logger;
    auto *general = new RecordingAppender;
    auto *net = new RecordingAppender;
    logger.registerAppender(general);
    logger.registerCategoryAppender(QStringLiteral("net"), net);

    // Warning differs from the default of logTo(), so the level check below shows that the value
    // was passed through.
    logTo(logger, "net", "to net", Logger::Warning);
    logTo(logger, nullptr, "plain");

    ASSERT_EQ(net->records().size(), 1u);
    const Record r = net->records().front();
    EXPECT_EQ(r.level, Logger::Warning);
    EXPECT_EQ(r.file, kFile);
    EXPECT_EQ(r.line, 42);
    EXPECT_EQ(r.function, kFunction);
    EXPECT_EQ(r.category, QStringLiteral("net"));
    EXPECT_EQ(r.message, QStringLiteral("to net"));

    // Comparing the whole list also proves that the record for "net" did not reach the general
    // appender.
    ASSERT_EQ(general->messages(), std::vector<QString>{QStringLiteral("plain")});
    // This logger has no default category, so the category stays null and is not filled in.
    EXPECT_TRUE(general->records().front().category.isNull());
}

TEST(LoggerRouting, NewestCategoryAppenderComesFirst)
{
    Logger logger;
    std::vector<int> order;
    for (int id = 1; id <= 3; ++id) {
        auto *appender = new RecordingAppender;
        // The number is captured by value, as each hook needs its own, while the list is shared by
        // reference. Registered as 1, 2, 3, the appenders report as 3, 2, 1.
        appender->onAppend = [&order, id](const Record &) { order.push_back(id); };
        logger.registerCategoryAppender(QStringLiteral("net"), appender);
    }
    // Neighbouring names must not leak into the range of "net".
    auto *other = new RecordingAppender;
    logger.registerCategoryAppender(QStringLiteral("net2"), other);

    logTo(logger, "net", "x");

    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(other->records().empty());
}

TEST(LoggerRouting, DefaultCategoryReachesCategoryAndGeneralAppenders)
{
    Logger logger(QStringLiteral("core"));
    auto *general = new RecordingAppender;
    auto *core = new RecordingAppender;
    logger.registerAppender(general);
    logger.registerCategoryAppender(QStringLiteral("core"), core);
    EXPECT_EQ(logger.defaultCategory(), QStringLiteral("core"));

    logTo(logger, nullptr, "implicit");
    logTo(logger, "core", "explicit");

    // Both appenders get both records, two each. The one written without a category arrives as
    // "core" as well, so an appender can't tell the implicit record from the explicit one.
    for (RecordingAppender *appender : {general, core}) {
        const auto records = appender->records();
        ASSERT_EQ(records.size(), 2u);
        for (const Record &r : records)
            EXPECT_EQ(r.category, QStringLiteral("core"));
    }
}

// Traces two records. "from plain" goes to the logger's own appender and to the category appender
// of the global instance. "from toGlobal", written through a logger with the flag set, reaches the
// same category appender and the general one too.
TEST(LoggerRouting, SecondaryLoggerForwardsToGlobalInstance)
{
    GlobalAppenders global;
    RecordingAppender *globalGeneral = global.general();
    RecordingAppender *globalSub = global.forCategory(QStringLiteral("logger-test-sub"));

    Logger plain(QStringLiteral("logger-test-sub"));
    Logger toGlobal(QStringLiteral("logger-test-sub"), true);
    // Registered on the local logger, which deletes it, so it must not go into GlobalAppenders.
    auto *own = new RecordingAppender;
    plain.registerAppender(own);

    logTo(plain, nullptr, "from plain");
    logTo(toGlobal, nullptr, "from toGlobal");

    EXPECT_EQ(own->messages(), std::vector<QString>{QStringLiteral("from plain")});
    EXPECT_EQ(globalSub->messages(), (std::vector<QString>{QStringLiteral("from plain"),
                                                           QStringLiteral("from toGlobal")}));
    // Only the logger with the flag also hands its default category to the general appenders,
    // and then without a category.
    ASSERT_EQ(globalGeneral->messages(), std::vector<QString>{QStringLiteral("from toGlobal")});
    EXPECT_TRUE(globalGeneral->records().front().category.isNull());
}

TEST(LoggerRouting, ForwardedRecordsRaiseNoWarningsOnGlobalInstance)
{
    Logger secondary(QStringLiteral("logger-test-secondary"));
    // Having an appender of its own means the record is delivered here. The category has none on
    // the global instance, which is where a warning or a fallback line could come from.
    secondary.registerAppender(new RecordingAppender);
    StderrCapture capture;
    logTo(secondary, nullptr, "quiet");
    // The secondary logger counts forwarding as delivery, the global instance stays silent.
    EXPECT_EQ(capture.take(), "");
}

TEST(LoggerRouting, LinkedCategoryAlsoReachesGeneralAppenders)
{
    GlobalAppenders global;
    RecordingAppender *general = global.general();
    RecordingAppender *linkedCat = global.forCategory(QStringLiteral("logger-test-linked"));
    Logger *instance = Logger::globalInstance();

    // Linking through a secondary logger lands on the global instance.
    Logger secondary;
    // This logger neither has a default category nor writes a record; it only passes the link on.
    secondary.logToGlobalInstance(QStringLiteral("logger-test-linked"), true);
    logTo(*instance, "logger-test-linked", "linked");

    // Ends the link so that the next record shows the difference, and also because the setting
    // belongs to the process-wide instance and would outlast this test.
    instance->logToGlobalInstance(QStringLiteral("logger-test-linked"), false);
    logTo(*instance, "logger-test-linked", "unlinked");

    // The category appender gets both records, linked or not; the link only adds the general
    // appenders.
    EXPECT_EQ(linkedCat->messages(),
              (std::vector<QString>{QStringLiteral("linked"), QStringLiteral("unlinked")}));
    EXPECT_EQ(general->messages(), std::vector<QString>{QStringLiteral("linked")});
}

TEST(LoggerRouting, LinkedCategoryWithoutAppendersIsNotWarnedAbout)
{
    GlobalAppenders global;
    RecordingAppender *general = global.general();
    Logger::globalInstance()->logToGlobalInstance(QStringLiteral("logger-test-link-only"), true);

    // Without the link this category would have no taker and would cause a warning and a fallback
    // line, as in UnknownCategoryWarnedOncePerNameOnGlobalInstance.
    StderrCapture capture;
    logTo(*Logger::globalInstance(), "logger-test-link-only", "via link");
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(general->messages(), std::vector<QString>{QStringLiteral("via link")});
    // GlobalAppenders takes off appenders but not links, so this has to be undone by hand.
    Logger::globalInstance()->logToGlobalInstance(QStringLiteral("logger-test-link-only"), false);
}

TEST(LoggerRouting, RecordBelowThresholdCountsAsWritten)
{
    Logger logger;
    auto *strict = new RecordingAppender;
    strict->setDetailsLevel(Logger::Error);
    logger.registerAppender(strict);

    StderrCapture capture;
    // Info lies below the Error threshold, so the appender drops it. The fallback is only for
    // records no appender was there for, so nothing may appear on stderr although nobody kept the
    // record.
    logTo(logger, nullptr, "filtered", Logger::Info);
    EXPECT_EQ(capture.take(), "");
    EXPECT_TRUE(strict->records().empty());
}

// --- Registration and ownership ----------------------------------------------------------------

TEST(LoggerRegistration, DuplicatesAreRefusedWithMessage)
{
    Logger logger;
    auto *appender = new RecordingAppender;

    // Starts before the first registration, so the comparison also shows that the accepted calls
    // print nothing.
    StderrCapture capture;
    logger.registerAppender(appender);
    logger.registerAppender(appender);
    logger.registerCategoryAppender(QStringLiteral("a"), appender); // general and category: fine
    logger.registerCategoryAppender(QStringLiteral("a"), appender);
    logger.registerCategoryAppender(QStringLiteral("b"), appender);
    // Three of the five calls are refused: general a second time, "a" a second time, and "b". An
    // appender may be general and belong to one category at once, but not to a second category.
    EXPECT_EQ(capture.take(), "Trying to register appender that was already registered\n"
                              "Trying to register appender that was already registered\n"
                              "Trying to register appender that was already registered\n");

    logTo(logger, nullptr, "general");
    logTo(logger, "a", "a");
    logTo(logger, "b", "b");
    // The record for "b" is absent because the registration for that category was refused, not
    // replaced.
    EXPECT_EQ(appender->messages(),
              (std::vector<QString>{QStringLiteral("general"), QStringLiteral("a")}));
}

TEST(LoggerRegistration, DestructionDeletesEachAppenderOnce)
{
    int sharedDestroyed = 0;
    int otherDestroyed = 0;
    int removedDestroyed = 0;
    // Created outside the block so that it can outlive the logger.
    auto *removed = new RecordingAppender(&removedDestroyed);
    {
        Logger logger;
        // Registered as general and for a category, so the logger holds it twice but may delete it
        // only once.
        auto *shared = new RecordingAppender(&sharedDestroyed);
        logger.registerAppender(shared);
        logger.registerCategoryAppender(QStringLiteral("x"), shared);
        logger.registerCategoryAppender(QStringLiteral("x"),
                                        new RecordingAppender(&otherDestroyed));

        logger.registerAppender(removed);
        logger.registerCategoryAppender(QStringLiteral("y"), removed);
        // One call takes the appender out of the general list and out of category "y". The two
        // records after it, one for each way in, must not arrive.
        logger.removeAppender(removed);
        logTo(logger, nullptr, "after removal");
        logTo(logger, "y", "after removal");
    }
    EXPECT_EQ(sharedDestroyed, 1);
    EXPECT_EQ(otherDestroyed, 1);
    // Still zero after the logger is gone: removing gives ownership back to the caller, who
    // deletes the appender below.
    EXPECT_EQ(removedDestroyed, 0);
    EXPECT_TRUE(removed->records().empty());
    delete removed;
}

// --- Level names -------------------------------------------------------------------------------

TEST(LoggerLevels, NamesRoundTrip)
{
    const std::vector<std::pair<Logger::LogLevel, const char *>> table = {
        {Logger::Trace, "Trace"},     {Logger::Debug, "Debug"}, {Logger::Info, "Info"},
        {Logger::Warning, "Warning"}, {Logger::Error, "Error"}, {Logger::Fatal, "Fatal"}};
    for (const auto &[level, name] : table) {
        EXPECT_EQ(Logger::levelToString(level), QLatin1String(name));
        // The upper-case form shows that reading a level ignores case, while writing one gives the
        // exact spelling in the table.
        EXPECT_EQ(Logger::levelFromString(QString::fromLatin1(name).toUpper()), level) << name;
    }
    // 6 and -1 lie just past either end of the six levels, so an index without a range check would
    // read outside the names.
    EXPECT_TRUE(Logger::levelToString(static_cast<Logger::LogLevel>(6)).isNull());
    EXPECT_TRUE(Logger::levelToString(static_cast<Logger::LogLevel>(-1)).isNull());
}

TEST(LoggerLevels, FromStringTrimsAndFallsBackToDebug)
{
    EXPECT_EQ(Logger::levelFromString(QStringLiteral("  WARNING \t\n")), Logger::Warning);
    EXPECT_EQ(Logger::levelFromString(QStringLiteral("eRRor")), Logger::Error);
    // Only the ends are trimmed, so "war ning" is unknown, and neither an abbreviation nor a
    // number is accepted. The caller gets Debug with no sign that the text was not understood.
    for (const char *text : {"verbose", "", "warn", "war ning", "5"})
        EXPECT_EQ(Logger::levelFromString(QString::fromLatin1(text)), Logger::Debug) << text;
}

// --- Messages on the standard error stream -------------------------------------------------------

TEST(LoggerStderr, FallbackLineForEveryUntakenRecord)
{
    struct Case
    {
        Logger::LogLevel level;
        // The level name padded on the right to seven characters, the length of "Warning". A value
        // without a name leaves seven spaces, so the columns still line up.
        QString field;
        const char *function;
    };
    const std::vector<Case> cases = {
        {Logger::Info, QStringLiteral("Info   "), kFunction},
        {Logger::Warning, QStringLiteral("Warning"), "int main(int, char**)"},
        {static_cast<Logger::LogLevel>(6), QStringLiteral("       "), kFunction},
        {Logger::Debug, QStringLiteral("Debug  "), nullptr},
    };
    // The text must come out unchanged: "%1" would be replaced if the message were used as a
    // pattern for arg(), the quotes must not be escaped, and the accented letter has to pass
    // through the local encoding.
    const QString message = QStringLiteral("caf\u00e9 %1 \"quoted\"");
    for (const Case &c : cases) {
        // A new logger for each case has no appenders, so its records have nowhere to go but
        // stderr.
        Logger logger;
        StderrCapture capture;
        // Written twice, since each record must get its own line; a message repeated word for word
        // is not dropped.
        logger.write(c.level, kFile, 1, c.function, nullptr, message);
        logger.write(c.level, kFile, 1, c.function, nullptr, message);
        const std::string out = capture.take();
        // "No appenders registered with logger" may or may not come first, once per process.
        EXPECT_EQ(countOf(out, fallbackLine(c.field, c.function, message)), 2) << out;
        EXPECT_LE(countOf(out, "No appenders registered with logger\n"), 1) << out;
    }
}

TEST(LoggerStderr, NoAppendersRegisteredOncePerProcess)
{
    // The child compares its own output and reports the result as an exit code, 0 for a match and
    // 1 otherwise. Three records on two loggers must give the notice once, in front of the first,
    // and then three fallback lines.
    EXPECT_EXIT(
        {
            StderrCapture capture;
            Logger first;
            logTo(first, nullptr, "one");
            logTo(first, nullptr, "two");
            Logger second;
            logTo(second, nullptr, "three");
            const std::string out = capture.take();
            const std::string expected =
                "No appenders registered with logger\n" +
                fallbackLine(QStringLiteral("Info   "), kFunction, QStringLiteral("one")) +
                fallbackLine(QStringLiteral("Info   "), kFunction, QStringLiteral("two")) +
                fallbackLine(QStringLiteral("Info   "), kFunction, QStringLiteral("three"));
            if (out != expected) {
                // The exit code can't tell what differed, so the text goes to stderr, which
                // GoogleTest shows when the child fails.
                std::fprintf(stderr, "unexpected output:\n%s", out.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoggerStderr, UnknownCategoryWarnedOncePerNameOnGlobalInstance)
{
    // The global instance remembers warned names for the life of the process, so each run
    // (e.g. under --gtest_repeat) needs names of its own.
    static int run = 0;
    ++run;
    // Kept in named variables because constData() points into them while the records are written.
    const QByteArray a = "logger-test-unknown-a" + QByteArray::number(run);
    const QByteArray b = "logger-test-unknown-b" + QByteArray::number(run);

    Logger *global = Logger::globalInstance();
    StderrCapture capture;
    logTo(*global, a.constData(), "a1");
    logTo(*global, b.constData(), "b1");
    logTo(*global, a.constData(), "a2");
    const std::string out = capture.take();

    // Three records with two names give two warnings: "a1" and "a2" share a category, so the
    // second of them brings only its fallback line.
    const std::string warningA = "No appenders associated with category " + a.toStdString() + "\n";
    EXPECT_EQ(countOf(out, warningA), 1) << out;
    EXPECT_EQ(countOf(out, "No appenders associated with category " + b.toStdString() + "\n"), 1)
        << out;
    for (const char *message : {"a1", "b1", "a2"})
        EXPECT_EQ(countOf(out, fallbackLine(QStringLiteral("Info   "), kFunction,
                                            QString::fromLatin1(message))),
                  1)
            << message;
    // The warning precedes the fallback line it is about.
    EXPECT_LT(out.find(warningA), out.find("> a1\n"));
}

// --- Qt diagnostics ----------------------------------------------------------------------------

Q_LOGGING_CATEGORY(loggerTestCategory, "logger-test.qt")

TEST(LoggerQtMessages, QtMessagesArriveWithLevelAndCategory)
{
    GlobalAppenders global;
    RecordingAppender *general = global.general();
    RecordingAppender *categorised = global.forCategory(QStringLiteral("logger-test.qt"));

    // Uses both the printf style and the stream style, since both end up in Qt's message handler.
    // The fifth message goes through a named category and should reach only the appender for it.
    qDebug("debug %d", 1);
    qInfo() << "info";
    qWarning("warning");
    qCritical("critical");
    qCWarning(loggerTestCategory) << "from category";

    const auto records = general->records();
    // Only the four messages without a category are listed. Qt's critical becomes Error rather
    // than Fatal, so it does not end the process.
    const std::vector<std::pair<Logger::LogLevel, QString>> expected = {
        {Logger::Debug, QStringLiteral("debug 1")},
        {Logger::Info, QStringLiteral("info")},
        {Logger::Warning, QStringLiteral("warning")},
        {Logger::Error, QStringLiteral("critical")}};
    // ASSERT rather than EXPECT, because the loop below indexes the records by the expected size.
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].level, expected[i].first) << i;
        EXPECT_EQ(records[i].message, expected[i].second) << i;
        EXPECT_TRUE(records[i].category.isNull()) << i; // Qt's "default" means none
    }

    const auto fromCategory = categorised->records();
    ASSERT_EQ(fromCategory.size(), 1u);
    EXPECT_EQ(fromCategory.front().level, Logger::Warning);
    EXPECT_EQ(fromCategory.front().category, QStringLiteral("logger-test.qt"));
    EXPECT_EQ(fromCategory.front().message, QStringLiteral("from category"));
}

// --- Fatal records and assertions --------------------------------------------------------------

TEST(LoggerFatal, AbortsAfterAppendersHaveTheRecord)
{
    // The parent sees only the child's stderr, so the hook prints what it received. The dollar
    // sign ends the match at that line: were the process to go on after the fatal record,
    // "survived" would follow and the pattern would fail.
    EXPECT_DEATH(
        {
            Logger logger;
            auto *appender = new RecordingAppender;
            appender->onAppend = [](const Record &r) {
                std::fprintf(stderr, "appender saw: %s\n", qPrintable(r.message));
            };
            logger.registerAppender(appender);
            logTo(logger, nullptr, "going down", Logger::Fatal);
            std::fprintf(stderr, "survived\n");
        },
        "appender saw: going down\n$");
}

TEST(LoggerFatal, WithoutAppendersPrintsFallbackThenAborts)
{
    // "Fatal" has five letters, so two spaces fill the field. Nothing ties the start of the
    // pattern to the start of the output, so the notice about missing appenders may come first.
    EXPECT_DEATH(
        {
            Logger logger;
            logTo(logger, nullptr, "no one listens", Logger::Fatal);
        },
        "\\[Fatal  \\] <.*> no one listens\n$");
}

TEST(LoggerFatal, WriteAssertAborts)
{
    // The hook prints the level as a number, where 5 is Fatal, and whether a category was set. The
    // condition arrives in quotes after "ASSERT: ", and the record reaches the appender before the
    // process ends.
    EXPECT_DEATH(
        {
            Logger logger;
            auto *appender = new RecordingAppender;
            appender->onAppend = [](const Record &r) {
                std::fprintf(stderr, "level %d category %s: %s\n", int(r.level),
                             r.category.isNull() ? "none" : "some", qPrintable(r.message));
            };
            logger.registerAppender(appender);
            logger.writeAssert(kFile, 7, kFunction, "count > 0");
        },
        "level 5 category none: ASSERT: \"count > 0\"\n$");
}

TEST(LoggerFatal, QtFatalAbortsThroughLogger)
{
    // The child fetches the instance before calling qFatal(), so that it exists when Qt raises the
    // message. The line in the pattern has the logger's own fallback form, which shows that the
    // message passed through it. Output after that line is allowed here.
    EXPECT_DEATH(
        {
            Logger::globalInstance();
            qFatal("qt gives up");
        },
        "\\[Fatal  \\] <.*> qt gives up\n");
}

// --- Nested dispatch -----------------------------------------------------------------------------

TEST(LoggerNested, RecordFromInsideAppenderGoesToStderr)
{
    Logger logger;
    auto *appender = new RecordingAppender;
    int depth = 0;
    appender->onAppend = [&](const Record &) {
        // Only the first record logs again. Were the nested one wrongly handed to this appender,
        // depth would be 1 and the recursion would end there, so the test would fail instead of
        // running without end.
        if (depth++ == 0)
            logger.write(Logger::Warning, kFile, 9, kFunction, nullptr,
                         QStringLiteral("nested record"));
    };
    logger.registerAppender(appender);

    StderrCapture capture;
    logTo(logger, nullptr, "outer");
    // The nested record is neither delivered nor lost: its fallback line is the only output, as
    // the outer record was taken by the appender.
    EXPECT_EQ(capture.take(),
              fallbackLine(QStringLiteral("Warning"), kFunction, QStringLiteral("nested record")));
    EXPECT_EQ(appender->messages(), std::vector<QString>{QStringLiteral("outer")});

    // The guard is lifted once dispatch is over.
    logTo(logger, nullptr, "after");
    EXPECT_EQ(appender->messages(),
              (std::vector<QString>{QStringLiteral("outer"), QStringLiteral("after")}));
}

TEST(LoggerNested, QtWarningInsideGlobalAppenderGoesToStderr)
{
    GlobalAppenders global;
    RecordingAppender *appender = global.forCategory(QStringLiteral("logger-test-nested"));
    appender->onAppend = [](const Record &r) {
        // The check for "outer" keeps the hook from raising a new warning for some other record.
        if (r.message == QLatin1String("outer"))
            qWarning("raised inside append");
    };

    StderrCapture capture;
    logTo(*Logger::globalInstance(), "logger-test-nested", "outer");
    const std::string out = capture.take();
    // The text between the angle brackets comes from Qt's message context, which release builds
    // leave out by default, so only the parts around it are checked.
    EXPECT_NE(out.find("[Warning] <"), std::string::npos) << out;
    EXPECT_NE(out.find("> raised inside append\n"), std::string::npos) << out;
    EXPECT_EQ(appender->messages(), std::vector<QString>{QStringLiteral("outer")});
}

TEST(LoggerNested, SecondaryLoggerUsedFromGlobalAppenderDoesNotBlock)
{
    GlobalAppenders global;
    Logger secondary(QStringLiteral("logger-test-chain"));
    RecordingAppender *appender = global.forCategory(QStringLiteral("logger-test-chain"));
    // The path is secondary, global instance, this hook, secondary again, global again. By then
    // the thread is already inside the global instance's dispatch, where waiting for the lock
    // would mean waiting for itself, so the record has to go to stderr.
    appender->onAppend = [&](const Record &r) {
        // Re-enters the global instance through the secondary logger's forwarding.
        if (r.message == QLatin1String("first"))
            logTo(secondary, nullptr, "second");
    };

    StderrCapture capture;
    logTo(secondary, nullptr, "first");
    // Exactly one line, although two loggers handled the record.
    EXPECT_EQ(countOf(capture.take(), "> second\n"), 1);
    EXPECT_EQ(appender->messages(), std::vector<QString>{QStringLiteral("first")});
}

TEST(LoggerConcurrency, ThreadsLoggingThroughSecondaryLoggerLoseNothing)
{
    GlobalAppenders global;
    RecordingAppender *sink = global.forCategory(QStringLiteral("logger-test-threads"));
    Logger secondary(QStringLiteral("logger-test-threads"));
    auto *own = new RecordingAppender;
    secondary.registerAppender(own);

    // Four threads write 500 pairs each. The secondary logger's appender gets 4 * 500 = 2000
    // records. The sink on the global instance gets those 2000 forwarded and 2000 written
    // directly, 4000 in all.
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&secondary] {
            for (int i = 0; i < perThread; ++i) {
                logTo(secondary, nullptr, "via secondary");
                logTo(*Logger::globalInstance(), "logger-test-threads", "direct");
            }
        });
    }
    // Joining comes before the counts are read, and before the loggers the threads use go out of
    // scope.
    for (std::thread &worker : workers)
        worker.join();

    // A record that arrives while a different thread is dispatching has to wait its turn. Treating
    // it as nested and sending it to stderr would make these counts fall short.
    EXPECT_EQ(own->records().size(), size_t(threads * perThread));
    EXPECT_EQ(sink->records().size(), size_t(2 * threads * perThread));
}

// --- End of the process -------------------------------------------------------------------------

// A server thread that outlives the wait at the end keeps logging while the QCoreApplication
// goes; under AddressSanitizer any touch of freed logger memory fails the child.
TEST(LoggerEnd, ThreadsLoggingThroughTheEndAreSafe)
{
    // Records after the end, the thread's last ones included, take the stderr fallback.
#ifdef Q_OS_WIN
    // GoogleTest's simple expressions on Windows: '.' stops at a line's end.
    const char *const kFallbackAfterTheEnd = "> after the end\n";
#else
    // The dot matches line breaks in POSIX expressions, so this spans the lines in between and
    // also requires a tick on stderr before the final record. The space after "tick" is the one
    // the stream adds behind each item.
    const char *const kFallbackAfterTheEnd = "> tick \n.*> after the end\n";
#endif
    // Closing the instance has to delete the registered appender exactly once while the server
    // thread is still logging. After that the pointer taken earlier must still accept a record,
    // and the instance must still register an appender, deliver to it and give it back. The child
    // exits with 0 only if it saw a first tick, one deletion and the single late record.
    EXPECT_EXIT(
        {
            int destroyed = 0;
            Logger *global = Logger::globalInstance();
            global->registerCategoryAppender(QStringLiteral("logger-test-end"),
                                             new RecordingAppender(&destroyed));

            std::atomic<int> written{0};
            std::atomic<bool> ended{false};
            std::thread server([&] {
                // The flag is set after closeGlobalInstance() has returned, and the thread logs
                // once more in each round that sees it. Three such rounds put at least three ticks
                // after the end, and then the loop stops by itself.
                for (int afterEnd = 0; afterEnd < 3;) {
                    if (ended.load())
                        ++afterEnd;
                    LOG_INFO("logger-test-end") << "tick";
                    // Raised after the statement is complete, so a count above zero means that one
                    // record has gone all the way through before the instance is closed.
                    ++written;
                }
            });
            // Held across the end, as a record under way holds it.
            Logger *held = loggerInstance();
            const bool started = waitUntil([&] { return written.load() > 0; });

            Logger::closeGlobalInstance();
            ended = true;
            server.join();
            held->write(Logger::Warning, kFile, 1, kFunction, nullptr,
                        QStringLiteral("after the end"));

            // The instance goes on taking appenders, and giving them back.
            auto *late = new RecordingAppender;
            global->registerAppender(late);
            logTo(*global, nullptr, "late");
            global->removeAppender(late);
            const std::vector<QString> lateMessages = late->messages();
            delete late;

            if (!started || destroyed != 1 ||
                lateMessages != std::vector<QString>{QStringLiteral("late")}) {
                // Prints the three values because exit code 1 alone would not tell which condition
                // failed.
                std::fprintf(stderr, "started %d destroyed %d late records %d\n", started,
                             destroyed, int(lateMessages.size()));
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), kFallbackAfterTheEnd);
}

// --- MessageLogger ------------------------------------------------------------------------------

TEST(MessageLogger, DispatchesWhenStatementEnds)
{
    Logger logger(QStringLiteral("ml"));
    auto *appender = new RecordingAppender;
    logger.registerAppender(appender);

    // The temporary lives until the end of the statement, so the record is sent only after the
    // last item has been streamed in.
    MessageLogger(&logger, Logger::Error, kFile, 11, kFunction, "ml").write()
        << "text" << QStringLiteral("q\"s") << 5;
    MessageLogger(&logger, Logger::Info, kFile, 12, kFunction).write("%d-%s", 7, "x");
    MessageLogger(&logger, Logger::Warning, kFile, 13, kFunction).write(QStringLiteral("plain"));

    const auto records = appender->records();
    ASSERT_EQ(records.size(), 3u);
    // Streaming follows QDebug: the literal appears as it is, the QString gets quotes with its
    // inner quote escaped, and a space follows each item, the last one included. The other two
    // forms of write() add neither quotes nor spaces.
    EXPECT_EQ(records[0].message, QStringLiteral("text \"q\\\"s\" 5 "));
    EXPECT_EQ(records[0].level, Logger::Error);
    EXPECT_EQ(records[0].line, 11);
    EXPECT_EQ(records[0].function, kFunction);
    EXPECT_EQ(records[1].message, QStringLiteral("7-x"));
    EXPECT_EQ(records[1].category, QStringLiteral("ml")); // no category: the default one
    EXPECT_EQ(records[2].message, QStringLiteral("plain"));
    EXPECT_EQ(records[2].level, Logger::Warning);
}

TEST(MessageLogger, RecordsNobodyWritesAreNotBuilt)
{
    GlobalAppenders appenders;
    RecordingAppender *quiet = appenders.forCategory(QStringLiteral("skipTest"));
    quiet->setDetailsLevel(Logger::Warning);
    int built = 0;
    // Counts how often a streamed operand is evaluated, which shows whether the macro skipped the
    // whole expression or merely dropped the finished text.
    const auto piece = [&built] {
        ++built;
        return QStringLiteral("piece");
    };

    // Debug and Info are below the only appender's threshold, so the operand must not run. Code
    // with side effects in a log statement therefore can't rely on being executed.
    LOG_DEBUG("skipTest") << piece();
    LOG_INFO("skipTest") << piece();
    EXPECT_EQ(built, 0);
    LOG_WARNING("skipTest") << piece();
    EXPECT_EQ(built, 1);
    ASSERT_EQ(quiet->records().size(), 1u);

    // One appender that writes is enough; a category nobody registered gets its fallback line.
    RecordingAppender *eager = appenders.forCategory(QStringLiteral("skipTest"));
    eager->setDetailsLevel(Logger::Debug);
    LOG_DEBUG("skipTest") << piece();
    EXPECT_EQ(built, 2);
    // One record, since this appender was registered after the warning above had been written.
    EXPECT_EQ(eager->records().size(), 1u);
    {
        StderrCapture capture;
        // Nobody is registered for this category, yet the text is needed for the fallback line, so
        // the operand runs a third time.
        LOG_DEBUG("skipTestUnregistered") << piece();
        EXPECT_EQ(built, 3);
        EXPECT_NE(capture.take().find("piece"), std::string::npos);
    }

    // Fatal is always built; the check alone shows it without aborting.
    EXPECT_TRUE(loggerInstance()->isEnabled(Logger::Fatal, "skipTest"));
}

TEST(MessageLogger, ConsoleThatCannotWriteTakesNothing)
{
    auto *console = new ConsoleAppender;
    loggerInstance()->registerCategoryAppender(QStringLiteral("skipConsole"), console);
    // Puts the process-wide stream into a failed state, as if a write had gone wrong. Output to
    // std::cerr is dropped until clear() is called.
    std::cerr.setstate(std::ios::badbit);
    // Both answers are stored and checked at the end, after the stream works again and the
    // appender is off the shared logger.
    const bool whileFailed = loggerInstance()->isEnabled(Logger::Debug, "skipConsole");
    std::cerr.clear();
    const bool afterClear = loggerInstance()->isEnabled(Logger::Debug, "skipConsole");
    loggerInstance()->removeAppender(console);
    // Only after removeAppender(), which leaves deleting to the caller.
    delete console;
    EXPECT_FALSE(whileFailed);
    EXPECT_TRUE(afterClear);
}

// --- Timing -------------------------------------------------------------------------------------

namespace {
// The time the loggers see during the timing tests, in milliseconds. It stands at namespace scope
// because the clock is replaced by a plain function, which can't carry state of its own.
qint64 fakeMonotonic = 0;
qint64 readFakeMonotonic()
{
    return fakeMonotonic;
}

class TimingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Starts away from zero, so a helper that reported the clock reading instead of the
        // difference would give a wrong number.
        fakeMonotonic = 500000;
        LogClock::setMonotonicForTesting(&readFakeMonotonic);
        m_appender = new RecordingAppender;
        m_logger.registerAppender(m_appender);
    }
    // The replaced clock affects the whole process, so it is taken back even when a test has
    // failed.
    void TearDown() override { LogClock::setMonotonicForTesting(nullptr); }

    Logger m_logger;
    // Owned by m_logger after registration; this pointer is only for reading the records.
    RecordingAppender *m_appender = nullptr;
};
} // namespace

TEST_F(TimingTest, ElapsedTimeUnitFollowsMode)
{
    struct Case
    {
        Logger::TimingMode mode;
        qint64 elapsed;
        const char *expected;
    };
    // Auto keeps milliseconds up to 9999 and changes to whole seconds at 10000, so 12345 becomes
    // 12 s and loses the rest. Milliseconds mode reports 12345 in full.
    const std::vector<Case> cases = {
        {Logger::Auto, 0, "\"block\" finished in 0 ms."},
        {Logger::Auto, 9999, "\"block\" finished in 9999 ms."},
        {Logger::Auto, 10000, "\"block\" finished in 10 s."},
        {Logger::Auto, 12345, "\"block\" finished in 12 s."},
        {Logger::Milliseconds, 12345, "\"block\" finished in 12345 ms."},
    };
    for (const Case &c : cases) {
        {
            // The helper reports when it is destroyed, so the inner block must end after the clock
            // has moved and before the records are read. The clock is not set back between cases,
            // as only the difference counts.
            LoggerTimingHelper timing(&m_logger, Logger::Info, kFile, 3, kFunction);
            timing.start(c.mode, QStringLiteral("block"));
            fakeMonotonic += c.elapsed;
        }
        // Calling back() on an empty vector is undefined, so the test stops here if nothing was
        // written.
        ASSERT_FALSE(m_appender->records().empty());
        EXPECT_EQ(m_appender->records().back().message, QLatin1String(c.expected)) << c.elapsed;
    }
}

TEST_F(TimingTest, NamesFunctionOrFormattedBlock)
{
    {
        LoggerTimingHelper timing(&m_logger, Logger::Debug, kFile, 3, kFunction);
        // With an empty block name the message falls back to the function given to the helper.
        timing.start(QString());
        fakeMonotonic += 25;
    }
    {
        LoggerTimingHelper timing(&m_logger, Logger::Warning, kFile, 4, kFunction);
        // Here the block name is built printf style, giving "step 2 of load".
        timing.start("step %d of %s", 2, "load");
        fakeMonotonic += 20000;
    }

    const auto records = m_appender->records();
    ASSERT_EQ(records.size(), 2u);
    // The message carries the stripped name, while the record itself still has the full signature.
    EXPECT_EQ(records[0].message, QStringLiteral("Function %1 finished in 25 ms.")
                                      .arg(AbstractStringAppender::stripFunctionName(kFunction)));
    EXPECT_EQ(records[0].level, Logger::Debug);
    EXPECT_EQ(records[0].line, 3);
    EXPECT_TRUE(records[0].category.isNull());
    // No mode was passed to this start(), and 20000 ms is still reported as 20 s, the unit Auto
    // would choose.
    EXPECT_EQ(records[1].message, QStringLiteral("\"step 2 of load\" finished in 20 s."));
    EXPECT_EQ(records[1].level, Logger::Warning);
}
