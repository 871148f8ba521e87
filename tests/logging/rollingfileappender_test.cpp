#include "logclock.h"
#include "logrename.h"
#include "rollingfileappender.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <vector>

namespace {

// Local time, so a period's start and end fall on the local calendar. Left-out parts are zero:
// at(2024, 6, 5) is midnight.
QDateTime at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
}

class RollingFileAppenderTest : public ::testing::Test
{
protected:
    // Static because the clock hook takes a plain function pointer with no object behind it; s_now
    // is static for the same reason.
    static QDateTime fakeNow() { return s_now; }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        s_now = at(2024, 3, 5, 8, 0);
        LogClock::setNowForTesting(&fakeNow);
    }
    void TearDown() override
    {
        LogClock::setNowForTesting(nullptr);
        logrename::setRenameForTesting(nullptr);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Only the message, so file contents can be compared whole.
    static void messageOnly(RollingFileAppender &appender)
    {
        appender.setFormat(QStringLiteral("%{message}\n"));
    }

    // The record carries the fake time as its own time stamp, the same value the clock hook
    // returns.
    static void record(RollingFileAppender &appender, const QString &message)
    {
        appender.write(s_now, Logger::Info, "probe.cpp", 1, "void Probe::run()", QString(),
                       message);
    }

    void createFile(const QString &name, const QByteArray &content, const QDateTime &modified)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        // The bytes must be on their way before the time is set. Left in the buffer, they would be
        // written at close and stamp the file with the real time again.
        file.flush();
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    // What the appender's last write did to the time stamp is replaced by a time on the fake
    // clock's calendar.
    void setModified(const QString &name, const QDateTime &modified)
    {
        // Append mode opens the file for writing without emptying it; nothing is written, only the
        // time stamp changes.
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::Append));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    // A record at the given time on the clock, after which core.log carries that time as the
    // system stamps files by its clock (which moves when the clock is set).
    void recordAt(RollingFileAppender &appender, const QDateTime &when, const QString &message)
    {
        s_now = when;
        record(appender, message);
        setModified(QStringLiteral("core.log"), when);
    }

    void clearDirectory()
    {
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
    }

    std::string contents(const QString &name) const
    {
        QFile file(path(name));
        // As text: records end with the system's line end.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return "<missing>";
        return file.readAll().toStdString();
    }

    // The directory's names, sorted and joined, for readable comparisons.
    std::string entries() const
    {
        // Directories are listed along with files, so a directory standing on a roll-over name
        // shows up in the comparison too.
        return QDir(m_dir.path())
            .entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)
            .join(QLatin1Char(' '))
            .toStdString();
    }

    static QDateTime s_now;
    QTemporaryDir m_dir;
};

QDateTime RollingFileAppenderTest::s_now;

// The pattern is an int, not the enum, so that a row can hold a value the enum does not name.
struct PeriodCase
{
    const char *name;
    int pattern;
    QDateTime now;
    const char *patternString;
    QDateTime periodStart;
    QDateTime nextRollOver;
};

