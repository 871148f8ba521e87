/*
 * Sets up logging in a temporary directory, writes records through logRecord, and compares the
 * captured console text, the directory's listing and the files' contents with what is expected.
 * The checks run in the child process that EXPECT_EXIT starts, so they collect their mismatches in
 * a Failures object, and the exit code carries the verdict to the parent. The console capture
 * begins before the calls whose output is compared, since the set-up itself may print. Cases about
 * dates put their own clock in place through s_fakeNow and move it between records.
 */
#include "log.h"

#include "fakeservicemanager.h"
#include "logclock.h"
#include "logfile.h"
#include "logger.h"
#include "stderrcapture.h"
#include "testservice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// The logger and the set-up are process-wide and happen once, so every case runs in a
// process of its own. A case returns what went wrong; the child prints it and exits with 1.
namespace {

// A whole signature, as a compiler would supply it. The expected lines show just "Probe::run", so
// they also check that the return type and parameter list are cut off.
const char kProbeFunction[] = "void Probe::run()";

// Ties the category a record is logged under to the base name of its file: records for
// Log::kServer are looked for in server_gprc.log.
struct Category
{
    const char *name;
    const char *baseName;
};
// Most cases loop over this table, but some also spell the file names out in an expected listing,
// so a new row means changing those listings too. The order is not alphabetical, which matters
// wherever a listing is built from the table.
const Category kCategories[] = {
    {Log::kCore, "core"},
    {Log::kServer, "server_gprc"},
    {Log::kConnector, "merodriver_connector"},
};

// Collects descriptions of failed checks. A failed check does not end the body, so one run reports
// every mismatch it reaches; empty text means that the case passed.
class Failures
{
public:
    void expect(bool ok, const std::string &what)
    {
        // The newline is added even to an empty description, so a failed check can never leave the
        // text empty and pass for success.
        if (!ok)
            m_text += what + "\n";
    }
    void expectEq(const std::string &actual, const std::string &expected, const std::string &what)
    {
        // The markers around both values make a missing final newline or a trailing space easier
        // to see in the output, and the expected texts here do contain such spaces.
        expect(actual == expected,
               what + ":\n--- expected\n" + expected + "\n--- actual\n" + actual + "\n---");
    }
    const std::string &text() const { return m_text; }

private:
    std::string m_text;
};

// Never returns. The body's locals are destroyed before the exit, which matters because std::exit
// does not unwind the stack: a QTemporaryDir made inside the body still removes its directory. A
// gtest EXPECT in the body would not change this exit code, so checks there have to go through
// Failures.
void runAndExit(const std::function<void(Failures &)> &body)
{
    // The console format must not come from the environment of whoever runs the tests.
    qunsetenv("QT_MESSAGE_PATTERN");
    Failures failures;
    body(failures);
    std::fputs(failures.text().c_str(), stderr);
    std::exit(failures.text().empty() ? 0 : 1);
}

// Variadic, so that commas in the body's lambda need no extra parentheses.
#define IN_FRESH_PROCESS(...) EXPECT_EXIT(runAndExit(__VA_ARGS__), ::testing::ExitedWithCode(0), "")

// Source file, line and function are fixed, so expected lines differ only in level and message
// text.
void logRecord(Logger::LogLevel level, const char *category, const std::string &message)
{
    MessageLogger(loggerInstance(), level, "probe.cpp", 1, kProbeFunction, category)
        .write(QString::fromStdString(message));
}

std::string readFile(const QString &path)
{
    // A file that cannot be opened gives a marker instead of empty text, which keeps it apart from
    // an empty file. The marker has no time stamp, so fileLinesMatch rejects it even where one
    // line is expected.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll().toStdString();
}

std::string listDir(const QString &path)
{
    // Sorted by name, so the result can be compared as one string. A directory that does not exist
    // gives the same empty text as an empty one, so a case that cares about the directory itself
    // has to check for it separately.
    return QDir(path)
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)
        .join(QLatin1Char(' '))
        .toStdString();
}