// With no file to take a time from, the period is the one the clock is in. The rows sit at the
// edges: the last millisecond before noon and noon itself, both ends of a week that starts on
// Sunday, and the last day of a month.
TEST_F(RollingFileAppenderTest, PeriodFollowsTheClockWhenThereIsNoFile)
{
    const PeriodCase cases[] = {
        {"minutely", RollingFileAppender::Minutely, at(2024, 6, 5, 14, 7, 39, 500),
         "'.'yyyy-MM-dd-hh-mm", at(2024, 6, 5, 14, 7), at(2024, 6, 5, 14, 8)},
        {"hourly", RollingFileAppender::Hourly, at(2024, 6, 5, 14, 7, 39, 500), "'.'yyyy-MM-dd-hh",
         at(2024, 6, 5, 14), at(2024, 6, 5, 15)},
        {"half-daily before noon", RollingFileAppender::HalfDaily, at(2024, 6, 5, 11, 59, 59, 999),
         "'.'yyyy-MM-dd-a", at(2024, 6, 5), at(2024, 6, 5, 12)},
        {"half-daily at noon", RollingFileAppender::HalfDaily, at(2024, 6, 5, 12),
         "'.'yyyy-MM-dd-a", at(2024, 6, 5, 12), at(2024, 6, 6)},
        {"daily", RollingFileAppender::Daily, at(2024, 6, 5, 14, 7), "'.'yyyy-MM-dd",
         at(2024, 6, 5), at(2024, 6, 6)},
        {"weekly on a Sunday", RollingFileAppender::Weekly, at(2024, 6, 9, 10), "'.'yyyy-ww",
         at(2024, 6, 9), at(2024, 6, 16)},
        {"weekly on a Saturday", RollingFileAppender::Weekly, at(2024, 6, 8, 23, 59), "'.'yyyy-ww",
         at(2024, 6, 2), at(2024, 6, 9)},
        {"monthly on 31 January", RollingFileAppender::Monthly, at(2024, 1, 31, 18), "'.'yyyy-MM",
         at(2024, 1, 1), at(2024, 2, 1)},
        {"unknown value 9 acts as daily", 9, at(2024, 6, 5, 14, 7), "'.'yyyy-MM-dd", at(2024, 6, 5),
         at(2024, 6, 6)},
    };
    for (const PeriodCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the appender exists, since the period is worked out from the clock when the
        // pattern is set.
        s_now = c.now;
        RollingFileAppender appender(path(QStringLiteral("absent.log")));
        appender.setDatePattern(static_cast<RollingFileAppender::DatePattern>(c.pattern));

        const QString pattern = QString::fromLatin1(c.patternString);
        EXPECT_EQ(appender.datePatternString(), pattern);
        // An unknown value is not kept as given: 9 reads back as Daily.
        EXPECT_EQ(appender.datePattern(), c.pattern == 9 ? RollingFileAppender::Daily : c.pattern);
        EXPECT_EQ(appender.nextRollOverTime(), c.nextRollOver);
        // The suffix is the start of the period in the pattern's form, not its end: for the hourly
        // row at 14:07:39 it is ".2024-06-05-14", while the roll-over is due at 15:00.
        EXPECT_EQ(appender.rollOverSuffix(), c.periodStart.toString(pattern));
    }
}

// The file was written on 4 March and the clock says 5 March, so the file's day wins and the
// roll-over time lies in the past already. A file time ahead of the clock is not used, and the
// period is the clock's.
TEST_F(RollingFileAppenderTest, PeriodFollowsTheFileUnlessItsTimeIsInTheFuture)
{
    createFile(QStringLiteral("core.log"), "old\n", at(2024, 3, 4, 23, 50));
    s_now = at(2024, 3, 5, 8, 0);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    appender.setDatePattern(RollingFileAppender::Daily);
    EXPECT_EQ(appender.rollOverSuffix(), QStringLiteral(".2024-03-04"));
    EXPECT_EQ(appender.nextRollOverTime(), at(2024, 3, 5));

    setModified(QStringLiteral("core.log"), at(2024, 3, 6, 1, 0));
    // Setting the same pattern again is what makes the appender look at the changed file time.
    appender.setDatePattern(RollingFileAppender::Daily);
    EXPECT_EQ(appender.rollOverSuffix(), QStringLiteral(".2024-03-05"));
    EXPECT_EQ(appender.nextRollOverTime(), at(2024, 3, 6));
}