// Messages streamed in pieces keep the space that the debug stream puts after the last piece.

// A file line without its time stamp, which is checked for shape only.
bool fileLinesMatch(const std::string &contents, const std::vector<std::string> &expected)
{
    // Skipping empty parts drops the piece after the final newline; it also means that blank lines
    // in a file go unnoticed.
    const QStringList lines =
        QString::fromStdString(contents).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Comparing the counts first catches extra or missing records and keeps the index into
    // expected within range below.
    if (lines.size() != int(expected.size()))
        return false;
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "));
    for (int i = 0; i < lines.size(); ++i) {
        // The pattern includes the space after the stamp. For "2024-03-04T09:00:00.000 [Info   ]
        // <Probe::run> day 0" it captures 24 characters, and the remainder from "[Info" on must
        // equal the expected line exactly.
        const QRegularExpressionMatch match = stamp.match(lines[i]);
        if (!match.hasMatch() ||
            lines[i].mid(match.capturedLength()).toStdString() != expected[size_t(i)])
            return false;
    }
    return true;
}

// Four levels per category show both thresholds: Trace reaches neither output, Debug the console
// alone, Info and Warning both. Comparing whole files also shows that no category's records end up
// in another's file.
TEST(LogInit, EachCategoryGoesToItsOwnFileFromInfoAndToTheConsoleFromDebug)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        const QString logs = tmp.filePath(QStringLiteral("logs"));
        // Made beforehand, because Log::init prints a warning when it has to create the directory,
        // and that would upset the exact comparison of the console output.
        QDir().mkpath(logs);

        StderrCapture capture;
        Log::init(logs);
        for (const Category &c : kCategories) {
            logRecord(Logger::Trace, c.name, std::string("trace ") + c.baseName);
            logRecord(Logger::Debug, c.name, std::string("debug ") + c.baseName);
            logRecord(Logger::Info, c.name, std::string("info ") + c.baseName);
            logRecord(Logger::Warning, c.name, std::string("warning ") + c.baseName);
        }
        const std::string err = capture.take();

        // The console is one stream, so its lines are expected in the order of the calls, category
        // by category, with nothing for Trace.
        std::string expectedErr;
        for (const Category &c : kCategories) {
            expectedErr += std::string("[Debug  ] <Probe::run> debug ") + c.baseName + "\n";
            expectedErr += std::string("[Info   ] <Probe::run> info ") + c.baseName + "\n";
            expectedErr += std::string("[Warning] <Probe::run> warning ") + c.baseName + "\n";
        }
        f.expectEq(err, expectedErr, "console output");
        f.expectEq(listDir(logs), "core.log merodriver_connector.log server_gprc.log", "log files");
        for (const Category &c : kCategories) {
            const std::string contents =
                readFile(logs + QLatin1Char('/') + QLatin1String(c.baseName) + ".log");
            f.expect(fileLinesMatch(contents,
                                    {std::string("[Info   ] <Probe::run> info ") + c.baseName,
                                     std::string("[Warning] <Probe::run> warning ") + c.baseName}),
                     std::string(c.baseName) + ".log holds:\n" + contents);
        }
    });
}

TEST(LogInit, ExistingDirectoryIsUsedSilently)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        const QString logs = tmp.filePath(QStringLiteral("logs"));
        QDir().mkpath(logs);

        StderrCapture capture;
        Log::init(logs);
        f.expectEq(capture.take(), "", "output of the set-up");
        f.expectEq(listDir(logs), "", "files before the first record");
    });
}

TEST(LogInit, MissingDirectoryIsCreatedWithAWarningOnTheConsoleOnly)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        // Two levels are missing here, "app" and "logs", so the set-up has to create the parent as
        // well.
        const QString logs = tmp.filePath(QStringLiteral("app/logs"));

        StderrCapture capture;
        Log::init(logs);
        // The warning is itself a record of the Core category, logged before that category has an
        // appender, hence the notice in front of it. The quotes and doubled spaces come from
        // streaming the path between two pieces of text and are part of the comparison.
        f.expectEq(capture.take(),
                   "No appenders associated with category [Core]\n"
                   "[Warning] <Log::init> creating  \"" +
                       logs.toStdString() + "\"  directory \n",
                   "output of the set-up");
        f.expect(QFileInfo(logs).isDir(), "the directory was not created");
#ifndef Q_OS_WIN
        // Only the service's account and its group may read the logs.
        struct stat info
        {
        };
        // The mask 07777 keeps the set-id and sticky bits in the comparison, so an extra bit there
        // fails as well. If stat fails, info is not read.
        f.expect(::stat(QFile::encodeName(logs).constData(), &info) == 0 &&
                     (info.st_mode & 07777) == 0750,
                 "the folder's mode is not 0750");
#endif
        f.expectEq(listDir(logs), "", "files before the first record");

        // Only keeps the record's console line out of the child's own standard error; the text is
        // dropped.
        StderrCapture later;
        logRecord(Logger::Info, Log::kCore, "first");
        later.take();
        // An exact match, so it also shows that the warning about creating the directory did not
        // get into the file.
        f.expect(fileLinesMatch(readFile(logs + QStringLiteral("/core.log")),
                                {"[Info   ] <Probe::run> first"}),
                 "core.log does not hold just the first record");
    });
}

TEST(LogInit, DirectoryThatCannotBeCreatedIsReportedAndLoggingGoesOn)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        // A plain file where a parent directory is needed makes the creation fail for every
        // account. Taking away permissions would not stop root.
        QFile blocker(tmp.filePath(QStringLiteral("blocker")));
        blocker.open(QIODevice::WriteOnly);
        blocker.close();
        const std::string logs = tmp.filePath(QStringLiteral("blocker/logs")).toStdString();

        StderrCapture capture;
        Log::init(QString::fromStdString(logs));
        logRecord(Logger::Info, Log::kCore, "still running");
        // The complaint about core.log comes after the set-up's two messages, because the file is
        // opened when a record is written to it. The other two logs get no record here and so no
        // complaint. The record itself still reaches the console.
        f.expectEq(capture.take(),
                   "No appenders associated with category [Core]\n"
                   "[Warning] <Log::init> creating  \"" +
                       logs +
                       "\"  directory \n"
                       "[Error  ] <Log::init> \" create dir: " +
                       logs +
                       " failed!\" \n"
                       "<FileAppender::append> Cannot open the log file " +
                       logs +
                       "/core.log\n"
                       "[Info   ] <Probe::run> still running\n",
                   "output");
    });
}

// The notice about missing appenders comes with the category's first record and is not repeated
// for the second. Early records are shown on the console but are not written to the file
// afterwards, and once the set-up is done a record appears on the console once, not twice.
TEST(LogInit, CategoryLoggedBeforeTheSetUpWarnsOnceThenReachesItsFile)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        const QString logs = tmp.filePath(QStringLiteral("logs"));
        QDir().mkpath(logs);

        StderrCapture capture;
        logRecord(Logger::Info, Log::kServer, "early one");
        logRecord(Logger::Info, Log::kServer, "early two");
        Log::init(logs);
        logRecord(Logger::Info, Log::kServer, "late");
        f.expectEq(capture.take(),
                   "No appenders associated with category [Server_gprc]\n"
                   "[Info   ] <Probe::run> early one\n"
                   "[Info   ] <Probe::run> early two\n"
                   "[Info   ] <Probe::run> late\n",
                   "console output");
        f.expect(fileLinesMatch(readFile(logs + QStringLiteral("/server_gprc.log")),
                                {"[Info   ] <Probe::run> late"}),
                 "server_gprc.log does not hold just the late record");
    });
}