// A pattern given as text carries no frequency, so it is derived from which step first changes the
// formatted date. For "'.'yyyy-MM-dd-hh" a minute changes nothing and an hour does, hence Hourly.
// Seconds in a pattern still give Minutely, the finest step there is.
TEST_F(RollingFileAppenderTest, FrequencyIsTheFinestStepThatChangesThePattern)
{
    struct Case
    {
        const char *pattern;
        RollingFileAppender::DatePattern expected;
    };
    const Case cases[] = {
        {"'.'yyyy-MM-dd-hh-mm", RollingFileAppender::Minutely},
        {"yyyyMMdd hh:mm:ss", RollingFileAppender::Minutely},
        {"'.'yyyy-MM-dd-hh", RollingFileAppender::Hourly},
        {"'.'yyyy-MM-dd-a", RollingFileAppender::HalfDaily},
        {"'.'yyyy-MM-dd", RollingFileAppender::Daily},
        {"'.'dd", RollingFileAppender::Daily},
        {"'.'yyyy-MM", RollingFileAppender::Monthly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        RollingFileAppender appender(path(QStringLiteral("absent.log")));
        // No pattern text here yields Weekly, so the starting value cannot mask a miss.
        appender.setDatePattern(RollingFileAppender::Weekly);
        appender.setDatePattern(QString::fromLatin1(c.pattern));
        EXPECT_EQ(appender.datePattern(), c.expected);
        EXPECT_EQ(appender.datePatternString(), QString::fromLatin1(c.pattern));
    }
}

TEST_F(RollingFileAppenderTest, PatternThatNeverChangesKeepsThePreviousFrequency)
{
    s_now = at(2024, 6, 5, 14, 7);
    struct Case
    {
        const char *pattern;
        const char *suffix;
    };
    // Qt 5 has no week-number letter, so "ww" is literal text.
    const Case cases[] = {{"'.'yyyy", ".2024"}, {"'.'yyyy-ww", ".2024-ww"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        RollingFileAppender appender(path(QStringLiteral("absent.log")));
        // The frequency that has to survive the next call. Minutely gives a roll-over at 14:08,
        // which no coarser frequency would give at 14:07.
        appender.setDatePattern(RollingFileAppender::Minutely);
        appender.setDatePattern(QString::fromLatin1(c.pattern));
        EXPECT_EQ(appender.datePattern(), RollingFileAppender::Minutely);
        EXPECT_EQ(appender.nextRollOverTime(), at(2024, 6, 5, 14, 8));
        // Only the frequency is kept from before; the suffix is already made with the new pattern
        // text.
        EXPECT_EQ(appender.rollOverSuffix(), QString::fromLatin1(c.suffix));
    }
}

// No date pattern is set here. The file is four years older than the clock, so a roll-over would
// happen at the first record if one were possible; instead the record is appended.
TEST_F(RollingFileAppenderTest, WithoutAPatternTheFileIsNeverRolled)
{
    createFile(QStringLiteral("core.log"), "old\n", at(2020, 1, 1));
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    messageOnly(appender);
    record(appender, QStringLiteral("new"));

    EXPECT_TRUE(appender.nextRollOverTime().isNull());
    EXPECT_EQ(entries(), "core.log");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "old\nnew\n");
}

// A file last written late on 4 March and a process started the next morning: the suffix is
// that of 4 March and the rename waits until the file's own time has moved into 5 March.
TEST_F(RollingFileAppenderTest, RenamesOnceTheFileHasMovedIntoTheNextPeriod)
{
    createFile(QStringLiteral("core.log"), "old\n", at(2024, 3, 4, 23, 50));
    s_now = at(2024, 3, 5, 8, 0);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    messageOnly(appender);
    appender.setDatePattern(RollingFileAppender::Daily);
    // The roll-over time, midnight, is eight hours behind the clock at this point, yet the next
    // record must not rename.
    ASSERT_EQ(appender.nextRollOverTime(), at(2024, 3, 5));

    record(appender, QStringLiteral("first"));
    EXPECT_EQ(entries(), "core.log");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "old\nfirst\n");

    // Moves the file's time past midnight of 5 March. With the clock past it as well, the next
    // record finds both conditions met.
    setModified(QStringLiteral("core.log"), at(2024, 3, 5, 8, 0, 30));
    s_now = at(2024, 3, 5, 8, 1);
    // The rename comes before the write: "second" opens the new file, and the old one ends with
    // "first".
    record(appender, QStringLiteral("second"));

    EXPECT_EQ(entries(), "core.log core.log.2024-03-04");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-04")), "old\nfirst\n");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "second\n");
    // The suffix is now that of the new file's day, ready for the next roll-over.
    EXPECT_EQ(appender.rollOverSuffix(), QStringLiteral(".2024-03-05"));
    EXPECT_EQ(appender.nextRollOverTime(), at(2024, 3, 6));

    // Until the next period ends, records go on into the new file without renames.
    s_now = at(2024, 3, 5, 23, 59, 59, 999);
    record(appender, QStringLiteral("third"));
    EXPECT_EQ(contents(QStringLiteral("core.log")), "second\nthird\n");
    EXPECT_EQ(entries(), "core.log core.log.2024-03-04");
}

// Whatever holds the name a roll-over would give the finished file (the same day rolled once
// already, before the clock was set back; or anything else) stays as it is: the file takes the
// first free number after that name.
TEST_F(RollingFileAppenderTest, TakenTargetNameIsKeptAndTheFileTakesTheNextFreeNumber)
{
    enum Kind { File, Directory, LinkToNowhere };
    struct Taken
    {
        const char *name;
        Kind kind;
    };
    struct Case
    {
        const char *name;
        std::vector<Taken> taken;
        const char *target;
    };
    const Case cases[] = {
        {"a file of records", {{"core.log.2024-03-04", File}}, "core.log.2024-03-04.1"},
        {"a directory", {{"core.log.2024-03-04", Directory}}, "core.log.2024-03-04.1"},
#ifndef Q_OS_WIN
        // A dangling link is a POSIX matter: what QFile::link makes on Windows is a shortcut,
        // an ordinary file there.
        {"a link to nowhere", {{"core.log.2024-03-04", LinkToNowhere}}, "core.log.2024-03-04.1"},
#endif
        {"the name and its first number",
         {{"core.log.2024-03-04", File}, {"core.log.2024-03-04.1", File}},
         "core.log.2024-03-04.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearDirectory();
        for (const Taken &t : c.taken) {
            const QString name = QString::fromLatin1(t.name);
            if (t.kind == File)
                createFile(name, QByteArray(t.name) + "\n", at(2024, 3, 4, 1));
            else if (t.kind == Directory)
                ASSERT_TRUE(QDir(m_dir.path()).mkpath(name + QStringLiteral("/keep")));
            else
                ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), path(name)));
        }
        createFile(QStringLiteral("core.log"), "old\n", at(2024, 3, 4, 23, 50));
        s_now = at(2024, 3, 4, 23, 55);
        RollingFileAppender appender(path(QStringLiteral("core.log")));
        messageOnly(appender);
        appender.setDatePattern(RollingFileAppender::Daily);

        setModified(QStringLiteral("core.log"), at(2024, 3, 5, 0, 0, 1));
        s_now = at(2024, 3, 5, 0, 0, 2);
        record(appender, QStringLiteral("new"));

        EXPECT_EQ(contents(QString::fromLatin1(c.target)), "old\n");
        EXPECT_EQ(contents(QStringLiteral("core.log")), "new\n");
        for (const Taken &t : c.taken) {
            const QString name = QString::fromLatin1(t.name);
            if (t.kind == File)
                EXPECT_EQ(contents(name), std::string(t.name) + "\n");
            else if (t.kind == Directory)
                EXPECT_TRUE(QFileInfo(path(name + QStringLiteral("/keep"))).isDir());
            else
                EXPECT_TRUE(QFileInfo(path(name)).isSymLink());
        }
    }
}