TEST(LogInit, SecondCallChangesNothing)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        const QString logs = tmp.filePath(QStringLiteral("logs"));
        const QString other = tmp.filePath(QStringLiteral("other"));
        QDir().mkpath(logs);

        StderrCapture capture;
        Log::init(logs);
        Log::init(other);
        Log::init();
        // Had a later call added its appenders again, this record would appear twice on the
        // console or in the file, or in a file elsewhere; the exact comparisons below catch the
        // doubling.
        logRecord(Logger::Info, Log::kCore, "once");
        f.expectEq(capture.take(), "[Info   ] <Probe::run> once\n", "console output");
        f.expect(!QFileInfo::exists(other), "the second call created its directory");
        f.expect(fileLinesMatch(readFile(logs + QStringLiteral("/core.log")),
                                {"[Info   ] <Probe::run> once"}),
                 "core.log does not hold the record exactly once");
    });
}

// The time that fakeNow reports. It starts as an invalid QDateTime, so a case sets it before
// Log::init and before any record. Each child process has its own copy, so cases do not affect one
// another.
QDateTime s_fakeNow;
QDateTime fakeNow()
{
    return s_fakeNow;
}

// The files as the set-up configures them: one a day, and beside the current file only the
// most recent day's.
TEST(LogInit, EachFileRollsOverDailyAndKeepsTheLastDayOnly)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        const QString logs = tmp.filePath(QStringLiteral("logs"));
        QDir().mkpath(logs);
        LogClock::setNowForTesting(&fakeNow);

        StderrCapture capture;
        const QDate first(2024, 3, 4);
        s_fakeNow = QDateTime(first, QTime(9, 0), Qt::LocalTime);
        Log::init(logs);
        // Days 0 to 3 are 2024-03-04 to 2024-03-07. A dated file is named after the day its
        // records were written, not the day it was set aside: day 2 ends up in ".log.2024-03-06",
        // day 3 stays in ".log", and the files for the 4th and 5th are gone.
        for (int day = 0; day < 4; ++day) {
            s_fakeNow = QDateTime(first.addDays(day), QTime(9, 0), Qt::LocalTime);
            for (const Category &c : kCategories)
                logRecord(Logger::Info, c.name, "day " + std::to_string(day));
            // Later in the same day: no roll-over.
            s_fakeNow = QDateTime(first.addDays(day), QTime(23, 59), Qt::LocalTime);
            for (const Category &c : kCategories)
                logRecord(Logger::Info, c.name, "late on day " + std::to_string(day));
        }
        capture.take();
        LogClock::setNowForTesting(nullptr);

        f.expectEq(listDir(logs),
                   "core.log core.log.2024-03-06 merodriver_connector.log "
                   "merodriver_connector.log.2024-03-06 server_gprc.log server_gprc.log.2024-03-06",
                   "log files after four days");
        for (const Category &c : kCategories) {
            const QString base = logs + QLatin1Char('/') + QLatin1String(c.baseName) + ".log";
            f.expect(fileLinesMatch(readFile(base), {"[Info   ] <Probe::run> day 3",
                                                     "[Info   ] <Probe::run> late on day 3"}),
                     std::string(c.baseName) + ".log holds:\n" + readFile(base));
            f.expect(fileLinesMatch(
                         readFile(base + ".2024-03-06"),
                         {"[Info   ] <Probe::run> day 2", "[Info   ] <Probe::run> late on day 2"}),
                     std::string(c.baseName) + ".log.2024-03-06 holds:\n" +
                         readFile(base + ".2024-03-06"));
        }
    });
}

// The level the start sets (the setting LogLevel) is what the three files keep from; the
// consoles go on from Debug.
TEST(LogInit, TheFilesKeepRecordsFromTheLevelSet)
{
    struct Case
    {
        Logger::LogLevel level;
        // The names of the levels expected in the files, lowest first, which is the order in which
        // the records are written.
        std::vector<std::string> kept;
    };
    // Info has no row, since it is the level the files start with and the first case above covers
    // it.
    const Case cases[] = {
        {Logger::Trace, {"Trace", "Debug", "Info", "Warning", "Error"}},
        {Logger::Debug, {"Debug", "Info", "Warning", "Error"}},
        {Logger::Warning, {"Warning", "Error"}},
        {Logger::Error, {"Error"}},
    };
    const Logger::LogLevel levels[] = {Logger::Trace, Logger::Debug, Logger::Info, Logger::Warning,
                                       Logger::Error};
    for (const Case &c : cases) {
        SCOPED_TRACE(Logger::levelToString(c.level).toStdString());
        IN_FRESH_PROCESS([&c, &levels](Failures &f) {
            QTemporaryDir tmp;
            const QString logs = tmp.filePath(QStringLiteral("logs"));
            QDir().mkpath(logs);

            StderrCapture capture;
            Log::init(logs);
            // Called after the set-up and before the first record, so it must take effect on the
            // logs that Log::init has already configured.
            Log::setFileLevel(c.level);
            for (const Category &category : kCategories) {
                for (const Logger::LogLevel level : levels)
                    logRecord(level, category.name, Logger::levelToString(level).toStdString());
            }
            const std::string err = capture.take();
            // Each message is its level's name, so finding "Trace" anywhere would reveal a Trace
            // record. The check is the same for every row, as the files' level must not move the
            // console's.
            f.expect(err.find("[Debug  ] <Probe::run> Debug") != std::string::npos &&
                         err.find("Trace") == std::string::npos,
                     "the console no longer starts at Debug:\n" + err);
            std::vector<std::string> expected;
            // Level names are padded to seven characters inside the brackets: "Info" becomes
            // "[Info   ]", while "Warning" already fills them.
            for (const std::string &name : c.kept)
                expected.push_back("[" +
                                   QString::fromStdString(name).leftJustified(7).toStdString() +
                                   "] <Probe::run> " + name);
            for (const Category &category : kCategories) {
                const std::string contents =
                    readFile(logs + QLatin1Char('/') + QLatin1String(category.baseName) + ".log");
                f.expect(fileLinesMatch(contents, expected),
                         std::string(category.baseName) + ".log holds:\n" + contents);
            }
        });
    }
}