// The clock set back to the evening before, and the service started again (or the till came
// back on) on a day that has been rolled already. At midnight the roll-over names that day
// again: the day's first file keeps its records, and the pruning counts both files as the one
// day they hold.
TEST_F(RollingFileAppenderTest, ClockSetBackToADayAlreadyRolledKeepsThatDaysRecords)
{
    createFile(QStringLiteral("core.log.2024-03-04"), "yesterday\n", at(2024, 3, 4, 23, 59));
    createFile(QStringLiteral("core.log"), "morning\n", at(2024, 3, 5, 9, 0));
    s_now = at(2024, 3, 4, 20, 0);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    messageOnly(appender);
    appender.setDatePattern(RollingFileAppender::Daily);
    appender.setLogFilesLimit(2);

    recordAt(appender, at(2024, 3, 4, 20, 0), QStringLiteral("evening"));
    recordAt(appender, at(2024, 3, 5, 0, 0, 1), QStringLiteral("midnight"));
    recordAt(appender, at(2024, 3, 5, 0, 0, 2), QStringLiteral("after"));
    EXPECT_EQ(entries(), "core.log core.log.2024-03-04 core.log.2024-03-04.1");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-04")), "yesterday\n");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-04.1")), "morning\nevening\nmidnight\n");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "after\n");

    recordAt(appender, at(2024, 3, 6, 0, 0, 1), QStringLiteral("6a"));
    recordAt(appender, at(2024, 3, 6, 0, 0, 2), QStringLiteral("6b"));
    EXPECT_EQ(entries(), "core.log core.log.2024-03-05");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-05")), "after\n6a\n");
}