// The days the start sets (the setting LogDaysKept) are the dated files each log keeps beside
// the one being written.
TEST(LogInit, EachFileKeepsTheDaysSetBesideTheCurrentOne)
{
    struct Case
    {
        int days;
        std::vector<std::string> dated; // the suffixes kept
    };
    // Six days are logged, 2024-03-04 to 2024-03-09, and the last is still in the undated file.
    // Keeping 2 therefore leaves the 7th and 8th, and keeping 4 leaves the 5th to the 8th; in both
    // rows at least the 4th has to be deleted.
    const Case cases[] = {
        {2, {"2024-03-07", "2024-03-08"}},
        {4, {"2024-03-05", "2024-03-06", "2024-03-07", "2024-03-08"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.days);
        IN_FRESH_PROCESS([&c](Failures &f) {
            QTemporaryDir tmp;
            const QString logs = tmp.filePath(QStringLiteral("logs"));
            QDir().mkpath(logs);
            LogClock::setNowForTesting(&fakeNow);

            StderrCapture capture;
            const QDate first(2024, 3, 4);
            s_fakeNow = QDateTime(first, QTime(9, 0), Qt::LocalTime);
            Log::init(logs);
            Log::setDaysKept(c.days);
            for (int day = 0; day < 6; ++day) {
                s_fakeNow = QDateTime(first.addDays(day), QTime(9, 0), Qt::LocalTime);
                for (const Category &category : kCategories)
                    logRecord(Logger::Info, category.name, "day " + std::to_string(day));
            }
            capture.take();
            LogClock::setNowForTesting(nullptr);

            QStringList expected;
            for (const Category &category : kCategories) {
                expected.append(QLatin1String(category.baseName) + QStringLiteral(".log"));
                for (const std::string &suffix : c.dated)
                    expected.append(QLatin1String(category.baseName) + QStringLiteral(".log.") +
                                    QString::fromStdString(suffix));
            }
            // The table lists the server before the connector, while listDir sorts by name, so the
            // expected names need sorting before the two can be compared.
            expected.sort();
            f.expectEq(listDir(logs), expected.join(QLatin1Char(' ')).toStdString(),
                       "log files after six days");
        });
    }
}

TEST(LogInit, DefaultLocationIsTheLogsDirectoryBesideTheExecutable)
{
    IN_FRESH_PROCESS([](Failures &f) {
        const QString logs = QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
        f.expect(Log::logsPath() == logs, "logsPath is " + Log::logsPath().toStdString());
        // Read before Log::init, which creates the directory if it is missing. Afterwards there
        // would be no telling whether this case made it and may remove it.
        const bool existed = QFileInfo::exists(logs);

        StderrCapture capture;
        Log::init();
        // This directory outlives a run if it was there before, so the log may hold older records.
        // The process id marks this run's record, which is searched for instead of comparing the
        // whole file.
        const std::string marker =
            "default location " + std::to_string(QCoreApplication::applicationPid());
        logRecord(Logger::Info, Log::kConnector, marker);
        capture.take();

        const std::string contents = readFile(logs + QStringLiteral("/merodriver_connector.log"));
        // The newline closes the match: without it, the marker for process 12 would also be found
        // in a record from process 123.
        f.expect(contents.find("[Info   ] <Probe::run> " + marker + "\n") != std::string::npos,
                 "merodriver_connector.log lacks the record");
        if (!existed)
            QDir(logs).removeRecursively();
    });
}

// Takes the place of the real write: reports no bytes written and supplies the reason, which is
// expected again in the event log entry.
qint64 failingWrite(QFile &, int, const char *, qint64, QString *errorText)
{
    *errorText = QStringLiteral("No space left on device");
    return 0;
}

// The console of a service leads nowhere: the first failure to write a log file reaches the
// service's event log too.
TEST(LogInit, AFileThatCannotBeWrittenIsToldInTheServicesEventLog)
{
    IN_FRESH_PROCESS([](Failures &f) {
        QTemporaryDir tmp;
        const QString logs = tmp.filePath(QStringLiteral("logs"));
        QDir().mkpath(logs);
        // Declared before the service, so it is there when the service is constructed and is
        // destroyed after it.
        FakeServiceManager manager;
        TestService service({QStringLiteral("MeroEsm")});
        Log::init(logs);
        logfile::setWriteForTesting(&failingWrite);

        StderrCapture capture;
        logRecord(Logger::Info, Log::kServer, "lost");
        logRecord(Logger::Info, Log::kServer, "lost too");
        capture.take();
        logfile::setWriteForTesting(nullptr);

        // Two records are lost but one entry is expected: as its text says, further records are
        // only counted until writing works again.
        const std::vector<FakeServiceManager::EventEntry> events = manager.events();
        f.expect(events.size() == 1,
                 "not one event log entry but " + std::to_string(events.size()));
        // Without exactly one entry the checks below could index an empty vector. Returning still
        // reports the failure noted above, since runAndExit prints it after the body.
        if (events.size() != 1)
            return;
        f.expect(events[0].type == advapi::EventWarning, "the entry is no warning");
        f.expectEq(events[0].strings.join(QLatin1Char('|')).toStdString(),
                   "<FileAppender::append> Cannot write to the log file " + logs.toStdString() +
                       "/server_gprc.log: No space left on device. Records are counted until "
                       "writing works again",
                   "the entry's text");
    });
}

} // namespace