// Dated files from a time the clock read later than it does now: a day it ran far ahead, or the
// days before a dead battery set it back years. Whatever their dates, the day that has just
// ended is the newest and is kept, each midnight anew, and with room for more days the ones
// dated ahead go before those of the present clock.
TEST_F(RollingFileAppenderTest, DatesAheadOfTheClockDoNotPushTheCurrentDaysOut)
{
    struct Case
    {
        const char *name;
        QStringList existing;
        QDate first;
        int limit;
        const char *afterFirstMidnight;
        const char *afterSecondMidnight;
    };
    const Case cases[] = {
        {"a day the clock ran far ahead",
         {QStringLiteral("core.log.2099-01-01")},
         QDate(2024, 3, 4),
         2,
         "core.log core.log.2024-03-04",
         "core.log core.log.2024-03-05"},
        {"days before the clock went back years",
         {QStringLiteral("core.log.2024-03-03"), QStringLiteral("core.log.2024-03-04")},
         QDate(2020, 1, 1),
         2,
         "core.log core.log.2020-01-01",
         "core.log core.log.2020-01-02"},
        {"a day ahead beside a day of the present clock",
         {QStringLiteral("core.log.2024-03-03"), QStringLiteral("core.log.2099-01-01")},
         QDate(2024, 3, 4),
         3,
         "core.log core.log.2024-03-03 core.log.2024-03-04",
         "core.log core.log.2024-03-04 core.log.2024-03-05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearDirectory();
        for (const QString &name : c.existing)
            createFile(name, name.toLatin1() + "\n", at(2024, 3, 3, 12));
        s_now = QDateTime(c.first, QTime(22, 0), Qt::LocalTime);
        RollingFileAppender appender(path(QStringLiteral("core.log")));
        messageOnly(appender);
        appender.setDatePattern(RollingFileAppender::Daily);
        appender.setLogFilesLimit(c.limit);

        std::string expected;
        const char *const entriesAfterMidnight[] = {c.afterFirstMidnight, c.afterSecondMidnight};
        for (int day = 0; day < 2; ++day) {
            const QDate date = c.first.addDays(day);
            recordAt(appender, QDateTime(date, QTime(22, 0), Qt::LocalTime),
                     QStringLiteral("evening"));
            recordAt(appender, QDateTime(date.addDays(1), QTime(0, 0, 1), Qt::LocalTime),
                     QStringLiteral("midnight"));
            recordAt(appender, QDateTime(date.addDays(1), QTime(0, 0, 2), Qt::LocalTime),
                     QStringLiteral("after"));

            const QString rolled = QStringLiteral("core.log.") + date.toString(Qt::ISODate);
            expected += "evening\nmidnight\n";
            EXPECT_EQ(entries(), entriesAfterMidnight[day]) << "day " << day;
            EXPECT_EQ(contents(rolled), expected) << "day " << day;
            expected = "after\n";
        }
    }
}

// The service started while the clock ran far ahead, and the clock has been put right since:
// the period follows the clock again instead of waiting for a midnight decades away.
TEST_F(RollingFileAppenderTest, ClockPutBackFromFarAheadRollsOverAtTheNextMidnight)
{
    s_now = at(2099, 1, 1, 10, 0);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    messageOnly(appender);
    appender.setDatePattern(RollingFileAppender::Daily);
    appender.setLogFilesLimit(2);

    recordAt(appender, at(2099, 1, 1, 10, 0), QStringLiteral("ahead"));
    recordAt(appender, at(2024, 3, 4, 10, 0), QStringLiteral("corrected"));
    EXPECT_EQ(appender.nextRollOverTime(), at(2024, 3, 5));

    recordAt(appender, at(2024, 3, 5, 0, 0, 1), QStringLiteral("midnight"));
    recordAt(appender, at(2024, 3, 5, 0, 0, 2), QStringLiteral("after"));
    EXPECT_EQ(entries(), "core.log core.log.2024-03-04");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-04")), "ahead\ncorrected\nmidnight\n");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "after\n");
}

namespace {
// A rename refused as Windows refuses it while another program holds the file, counted.
std::atomic<int> renameAttempts{0};
// While true, each rename is refused; the test clears it to let the next attempt through.
std::atomic<bool> renameRefused{true};
// Stands in for the rename through the hook. It counts each call, refused or not, and does the
// real rename once renameRefused is cleared, so the final roll-over can be seen in the directory.
bool countedRename(const QString &from, const QString &to, QString *errorText)
{
    ++renameAttempts;
    if (renameRefused) {
        // The caller may pass no place for the text, so the pointer is tested first.
        if (errorText)
            *errorText = QStringLiteral("The process cannot access the file");
        return false;
    }
    return QFile::rename(from, to);
}
} // namespace

// A rename that fails (on Windows a viewer holding the file blocks it; here the rename is
// refused) is tried again by a later record until it succeeds. The appender's own
// writes stamp the file with the real time, ahead of the fake clock, so the periods here
// follow the fake clock. The limit is the program's: one dated file is kept.
TEST_F(RollingFileAppenderTest, FailedRollOverIsTriedAgainLaterUntilItSucceeds)
{
    s_now = at(2024, 3, 4, 22, 0);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    messageOnly(appender);
    appender.setDatePattern(RollingFileAppender::Daily);
    appender.setLogFilesLimit(2);
    record(appender, QStringLiteral("4a"));

    renameRefused = true;
    logrename::setRenameForTesting(&countedRename);
    for (const QDateTime &when : {at(2024, 3, 5, 1, 0), at(2024, 3, 5, 2, 0)}) {
        s_now = when;
        record(appender, when.toString(QStringLiteral("d-hh")));
        EXPECT_EQ(appender.rollOverSuffix(), QStringLiteral(".2024-03-04"));
        EXPECT_EQ(appender.nextRollOverTime(), at(2024, 3, 5));
    }
    EXPECT_EQ(contents(QStringLiteral("core.log")), "4a\n5-01\n5-02\n");

    renameRefused = false;
    s_now = at(2024, 3, 5, 3, 0);
    record(appender, QStringLiteral("5-03"));
    EXPECT_EQ(entries(), "core.log core.log.2024-03-04");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-04")), "4a\n5-01\n5-02\n");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "5-03\n");

    s_now = at(2024, 3, 6, 1, 0);
    record(appender, QStringLiteral("6-01"));
    EXPECT_EQ(entries(), "core.log core.log.2024-03-05");
    EXPECT_EQ(contents(QStringLiteral("core.log.2024-03-05")), "5-03\n");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "6-01\n");
}

// Each attempt closes and reopens the file under the logger's lock; while whatever holds the
// file keeps it, the records go on into the plain file and only one attempt a minute is made.
TEST_F(RollingFileAppenderTest, RefusedRenameIsTriedAgainOnlyAfterAPause)
{
    // Both values live outside the fixture and keep what an earlier run of the test in the same
    // process left in them.
    renameAttempts = 0;
    renameRefused = true;
    logrename::setRenameForTesting(&countedRename);
    s_now = at(2024, 3, 4, 23, 59, 59);
    RollingFileAppender appender(path(QStringLiteral("core.log")));
    messageOnly(appender);
    appender.setDatePattern(RollingFileAppender::Daily);
    record(appender, QStringLiteral("before"));
    // The write before this stamped the file with the real time, so it is set back to the last
    // second of 4 March.
    setModified(QStringLiteral("core.log"), at(2024, 3, 4, 23, 59, 59));

    const QDateTime first = at(2024, 3, 5, 0, 0, 1);
    const struct
    {
        // Time since the first attempt, and the number of attempts expected by then. The pause
        // runs from the latest attempt and must be exceeded: nothing at +60000, the second at
        // +60001. The third is due after 60001 + 60000 = 120001, so it is there at +120002.
        qint64 afterMs;
        int attempts;
    } steps[] = {{0, 1}, {1, 1}, {30000, 1}, {60000, 1}, {60001, 2}, {60002, 2}, {120002, 3}};
    for (const auto &step : steps) {
        s_now = first.addMSecs(step.afterMs);
        // Three records at the same instant show that the attempts depend on the time, not on the
        // number of records.
        for (int i = 0; i < 3; ++i)
            record(appender, QStringLiteral("r"));
        EXPECT_EQ(renameAttempts, step.attempts) << "at +" << step.afterMs << " ms";
    }
    EXPECT_EQ(entries(), "core.log");
    std::string expected = "before\n";
    // Seven steps of three records make 21 lines, all in the plain file after "before", whether or
    // not a record met an attempt.
    for (size_t i = 0; i < std::size(steps) * 3; ++i)
        expected += "r\n";
    EXPECT_EQ(contents(QStringLiteral("core.log")), expected) << "a record was lost";

    renameRefused = false;
    // The third attempt was at +120002, so the pause is over after +180002 and this record makes
    // the fourth attempt, which is let through.
    s_now = first.addMSecs(180003);
    record(appender, QStringLiteral("rolled"));
    // The hook is global and would otherwise stay in place for the tests that follow.
    logrename::setRenameForTesting(nullptr);
    EXPECT_EQ(renameAttempts, 4);
    EXPECT_EQ(entries(), "core.log core.log.2024-03-04");
    EXPECT_EQ(contents(QStringLiteral("core.log")), "rolled\n");
}

// The file a roll-over starts takes the period of its first record, even when the finished
// file was last written in a period in between (sparse records, or renames that failed for a
// while), and when there was no file to roll.
TEST_F(RollingFileAppenderTest, NewFileBelongsToThePeriodOfItsFirstRecord)
{
    struct Case
    {
        const char *name;
        bool lastWrittenOn5March;
        const char *entries;
    };
    const Case cases[] = {
        {"file last written in the period after its own", true, "core.log core.log.2024-03-04"},
        {"no file", false, "core.log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory at the same path, since files left by the one
        // before would change both the period and the listing.
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
        if (c.lastWrittenOn5March)
            createFile(QStringLiteral("core.log"), "old\n", at(2024, 3, 4, 22, 0));
        s_now = at(2024, 3, 4, 22, 0);
        RollingFileAppender appender(path(QStringLiteral("core.log")));
        messageOnly(appender);
        appender.setDatePattern(RollingFileAppender::Daily);
        // Puts the file's last write on 5 March, between its own period, 4 March, and the clock of
        // the next record, 6 March.
        if (c.lastWrittenOn5March)
            setModified(QStringLiteral("core.log"), at(2024, 3, 5, 20, 0));

        // The clock skips 5 March altogether. If the new file were given that day, its roll-over
        // would be due at midnight of 6 March, already past, and "6b" could be parted from "6a".
        s_now = at(2024, 3, 6, 9, 0);
        record(appender, QStringLiteral("6a"));
        s_now = at(2024, 3, 6, 10, 0);
        record(appender, QStringLiteral("6b"));

        // The finished file is named after 4 March, the period the appender held for it, not after
        // the day of its last write. Without a file there is nothing to rename, and no dated name
        // appears.
        EXPECT_EQ(entries(), c.entries);
        EXPECT_EQ(contents(QStringLiteral("core.log")), "6a\n6b\n");
        EXPECT_EQ(appender.rollOverSuffix(), QStringLiteral(".2024-03-06"));
        EXPECT_EQ(appender.nextRollOverTime(), at(2024, 3, 7));
    }
}

// Pruning after one rename, with dated files of 1 and 2 March already present (two of 2 March);
// companions whose remainder is not a date, or a date and a number, survive every limit.
TEST_F(RollingFileAppenderTest, PruningKeepsTheNewestDatedFilesBelowTheLimit)
{
    struct Case
    {
        int limit;
        QStringList datedLeft;
    };
    const QString d1 = QStringLiteral("core.log.2024-03-01");
    const QString d2 = QStringLiteral("core.log.2024-03-02");
    const QString d3 = QStringLiteral("core.log.2024-03-03");
    // A second file of 2 March, from a roll-over that found the name taken.
    const QString d2n = QStringLiteral("core.log.2024-03-02.1");
    const Case cases[] = {
        {0, {d1, d2, d2n, d3}},
        {1, {d1, d2, d2n, d3}},
        {2, {d3}},
        {3, {d2, d2n, d3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.limit);
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
        createFile(d1, "1\n", at(2024, 3, 1, 12));
        createFile(d2, "2\n", at(2024, 3, 2, 12));
        createFile(d2n, "2n\n", at(2024, 3, 2, 18));
        createFile(QStringLiteral("core.log.bak"), "bak\n", at(2020, 1, 1));
        createFile(QStringLiteral("core.log.2024-03-01.old"), "old\n", at(2024, 3, 1, 12));
        createFile(QStringLiteral("core.log"), "3\n", at(2024, 3, 3, 9));
        createFile(QStringLiteral("other.log.2024-01-01"), "x\n", at(2024, 1, 1));

        s_now = at(2024, 3, 3, 10);
        RollingFileAppender appender(path(QStringLiteral("core.log")));
        messageOnly(appender);
        appender.setDatePattern(RollingFileAppender::Daily);
        appender.setLogFilesLimit(c.limit);
        EXPECT_EQ(appender.logFilesLimit(), c.limit);

        setModified(QStringLiteral("core.log"), at(2024, 3, 4, 8));
        s_now = at(2024, 3, 4, 9);
        record(appender, QStringLiteral("4"));

        QStringList expected = c.datedLeft;
        expected << QStringLiteral("core.log") << QStringLiteral("core.log.bak")
                 << QStringLiteral("core.log.2024-03-01.old")
                 << QStringLiteral("other.log.2024-01-01");
        expected.sort();
        EXPECT_EQ(entries(), expected.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(contents(d3), "3\n");
        EXPECT_EQ(contents(QStringLiteral("core.log")), "4\n");
    }
}

TEST(LogRename, NeverReplacesWhatHoldsTheTargetName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char *name) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name);
    };
    const auto read = [&](const char *name) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<missing>";
    };
    write("from");
    write("taken");

    QString error;
    EXPECT_FALSE(logrename::nativeRename(dir.filePath(QStringLiteral("from")),
                                         dir.filePath(QStringLiteral("taken")), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(read("from"), "from");
    EXPECT_EQ(read("taken"), "taken");

    EXPECT_TRUE(logrename::nativeRename(dir.filePath(QStringLiteral("from")),
                                        dir.filePath(QStringLiteral("free")), &error));
    EXPECT_EQ(read("free"), "from");
    EXPECT_EQ(read("from"), "<missing>");
}

} // namespace
